#include "platform/settings.h"

#include <array>
#include <fstream>
#include <sstream>

#include "platform/documents.h"
#include "platform/json_text.h"
#include "util/log.h"

namespace zarn::platform {
namespace {

// Where the text stops being JSON, as a line and column; the content itself is not quoted (it may
// hold a secret).
std::string syntaxProblem(std::string_view text) {
  const auto fault = jsonFault(text);
  if (!fault) return "it is not a JSON object";
  const std::string where =
      " at line " + std::to_string(fault->line) + ", column " + std::to_string(fault->column);
  switch (fault->kind) {
    case JsonFault::Kind::tooDeep:
      return "it nests too deeply";
    case JsonFault::Kind::numberTooLarge:
      return "a number too large to hold" + where;
    case JsonFault::Kind::syntax:
      break;
  }
  return "syntax error" + where;
}

// A secret's value is masked in every console line from the moment it is known.
void hideIfSecret(std::string_view key, const nlohmann::json& value) {
  if (value.is_string() && Settings::isSecret(key)) util::log::addSecret(value.get<std::string>());
}

}  // namespace

Settings::Settings(nlohmann::json values) {
  if (values.is_object()) values_ = std::move(values);
  for (const auto& [key, value] : values_.items()) hideIfSecret(key, value);
}

Settings Settings::load(const std::filesystem::path& path) {
  Settings s;
  s.path_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = parseJsonText(buf.str());
  if (parsed.is_object()) {
    s.values_ = std::move(parsed);
    for (const auto& [key, value] : s.values_.items()) hideIfSecret(key, value);
  } else {
    s.keepUnreadableFile_ = true;
    s.loadProblem_ = syntaxProblem(buf.str());
  }
  return s;
}

std::string Settings::getString(std::string_view key, std::string_view fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::size_t Settings::getCount(std::string_view key, std::size_t fallback) const {
  const std::int64_t v = getInt(key, 0);
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

std::int64_t Settings::getInt(std::string_view key, std::int64_t fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_number_integer()) return fallback;
  // An unsigned value past INT64_MAX does not fit: treat it as missing rather than wrap it.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return fallback;
  return it->get<std::int64_t>();
}

bool Settings::getBool(std::string_view key, bool fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

bool Settings::has(std::string_view key) const {
  return values_.contains(key);
}

void Settings::set(std::string_view key, nlohmann::json value) {
  hideIfSecret(key, value);
  values_[std::string(key)] = std::move(value);
}

bool Settings::save() const {
  if (!path_) return false;
  std::error_code fileEc;
  if (keepUnreadableFile_ && std::filesystem::is_regular_file(*path_, fileEc)) {
    auto aside = *path_;
    aside += ".invalid";
    std::error_code ec;
    std::filesystem::rename(*path_, aside, ec);
    if (ec) {
      util::log::error("cannot set the unreadable settings file " + path_->string() +
                       " aside: " + ec.message() + ". Fix or remove it; values made now are not kept");
      return false;
    }
    keepUnreadableFile_ = false;
    util::log::warn("the unreadable settings file is kept as " + aside.string() + "; " + path_->string() +
                    " starts over with the values made now");
  }
  return writeFileAtomically(*path_, jsonText(values_, 2) + "\n");
}

std::string Settings::getOrCreate(std::string_view key, const std::function<std::string()>& generate) {
  auto it = values_.find(key);
  if (it != values_.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  std::string value = generate();
  set(key, value);
  save();
  return value;
}

bool Settings::isSecret(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kSecrets = {"storedDataKey",     "relayDigestSalt",
                                                               "loginClientSecret", "signInClientSecret",
                                                               "serverSession",     "pageInitKey"};
  for (auto s : kSecrets)
    if (s == key) return true;
  return false;
}

std::string Settings::describe(std::string_view key) const {
  std::string out(key);
  out += '=';
  if (!has(key)) return out + "(default)";
  if (isSecret(key)) return out + "(set)";
  return out + jsonText(values_.at(std::string(key)));
}

}  // namespace zarn::platform
