#include "app/startup_checks.h"

#include <string_view>

#include "util/log.h"

namespace zarn::app {
namespace {

enum class Kind { port, portOrZero, boolean, text, logLevel };

struct KnownSetting {
  std::string_view key;
  Kind kind;
  std::string_view fallback;  // what is used instead, as the user would write it
};

// The settings the shell and the relay read whose values can be wrong in a way the user must
// hear about; the others are read by their subsystems with defaults of their own.
constexpr KnownSetting kKnown[] = {
    {"uiPort", Kind::portOrZero, "0 (a free port)"},
    {"gamePort", Kind::port, "19132"},
    {"wifiPort", Kind::port, "19132"},
    {"peerToPeerPort", Kind::port, "19130"},
    {"openBrowser", Kind::boolean, "true"},
    {"logLevel", Kind::logLevel, "info"},
    {"dataDir", Kind::text, "the default folder"},
    {"pagesDir", Kind::text, "the pages beside the executable"},
    {"gameHost", Kind::text, "127.0.0.1"},
    {"wifiInterface", Kind::text, "any interface"},
    {"wifiAddress", Kind::text, "the interface's address"},
};

std::optional<std::string> problem(const nlohmann::json& v, Kind kind) {
  switch (kind) {
    case Kind::port:
    case Kind::portOrZero: {
      const std::int64_t low = kind == Kind::port ? 1 : 0;
      if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > 65535)
        return "is not a port (" + std::to_string(low) + "-65535)";
      return std::nullopt;
    }
    case Kind::boolean:
      if (!v.is_boolean()) return std::string("is not true or false");
      return std::nullopt;
    case Kind::text:
      if (!v.is_string()) return std::string("is not a text");
      return std::nullopt;
    case Kind::logLevel:
      if (!v.is_string() || !util::log::parseLevel(v.get<std::string>()))
        return std::string("is not one of error, warn, info, debug");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> settingProblems(const platform::Settings& settings) {
  std::vector<std::string> out;
  const nlohmann::json& values = settings.raw();
  for (const KnownSetting& k : kKnown) {
    const auto it = values.find(k.key);
    if (it == values.end()) continue;
    if (const auto why = problem(*it, k.kind))
      out.push_back("\"" + std::string(k.key) + "\": " + it->dump() + " " + *why + "; " +
                    std::string(k.fallback) + " is used");
  }
  return out;
}

bool desktopSessionPresent(const EnvLookup& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto v = env(name); v && !v->empty()) return true;
  return false;
}

}  // namespace zarn::app
