// The command line and the places the executable looks for its files:
//   zarn [--settings FILE] [--data-dir DIR] [--ui-port N] [--no-browser] [--help] [--version]
// Everything else is in the settings file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::app {

inline constexpr std::string_view kUsage =
    "usage: zarn [--settings FILE] [--data-dir DIR] [--ui-port N] [--no-browser] [--help] [--version]\n";

struct CommandLine {
  std::optional<std::filesystem::path> settingsFile;
  std::optional<std::filesystem::path> dataDir;
  std::optional<std::uint16_t> uiPort;  // 0 picks a free port
  bool noBrowser = false;               // do not start the desktop's opener
  bool help = false;
  bool version = false;
};

// Options with a value may be written "--opt VALUE" or "--opt=VALUE"; each may appear once. The
// flags (--no-browser, --help, --version) take no value. An unknown
// option, a missing or empty value, a repeated option or a port that is not 0-65535 in decimal
// digits gives the reason as text.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string_view>& args);

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// $XDG_CONFIG_HOME/zarn/settings.json, else ~/.config/zarn/settings.json. A relative XDG value is
// ignored, as the XDG rules say.
std::filesystem::path defaultSettingsFile(const EnvLookup& env);
// $XDG_DATA_HOME/zarn, else ~/.local/share/zarn.
std::filesystem::path defaultDataDir(const EnvLookup& env);

// What --help prints: every option with its default, and the settings file, data folder and pages
// folder this run would use.
std::string helpText(const std::filesystem::path& settingsFile, const std::filesystem::path& dataDir,
                     const std::filesystem::path& pagesDir);

// The pages folder: the "pagesDir" setting when given, else the first folder that exists of
// <exe dir>/www, <exe dir>/../share/zarn/www (installed) and the source tree's www.
std::filesystem::path findPagesDir(const std::optional<std::string>& setting,
                                   const std::filesystem::path& exeDir,
                                   const std::filesystem::path& sourcePagesDir);

}  // namespace zarn::app
