#include "app/entry.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/command_line.h"
#include "app/core.h"
#include "app/game_start.h"
#include "app/page_link.h"
#include "app/startup_checks.h"
#include "platform/descriptors.h"
#include "platform/documents.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"
#include "platform/linux/avahi_dnssd.h"
#include "platform/linux/curl_http.h"
#include "platform/linux/data_folder_check.h"
#include "platform/linux/folder_lock.h"
#include "platform/linux/game_launcher.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/linux_interfaces.h"
#include "platform/linux/oauth_sign_in.h"
#include "platform/linux/pages_server.h"
#include "platform/linux/pidfd_socket_sharing.h"
#include "platform/linux/proc_port_table.h"
#include "platform/linux/ptrace_scope_file.h"
#include "platform/linux/sdl_audio_device.h"
#include "platform/null_audio.h"
#include "platform/settings.h"
#include "server/module_init.h"
#include "util/log.h"
#include "util/text.h"

namespace zarn::app {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path executableDir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0 ? argv0 : ".", ec);
  return exe.parent_path();
}

// Opens URLs through the Core once it exists.
class ApplicationUrlOpener final : public platform::UrlOpener {
 public:
  explicit ApplicationUrlOpener(const std::unique_ptr<Core>& core) : core_(core) {}
  bool open(const std::string& url) override { return core_ && core_->openURL(url); }

 private:
  const std::unique_ptr<Core>& core_;
};

int usage(const std::string& reason) {
  std::cerr << "zarn: " << reason << "\n" << kUsage;
  return 2;
}

// A fault that keeps the program from starting: the reason and what to do, then exit status 1.
int cannotStart(const std::string& text) {
  util::log::error(text);
  return 1;
}

// The alert a page shows for a console line: warnings and errors, which the user may have to act
// on; nothing for another line. The line's text may hold what came from outside (a name, a host),
// so the page shows it as text, never as markup; with it go the line's time and the state it
// reports, whose end takes the alert away (endAlerts).
std::optional<std::string> alertScript(const util::log::Record& record) {
  if (record.ended) return "endAlerts('" + util::js_escape(record.state) + "')";
  if (record.level != util::log::Level::error && record.level != util::log::Level::warn) return std::nullopt;
  return "consoleAlert('" + std::string(util::log::levelName(record.level)) + "', '" +
         util::log::clockTime(record.time) + "', '" + util::js_escape(record.text) + "', '" +
         util::js_escape(record.state) + "')";
}

// The alerts of lines logged before any page was there (the settings' warnings among them), kept
// for the first page; bounded. A state that ended meanwhile takes its alerts with it. Any thread
// may log.
class StartAlerts {
 public:
  void keep(const util::log::Record& record) {
    if (!record.ended && !alertScript(record)) return;
    const std::lock_guard lock(lock_);
    if (record.ended) {
      std::erase_if(records_, [&](const util::log::Record& r) { return r.state == record.state; });
      return;
    }
    if (records_.size() < kMost) records_.push_back(record);
  }
  std::vector<std::string> take() {
    const std::lock_guard lock(lock_);
    std::vector<std::string> scripts;
    for (const util::log::Record& r : std::exchange(records_, {})) scripts.push_back(*alertScript(r));
    return scripts;
  }

 private:
  static constexpr std::size_t kMost = 32;
  std::mutex lock_;
  std::vector<util::log::Record> records_;
};

