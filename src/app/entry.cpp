#include "app/entry.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "app/command_line.h"
#include "app/core.h"
#include "app/startup_checks.h"
#include "platform/descriptors.h"
#include "platform/documents.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"
#include "platform/linux/avahi_dnssd.h"
#include "platform/linux/curl_http.h"
#include "platform/linux/folder_lock.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/linux_interfaces.h"
#include "platform/linux/oauth_sign_in.h"
#include "platform/linux/pages_server.h"
#include "platform/linux/proc_port_table.h"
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

// Console lines at the configured level; an error, a fault the user must act on, also goes to the
// open pages as an alert (posted: a fault may be found on another thread).
class ConsoleSink {
 public:
  explicit ConsoleSink(platform::MainQueue& queue) : queue_(queue) {}
  void setPages(platform::ScriptSink* pages) { pages_ = pages; }
  void operator()(const util::log::Record& record) const {
    std::cerr << util::log::formatLine(record) << std::endl;
    if (record.level != util::log::Level::error || !pages_) return;
    queue_.post([pages = pages_, text = record.text] {
      pages->evaluateScript("showAlert('Zarn: a problem', '" + util::js_escape(text) + "')");
    });
  }

 private:
  platform::MainQueue& queue_;
  platform::ScriptSink* pages_ = nullptr;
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
  // Every remote player's record holds a socket: room for many, so that a flood meets the
  // admission's bounds and not the descriptor limit.
  if (const auto limit = platform::raiseDescriptorLimit()) {
    util::log::debug(limit->after > limit->before
                         ? "descriptor limit raised from " + std::to_string(limit->before) + " to " +
                               std::to_string(limit->after) + " (the hard limit)"
                         : "descriptor limit " + std::to_string(limit->after) + " (already the hard limit)");
  } else {
    util::log::debug("the descriptor limit could not be raised");
  }
  std::error_code ec;
  fs::create_directories(settingsFile.parent_path(), ec);
  if (ec)
    util::log::error("cannot make the settings folder " + settingsFile.parent_path().string() + ": " +
                     ec.message() +
                     ". Values made now (the page key) are not kept; choose a writable file with --settings");
}

// Makes the data folder; why it cannot be used, when it cannot.
std::optional<std::string> dataFolderProblem(const fs::path& dataDir) {
  util::log::info("data folder: " + dataDir.string());
  std::error_code made;
  fs::create_directories(dataDir, made);
  std::error_code ec;
  if (!fs::is_directory(dataDir, ec))
    return "cannot use the data folder " + dataDir.string() + ": " +
           (made ? made.message() : std::string("it is not a folder")) +
           ". Choose another with --data-dir or the dataDir setting";
  if (::access(dataDir.c_str(), W_OK) != 0)
    return "cannot use the data folder " + dataDir.string() + ": " + std::strerror(errno) +
           ". Make it writable, or choose another with --data-dir or the dataDir setting";
  return std::nullopt;
}

// One zarn per data folder: nullopt (said why) when another runs on it. A lock that cannot be
// tried at all is only warned about.
std::optional<platform::linux_impl::FolderLock::Result> lockDataFolder(const fs::path& dataDir) {
  auto folderLock = platform::linux_impl::FolderLock::acquire(dataDir);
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
  explicit LinuxPlatform(platform::Documents& documents) : device(documents) {}

  platform::linux_impl::AsioQueue queue;
  ConsoleSink console{queue};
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
  platform::linux_impl::LinuxInterfaceAddresses interfaces;
};

// The pages server delivers commands to the Core, and the Core answers through the server: the
// server is made first and reaches the Core through this pointer.
platform::linux_impl::PagesServer::Handlers pagesHandlers(const std::unique_ptr<Core>& core) {
  return platform::linux_impl::PagesServer::Handlers{
      [&core](const platform::BridgeCommand& command) {
        if (core) core->handleCommand(command);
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

// The page's address as the first line, and the desktop's opener on it when wanted.
void announcePages(const CommandLine& options, const platform::Settings& settings, LinuxPlatform& host,
                   platform::linux_impl::PagesServer& pages) {
  std::cout << "Open " << pages.startUrl() << "\n"  // the first line
            << "Hosting starts once that page is open." << std::endl;
  util::log::info("the page is served on 127.0.0.1:" + std::to_string(pages.port()));
  const bool openBrowser = !options.noBrowser && settings.getBool("openBrowser", true);
  if (openBrowser && desktopSessionPresent(envValue) && !host.opener.open(pages.startUrl()))
    util::log::warn("cannot start the desktop's opener (xdg-open): open the address above yourself");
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
          const fs::path& pagesDir, std::uint16_t uiPort) {
  // The shared objects of the server and the relay exist before the loop and before any thread.
  server::ModuleObjects modules = server::initializeModule();
  LinuxPlatform host(documents);

  std::unique_ptr<Core> core;
  platform::linux_impl::PagesServer pages(
      host.queue, platform::linux_impl::PagesServer::Options{pagesDir, uiPort, {}}, pagesHandlers(core));
  // The sign-in client opens the provider's page the way the application opens every page: through
  // the Core's URL filter, which keeps it inside the application's sign-in.
  ApplicationUrlOpener applicationOpener(core);
  platform::linux_impl::LibsecretStore secrets;
  platform::linux_impl::OAuthSignInClient signInClient(host.queue, host.http, secrets, settings,
                                                       applicationOpener);

  core = std::make_unique<Core>(
      PlatformServices{host.queue, host.udp, host.http, pages, host.device, host.opener, host.keepAlive,
                       settings, documents, pagesDir, exitProcess, host.portTable, host.interfaces,
                       host.dnsSd, signInClient, &host.audio},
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
  announcePages(options, settings, host, pages);
  runUntilStopped(host.queue);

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

  const fs::path settingsFile = options.settingsFile.value_or(defaultSettingsFile(envValue));
  platform::Settings settings = loadSettings(settingsFile);
  const Places places = findPlaces(options, settingsFile, settings, argc > 0 ? argv[0] : nullptr);
  if (options.help) {
    std::cout << helpText(places.settingsFile, places.dataDir, places.pagesDir);
    return 0;
  }

  reportSettings(places.settingsFile, settings);
  if (auto problem = dataFolderProblem(places.dataDir)) return cannotStart(*problem);
  // Held until the process ends.
  const auto folderLock = lockDataFolder(places.dataDir);
  if (!folderLock) return 1;
  platform::Documents documents(places.dataDir);
  if (auto problem = pagesFolderProblem(places.pagesDir)) return cannotStart(*problem);

  return serve(options, settings, documents, places.pagesDir, chooseUiPort(options, settings));
}

}  // namespace zarn::app
