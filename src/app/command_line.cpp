/*
 * Parses the program's arguments and works out where its settings, data and pages are.
 * parseCommandLine returns either the filled options or the text of the first error it meets. The
 * default folders come from the environment through a lookup function passed in, so the code here
 * does not read it directly.
 */
#include "app/command_line.h"

#include <charconv>
#include <system_error>

namespace zarn::app {
namespace {

// Five digits at most keep the number at 99999 or below, so from_chars cannot overflow and its
// result needs no check. "00080" gives 80, "70000" fails the range test and "000080" is already
// too long.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An empty variable counts as unset. Without HOME the result is a relative path, which depends on
// the working directory.
std::filesystem::path baseDir(const EnvLookup& env, const char* xdgName, const char* homeFallback) {
  if (auto xdg = env(xdgName); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / homeFallback;
  return std::filesystem::path(homeFallback);
}

}  // namespace

std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    // Compared before any "=" is split off, so "--help=1" ends as an unknown option. "-h" and
    // "--help" share one flag, and giving both is a repetition.
    if (name == "--no-browser" || name == "--help" || name == "-h" || name == "--version") {
      bool& flag = name == "--no-browser" ? out.noBrowser : name == "--version" ? out.version : out.help;
      if (flag) return "repeated option: " + std::string(name);
      flag = true;
      continue;
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--data-dir=a=b" gives the value "a=b".
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "--settings" && name != "--data-dir" && name != "--ui-port")
      return "unknown option: " + std::string(args[i]);
    if (!value) {
      // A following word that starts with "--" is taken as the next option, not as the value; such
      // a value has to be written with "=".
      if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
        return "missing value for " + std::string(name);
      value = args[++i];
    }
    if (value->empty()) return "empty value for " + std::string(name);

    if (name == "--settings") {
      if (out.settingsFile) return "repeated option: --settings";
      out.settingsFile = std::filesystem::path(*value);
    } else if (name == "--data-dir") {
      if (out.dataDir) return "repeated option: --data-dir";
      out.dataDir = std::filesystem::path(*value);
    } else {
      // Tests whether a port was given, not its value, so a repeated port 0 is caught too.
      if (out.uiPort) return "repeated option: --ui-port";
      out.uiPort = parsePort(*value);
      if (!out.uiPort) return "bad port: " + std::string(*value);
    }
  }
  return out;
}

std::string helpText(const std::filesystem::path& settingsFile, const std::filesystem::path& dataDir,
                     const std::filesystem::path& pagesDir) {
  std::string out(kUsage);
  out +=
      "\nHosts the world the game has open to players on the network. Prints the address of its\n"
      "page first; hosting starts once that page has been opened.\n\n"
      "options:\n"
      "  --settings FILE  the settings file (default: $XDG_CONFIG_HOME/zarn/settings.json,\n"
      "                   else ~/.config/zarn/settings.json)\n"
      "  --data-dir DIR   the data folder (default: the dataDir setting, else $XDG_DATA_HOME/zarn,\n"
      "                   else ~/.local/share/zarn)\n"
      "  --ui-port N      the page's port on 127.0.0.1; 0 picks a free one (default: the uiPort\n"
      "                   setting, else 0)\n"
      "  --no-browser     do not open the page in the desktop's browser (the openBrowser setting)\n"
      "  --help           this text\n"
      "  --version        the version\n\n"
      "this run would use:\n";
  out += "  settings file  " + settingsFile.string() + "\n";
  out += "  data folder    " + dataDir.string() + "\n";
  out += "  pages folder   " + pagesDir.string() + "\n";
  return out;
}

std::filesystem::path defaultSettingsFile(const EnvLookup& env) {
  return baseDir(env, "XDG_CONFIG_HOME", ".config") / "zarn" / "settings.json";
}

std::filesystem::path defaultDataDir(const EnvLookup& env) {
  return baseDir(env, "XDG_DATA_HOME", ".local/share") / "zarn";
}

std::filesystem::path findPagesDir(const std::optional<std::string>& setting,
                                   const std::filesystem::path& exeDir,
                                   const std::filesystem::path& sourcePagesDir) {
  // The setting wins without a check that the folder exists.
  if (setting && !setting->empty()) return std::filesystem::path(*setting);
  std::error_code ec;
  for (const auto& candidate : {exeDir / "www", exeDir / ".." / "share" / "zarn" / "www"}) {
    if (std::filesystem::is_directory(candidate, ec)) return candidate.lexically_normal();
  }
  return sourcePagesDir;
}

}  // namespace zarn::app