// Console lines at the configured level; a warning or an error also goes to the open pages as an
// alert, and the end of the state it reports takes the alert away (posted: a fault may be found on
// another thread). Until the first page has started the native side, the alerts wait for it.
class ConsoleSink {
 public:
  ConsoleSink(platform::MainQueue& queue, StartAlerts& startAlerts)
      : queue_(queue), startAlerts_(startAlerts) {}
  void setPages(platform::ScriptSink* pages) { pages_ = pages; }
  void operator()(const util::log::Record& record) {
    if (!record.ended) std::cerr << util::log::formatLine(record) << std::endl;
    if (!firstPageSeen_.load()) {
      startAlerts_.keep(record);
      return;
    }
    auto script = alertScript(record);
    if (!script || !pages_) return;
    queue_.post([pages = pages_, script = std::move(*script)] { pages->evaluateScript(script); });
  }
  // The first page has started the native side: it gets the alerts of the start.
  void firstPageReady() {
    if (firstPageSeen_.exchange(true) || !pages_) return;
    for (std::string& script : startAlerts_.take()) pages_->evaluateScript(std::move(script));
  }

 private:
  platform::MainQueue& queue_;
  StartAlerts& startAlerts_;
  platform::ScriptSink* pages_ = nullptr;
  std::atomic<bool> firstPageSeen_{false};
};

// Where this run keeps its files, as the command line and the settings say.
struct Places {
  fs::path settingsFile;
  fs::path dataDir;
  fs::path pagesDir;
};

// Settings first: the data folder, the UI port and the log level may come from them.
platform::Settings loadSettings(const fs::path& settingsFile) {
  platform::Settings settings = platform::Settings::load(settingsFile);
  if (auto level = util::log::parseLevel(settings.getString("logLevel", "info"))) util::log::setLevel(*level);
  return settings;
}

Places findPlaces(const CommandLine& options, const fs::path& settingsFile,
                  const platform::Settings& settings, const char* argv0) {
  // A setting of the wrong type counts as missing.
  const std::string dataDirSetting = settings.getString("dataDir");
  Places places{settingsFile, {}, {}};
  places.dataDir =
      options.dataDir.value_or(dataDirSetting.empty() ? defaultDataDir(envValue) : fs::path(dataDirSetting));
  places.pagesDir = findPagesDir(settings.getString("pagesDir"), executableDir(argv0), ZARN_SOURCE_PAGES_DIR);
  return places;
}

// The start's first lines, what is wrong in the settings file, and the folder it is saved in.
void reportSettings(const fs::path& settingsFile, const platform::Settings& settings) {
  util::log::info("zarn " + std::string(Core::appVersion()) + " starting");
  util::log::info("settings file: " + settingsFile.string());
  if (const auto& why = settings.loadProblem())
    util::log::warn(
        "the settings file " + settingsFile.string() + " cannot be read (" + *why +
        "): defaults are used. Fix it, or it is set aside as .invalid when a setting is next saved");
  for (const std::string& problem : settingProblems(settings))
    util::log::warn("in the settings file " + settingsFile.string() + ", " + problem);
  // A bare file name lives in the working folder, which is there already.
  const fs::path folder = settingsFile.parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    util::log::error("cannot make the settings folder " + settingsFile.parent_path().string() + ": " +
                     ec.message() +
                     ". Values made now (the page key) are not kept; choose a writable file with --settings");
}

// Opens the data folder for the run, every file of which is then reached through the open folder;
// why it cannot be used, when it cannot. A folder that other users can write, or whose way from
// "/" they can change, is refused or warned of (platform/linux/data_folder_check.h).
std::variant<platform::Documents, std::string> openDataFolder(const fs::path& dataDir) {
  util::log::info("data folder: " + dataDir.string());
  auto opened = platform::linux_impl::openDataFolder(dataDir);
  if (opened.fd < 0) return std::move(opened.problem);
  for (const std::string& warning : opened.warnings) util::log::warn(warning);
  return platform::Documents(opened.fd, dataDir);
}

// Every remote player's record holds a socket: room for many, so that a flood meets the
// admission's bounds and not the descriptor limit.
void raiseDescriptors() {
  if (const auto limit = platform::raiseDescriptorLimit()) {
    util::log::debug(limit->after > limit->before
                         ? "descriptor limit raised from " + std::to_string(limit->before) + " to " +
                               std::to_string(limit->after) + " (the hard limit)"
                         : "descriptor limit " + std::to_string(limit->after) + " (already the hard limit)");
  } else {
    util::log::debug("the descriptor limit could not be raised");
  }
}

