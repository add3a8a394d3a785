// The settings file: one JSON object holding every value the system calls a setting. Every value
// has a default given by its reader; a value of the wrong JSON type counts as missing. Secrets are
// never logged: use describe() for anything that reaches a log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform {

class Settings {
 public:
  Settings() = default;
  explicit Settings(nlohmann::json values);

  // Reads `path`; a missing or unreadable file gives empty settings bound to that path, so that
  // values generated once per installation can be written back.
  static Settings load(const std::filesystem::path& path);
  // Why the file given to load() could not be used ("syntax error at line 3, column 7", ...);
  // nothing when it was read or did not exist. Never quotes the file's content.
  const std::optional<std::string>& loadProblem() const { return loadProblem_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  std::string getString(std::string_view key, std::string_view fallback = {}) const;
  std::int64_t getInt(std::string_view key, std::int64_t fallback = 0) const;
  // A count or a size: a positive integer, else `fallback`.
  std::size_t getCount(std::string_view key, std::size_t fallback) const;
  bool getBool(std::string_view key, bool fallback = false) const;
  bool has(std::string_view key) const;
  const nlohmann::json& raw() const { return values_; }

  void set(std::string_view key, nlohmann::json value);
  // Writes the file atomically when the settings came from one; false on failure. A file that
  // existed but could not be read as a JSON object is first kept beside it as "<name>.invalid",
  // so that a value generated at start-up never silently replaces the user's file.
  bool save() const;

  // A value kept in the file once generated: returns the stored text, or makes one with
  // `generate`, stores it and saves.
  std::string getOrCreate(std::string_view key, const std::function<std::string()>& generate);

  static bool isSecret(std::string_view key);
  // "key=value" for logs, with secrets masked.
  std::string describe(std::string_view key) const;

 private:
  nlohmann::json values_ = nlohmann::json::object();
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> loadProblem_;
  mutable bool keepUnreadableFile_ = false;
};

}  // namespace zarn::platform
