#include "app/entry.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <variant>

#include "app/command_line.h"
#include "app/core.h"
#include "platform/documents.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"
#include "platform/linux/avahi_dnssd.h"
#include "platform/linux/curl_http.h"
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

}  // namespace

int runMain(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parseCommandLine(args);
  if (auto* reason = std::get_if<std::string>(&parsed)) return usage(*reason);
  const CommandLine& options = std::get<CommandLine>(parsed);

  // Settings first: the data folder and the UI port may come from them.
  const fs::path settingsFile = options.settingsFile.value_or(defaultSettingsFile(envValue));
  std::error_code ec;
  fs::create_directories(settingsFile.parent_path(), ec);
  platform::Settings settings = platform::Settings::load(settingsFile);

  // A setting of the wrong type counts as missing.
  const std::string dataDirSetting = settings.getString("dataDir");
  const fs::path dataDir =
      options.dataDir.value_or(dataDirSetting.empty() ? defaultDataDir(envValue) : fs::path(dataDirSetting));
  fs::create_directories(dataDir, ec);
  if (!fs::is_directory(dataDir, ec)) {
    std::cerr << "zarn: cannot use the data folder " << dataDir << "\n";
    return 1;
  }
  platform::Documents documents(dataDir);

  std::uint16_t uiPort = 0;
  if (options.uiPort) {
    uiPort = *options.uiPort;
  } else {
    const auto fromSettings = settings.getInt("uiPort", 0);
    if (fromSettings < 0 || fromSettings > 65535) return usage("the uiPort setting is not a port");
    uiPort = static_cast<std::uint16_t>(fromSettings);
  }
  const fs::path pagesDir = findPagesDir(settings.getString("pagesDir"),
                                         executableDir(argc > 0 ? argv[0] : nullptr), ZARN_SOURCE_PAGES_DIR);

  // The shared objects of the server and the relay exist before the loop and before any thread.
  server::ModuleObjects modules = server::initializeModule();

  platform::linux_impl::AsioQueue queue;
  platform::linux_impl::AsioUdpFactory udp(queue);
  platform::linux_impl::AvahiDnsSd dnsSd(queue);
  platform::linux_impl::CurlHttpClient http(queue);
  platform::linux_impl::LinuxDeviceInfo device(documents);
  platform::linux_impl::DesktopUrlOpener opener(queue);
  platform::NullAudioPlayer keepAlive;
  // SDL picks its own driver (SDL_AUDIODRIVER applies); without sound it stays silent.
  platform::linux_impl::SdlAudioDevice audio;
  platform::linux_impl::ProcPortTable portTable;
  platform::linux_impl::LinuxInterfaceAddresses interfaces;
  // "dok" ends the process at once. Worker threads (the HTTP client's) may still run, so static
  // destructors are skipped: flush what was printed, then _Exit.
  auto exitProcess = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };

  // The pages server delivers commands and activity to the Core, and the Core answers through the
  // server: the server is made first and reaches the Core through this pointer.
  std::unique_ptr<Core> core;
  platform::linux_impl::PagesServer pages(
      queue, platform::linux_impl::PagesServer::Options{pagesDir, uiPort, {}},
      platform::linux_impl::PagesServer::Handlers{
          [&core](const platform::BridgeCommand& command) {
            if (core) core->handleCommand(command);
          },
          [&core](bool active) {
            if (core) core->setActive(active);
          },
          [&core](const std::string& url, std::function<void(bool)> answer) {
            if (core)
              core->accountSignIn().flow().handleSignInRedirect(url, std::move(answer));
            else
              answer(false);
          }});

  // The sign-in client opens the provider's page the way the application opens every page: through
  // the Core's URL filter, which keeps it inside the application's sign-in.
  ApplicationUrlOpener applicationOpener(core);
  platform::linux_impl::LibsecretStore secrets;
  platform::linux_impl::OAuthSignInClient signInClient(queue, http, secrets, settings, applicationOpener);

  core = std::make_unique<Core>(
      PlatformServices{queue, udp, http, pages, device, opener, keepAlive, settings, documents, pagesDir,
                       exitProcess, portTable, interfaces, dnsSd, signInClient, &audio},
      modules);
  core->initializeNativeCore();

  if (!pages.start()) {
    std::cerr << "zarn: cannot listen on 127.0.0.1:" << uiPort << "\n";
    return 1;
  }
  signInClient.setRedirectUri(pages.signInRedirectUri());
  std::cout << "Open " << pages.startUrl() << std::endl;  // the first line; std::endl flushes
  if (settings.getBool("openBrowser", true)) opener.open(pages.startUrl());

  boost::asio::signal_set signals(queue.context(), SIGINT, SIGTERM);
  signals.async_wait([&queue](const boost::system::error_code& error, int) {
    if (!error) queue.stop();
  });
  queue.run();

  core.reset();
  return 0;
}

}  // namespace zarn::app