// One zarn per data folder: nullopt (said why) when another runs on it. A lock that cannot be
// tried at all is only warned about.
std::optional<platform::linux_impl::FolderLock::Result> lockDataFolder(const platform::Documents& data) {
  const fs::path& dataDir = data.root();
  auto folderLock = platform::linux_impl::FolderLock::acquire(data.descriptor(), dataDir);
  if (const auto* busy = std::get_if<platform::linux_impl::FolderLock::Busy>(&folderLock)) {
    cannotStart("another zarn" +
                (busy->holder ? " (process " + std::to_string(*busy->holder) + ")" : std::string()) +
                " is running on the data folder " + dataDir.string() +
                ": stop it first, or give this one another folder with --data-dir or the dataDir setting");
    return std::nullopt;
  }
  if (const auto* failed = std::get_if<platform::linux_impl::FolderLock::Failed>(&folderLock))
    util::log::warn(failed->reason + ": a second zarn on this data folder would not be stopped");
  return folderLock;
}

std::optional<std::string> pagesFolderProblem(const fs::path& pagesDir) {
  util::log::info("pages folder: " + pagesDir.string());
  std::error_code ec;
  if (!fs::is_regular_file(pagesDir / "index.html", ec))
    return "the pages folder " + pagesDir.string() +
           " has no index.html: reinstall zarn, or set pagesDir to the folder that holds its pages";
  return std::nullopt;
}

std::uint16_t chooseUiPort(const CommandLine& options, const platform::Settings& settings) {
  if (options.uiPort) return *options.uiPort;
  const auto fromSettings = settings.getInt("uiPort", 0);
  if (fromSettings >= 0 && fromSettings <= 65535) return static_cast<std::uint16_t>(fromSettings);
  return 0;
}

// "dok" ends the process at once. Worker threads (the HTTP client's) may still run, so static
// destructors are skipped: flush what was printed, then _Exit.
void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The Linux layers of the platform, made (and unmade) in this order: the console's sink is in
// place before the layers that may complain while they start.
struct LinuxPlatform {
  LinuxPlatform(platform::Documents& documents, StartAlerts& startAlerts)
      : console(queue, startAlerts), device(documents) {}

  platform::linux_impl::AsioQueue queue;
  ConsoleSink console;
  util::log::ScopedSink consoleSink{[this](const util::log::Record& r) { console(r); }, util::log::level()};
  platform::linux_impl::AsioUdpFactory udp{queue};
  platform::linux_impl::AvahiDnsSd dnsSd{queue};
  platform::linux_impl::CurlHttpClient http{queue};
  platform::linux_impl::LinuxDeviceInfo device;
  platform::linux_impl::DesktopUrlOpener opener{queue};
  platform::NullAudioPlayer keepAlive;
  // SDL picks its own driver (SDL_AUDIODRIVER applies); without sound it stays silent.
  platform::linux_impl::SdlAudioDevice audio;
  platform::linux_impl::ProcPortTable portTable;
  platform::linux_impl::PidfdSocketSharing socketSharing;
  platform::linux_impl::LinuxInterfaceAddresses interfaces;
};

// The pages server delivers commands to the Core, and the Core answers through the server: the
// server is made first and reaches the Core through this pointer.
platform::linux_impl::PagesServer::Handlers pagesHandlers(const std::unique_ptr<Core>& core,
                                                          ConsoleSink& console) {
  return platform::linux_impl::PagesServer::Handlers{
      [&core, &console](const platform::BridgeCommand& command) {
        if (!core) return;
        core->handleCommand(command);
        if (command.action == "backwardInit") console.firstPageReady();
      },
      // A page's focus and visibility change nothing about hosting: the game runs beside it.
      {},
      [&core](const std::string& url, std::function<void(bool)> answer) {
        if (core)
          core->accountSignIn().flow().handleSignInRedirect(url, std::move(answer));
        else
          answer(false);
      }};
}

