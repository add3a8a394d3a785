// The data folder (the application's "documents folder"). Files are read and written as bytes;
// every write goes to a temporary file that is then renamed over the target, so a crash never
// leaves a half-written file. Names are plain file names inside the folder: a name that would
// leave it (a separator, "." or "..", NUL) is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

class Documents {
 public:
  explicit Documents(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  static bool isPlainName(std::string_view name);

  std::optional<std::string> read(std::string_view name) const;
  bool write(std::string_view name, std::string_view bytes) const;
  bool remove(std::string_view name) const;
  bool exists(std::string_view name) const;
  // Plain file names in the folder, sorted.
  std::vector<std::string> list() const;

 private:
  std::filesystem::path root_;
};

}  // namespace zarn::platform