// The page's address as the first line, and the desktop's opener on the page's link file when
// wanted: the address holds the page's token, which no command line may carry (app/page_link.h).
// Whether the link file was written.
bool announcePages(const CommandLine& options, const platform::Settings& settings, LinuxPlatform& host,
                   platform::linux_impl::PagesServer& pages, const platform::Documents& documents) {
  std::cout << "Open " << pages.startUrl() << "\n"  // the first line
            << "Hosting starts once that page is open." << std::endl;
  util::log::info("the page is served on 127.0.0.1:" + std::to_string(pages.port()));
  const bool openBrowser = !options.noBrowser && settings.getBool("openBrowser", true);
  if (!openBrowser || !desktopSessionPresent(envValue)) return false;
  const auto link = writePageLink(documents, pages.startUrl());
  if (!link) {
    util::log::warn(
        "the desktop's browser is not started, since the page's link file cannot be written: "
        "open the address above yourself");
    return false;
  }
  if (!host.opener.open(*link))
    util::log::warn("cannot start the desktop's opener (xdg-open): open the address above yourself");
  return true;
}

// The game's command from the gameCommand setting: the program, then its arguments. Nothing when
// it is not set; a value of another shape is said and ignored.
std::optional<std::vector<std::string>> gameCommand(const platform::Settings& settings) {
  const auto it = settings.raw().find("gameCommand");
  if (it == settings.raw().end() || it->is_null()) return std::nullopt;
  std::vector<std::string> argv;
  if (it->is_array())
    for (const auto& part : *it)
      if (part.is_string()) argv.push_back(part.get<std::string>());
  if (argv.empty() || argv.size() != it->size() || argv.front().empty()) {
    util::log::warn(
        "the gameCommand setting is not a JSON array of texts (the program, then its arguments), like "
        "[\"/opt/game/run\", \"--fullscreen\"]: zarn starts no game");
    return std::nullopt;
  }
  return argv;
}

// Starts the game as zarn's child when the settings name its command, unless a world holds the
// world's port already (the game an earlier run started, most often): a second game would end at once.
void startGame(const platform::Settings& settings, const platform::Documents& documents, LinuxPlatform& host,
               const relay::RelaySettings& relaySettings, platform::linux_impl::GameLauncher& launcher) {
  const auto argv = gameCommand(settings);
  if (!argv) return;
  const auto ownUid = host.portTable.ownUid();
  if (auto world = worldAlreadyOpen(host.portTable.read(), host.udp.ownSocketInodes(), relaySettings.gameHost,
                                    relaySettings.gamePort)) {
    const auto holder = host.portTable.holderOf(world->inode);
    const ConsoleLine line =
        gameAlreadyRunningLine({std::move(*world), holder, ownUid, ::geteuid() == 0, relaySettings.wifiPort,
                                platform::linux_impl::readPtraceScope()});
    util::log::write(line.warning ? util::log::Level::warn : util::log::Level::info, line.text);
    return;
  }
  if (const std::error_code error = launcher.start(*argv, documents, "game.log"))
    util::log::error("cannot start the game " + argv->front() +
                     " (the gameCommand setting): " + error.message() +
                     (error == std::errc::too_many_symbolic_link_levels
                          ? ". game.log in the data folder is a link, which zarn does not follow: remove it"
                          : ". Check the program's path in gameCommand"));
}

// Runs the main queue until SIGINT or SIGTERM.
void runUntilStopped(platform::linux_impl::AsioQueue& queue) {
  boost::asio::signal_set signals(queue.context(), SIGINT, SIGTERM);
  signals.async_wait([&queue](const boost::system::error_code& error, int signal) {
    if (error) return;
    util::log::info(std::string("stopping (") + (signal == SIGINT ? "interrupted" : "asked to end") + ")");
    queue.stop();
  });
  queue.run();
}

// Builds the platform and the Core, serves the pages and runs until the process is asked to end.
int serve(const CommandLine& options, platform::Settings& settings, platform::Documents& documents,
          const fs::path& pagesDir, std::uint16_t uiPort, StartAlerts& startAlerts) {
  // The shared objects of the server and the relay exist before the loop and before any thread.
  server::ModuleObjects modules = server::initializeModule();
  LinuxPlatform host(documents, startAlerts);

  std::unique_ptr<Core> core;
  platform::linux_impl::PagesServer pages(host.queue,
                                          platform::linux_impl::PagesServer::Options{pagesDir, uiPort, {}},
                                          pagesHandlers(core, host.console));
  // The sign-in client opens the provider's page the way the application opens every page: through
  // the Core's URL filter, which keeps it inside the application's sign-in.
  ApplicationUrlOpener applicationOpener(core);
  platform::linux_impl::LibsecretStore secrets;
  platform::linux_impl::OAuthSignInClient signInClient(host.queue, host.http, secrets, settings,
                                                       applicationOpener);

  core = std::make_unique<Core>(
      PlatformServices{host.queue, host.udp, host.http, pages, host.device, host.opener, host.keepAlive,
                       settings, documents, pagesDir, exitProcess, host.portTable, host.interfaces,
                       host.dnsSd, signInClient, &host.audio, &host.socketSharing},
      modules);
  core->initializeNativeCore();

  if (!pages.start())
    return cannotStart(
        "cannot listen on 127.0.0.1:" + std::to_string(uiPort) +
        " for the page: " + pages.startError().message() +
        ". Another program holds that port: choose another with --ui-port (0 picks a free one)");
  util::log::addSecret(pages.token());
  signInClient.setRedirectUri(pages.signInRedirectUri());
  host.console.setPages(&pages);
  const bool linked = announcePages(options, settings, host, pages, documents);
  platform::linux_impl::GameLauncher game(host.queue);
  startGame(settings, documents, host, core->sessions().settings(), game);
  runUntilStopped(host.queue);

  if (linked) removePageLink(documents);
  host.console.setPages(nullptr);
  core.reset();
  util::log::info("stopped");
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parseCommandLine(args);
  if (auto* reason = std::get_if<std::string>(&parsed)) return usage(*reason);
  const CommandLine& options = std::get<CommandLine>(parsed);
  if (options.version) {
    std::cout << "zarn " << Core::appVersion() << std::endl;
    return 0;
  }

  // The start's warnings wait for the first page; the platform's sink takes over once it is there.
  StartAlerts startAlerts;
  const util::log::ScopedSink startSink{[&startAlerts](const util::log::Record& r) {
                                          if (!r.ended) std::cerr << util::log::formatLine(r) << std::endl;
                                          startAlerts.keep(r);
                                        },
                                        util::log::level()};
  const fs::path settingsFile = options.settingsFile.value_or(defaultSettingsFile(envValue));
  platform::Settings settings = loadSettings(settingsFile);
  const Places places = findPlaces(options, settingsFile, settings, argc > 0 ? argv[0] : nullptr);
  if (options.help) {
    std::cout << helpText(places.settingsFile, places.dataDir, places.pagesDir);
    return 0;
  }

  reportSettings(places.settingsFile, settings);
  raiseDescriptors();
  auto opened = openDataFolder(places.dataDir);
  if (auto* problem = std::get_if<std::string>(&opened)) return cannotStart(*problem);
  platform::Documents& documents = std::get<platform::Documents>(opened);
  // Held until the process ends.
  const auto folderLock = lockDataFolder(documents);
  if (!folderLock) return 1;
  if (auto problem = pagesFolderProblem(places.pagesDir)) return cannotStart(*problem);

  return serve(options, settings, documents, places.pagesDir, chooseUiPort(options, settings), startAlerts);
}

}  // namespace zarn::app
