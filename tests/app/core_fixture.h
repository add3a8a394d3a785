// A Core on recording fakes: one event log shared by the script sink, the keep-alive player, the
// URL opener and the start-up hooks, so a test reads the whole order in one place.
#pragma once

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "platform/documents.h"
#include "platform/fake/fake_push.h"
#include "platform/fake/manual_queue.h"
#include "platform/settings.h"
#include "server/module_init.h"

namespace zarn::app::testing {

using Log = std::vector<std::string>;

class LogScriptSink final : public platform::ScriptSink {
 public:
  explicit LogScriptSink(Log& log) : log_(log) {}
  void evaluateScript(std::string script) override { log_.push_back("js " + script); }
  void answerCommand(std::int64_t id, std::optional<std::string> message) override {
    log_.push_back("answer " + std::to_string(id) + (message ? " " + *message : ""));
  }

 private:
  Log& log_;
};

class LogAudioPlayer final : public platform::AudioPlayer {
 public:
  explicit LogAudioPlayer(Log& log) : log_(log) {}
  bool load(const std::filesystem::path& file) override {
    log_.push_back("player load " + file.string());
    return false;  // a missing sound is not reported
  }
  void setLoops(int loops) override { log_.push_back("player loops " + std::to_string(loops)); }
  void play() override { log_.push_back("player play"); }
  void stop() override { log_.push_back("player stop"); }
  void setVolume(float v) override {
    log_.push_back("player volume " + std::to_string(static_cast<int>(v * 100)));
  }

 private:
  Log& log_;
};

class LogUrlOpener final : public platform::UrlOpener {
 public:
  explicit LogUrlOpener(Log& log) : log_(log) {}
  bool open(const std::string& url) override {
    log_.push_back("open " + url);
    return true;
  }

 private:
  Log& log_;
};

class StubDevice final : public platform::DeviceInfo {
 public:
  std::string machine_ = "x86_64";
  std::string model_ = "Test Box";
  std::string machine() const override { return machine_; }
  std::string modelText() const override { return model_; }
  std::string deviceName() const override { return "host"; }
  std::string vendorId() const override { return "vendor"; }
};

// The Core itself touches neither sockets nor HTTP; these only satisfy the platform struct.
class NoUdp final : public platform::UdpFactory {
 public:
  platform::UdpSocketPtr create(platform::UdpCallbacks) override { return nullptr; }
  std::vector<std::uint64_t> ownSocketInodes() const override { return {}; }
};
class NoHttp final : public platform::HttpClient {
 public:
  void get(platform::HttpRequest, std::function<void(platform::HttpResponse)>) override {}
  platform::HttpResponse fetchSync(const platform::HttpRequest&) override { return {}; }
};

struct CoreFixture {
  Log log;
  platform::fake::ManualQueue queue;
  NoUdp udp;
  NoHttp http;
  LogScriptSink script{log};
  StubDevice device;
  LogUrlOpener opener{log};
  LogAudioPlayer player{log};
  platform::Settings settings;
  // A data folder of its own, so the stores the Core wires in never write into a shared place.
  std::filesystem::path dataDir = makeDataDir();
  platform::Documents documents{dataDir};
  server::ModuleObjects modules = server::initializeModule();
  std::vector<int> exits;
  platform::fake::FakePushSource push;
  std::unique_ptr<Core> core;

  // A launch payload for the push source is set before the Core is made, as at a launch by
  // notification.
  explicit CoreFixture(nlohmann::json settingValues = nlohmann::json::object(),
                       std::optional<nlohmann::json> launchPayload = std::nullopt)
      : settings(std::move(settingValues)) {
    push.launchPayload = std::move(launchPayload);
    PlatformServices services{
        queue, udp, http, script, device, opener, player, settings, documents, "/pages", [this](int status) {
          exits.push_back(status);
        }};
    services.push = &push;
    core = std::make_unique<Core>(std::move(services), modules);
  }

  // Every hook appends its name (and argument) to the log.
  void recordHooks(bool silentSignInStarts = false, std::optional<std::string> version = "v1",
                   StartTexts start = {}) {
    auto& h = core->hooks();
    auto rec = [this](const char* name) { return [this, name] { log.push_back(name); }; };
    h.loadPermissions = rec("loadPermissions");
    h.loadBanList = rec("loadBanList");
    h.loadHostingConfig = rec("loadHostingConfig");
    h.getFailsafeData = rec("getFailsafeData");
    h.loadData = rec("loadData");
    h.makeRegistries = rec("makeRegistries");
    h.configureSignIn = rec("configureSignIn");
    h.loadProtocolConfig = [this](bool next) {
      log.push_back(std::string("loadProtocolConfig ") + (next ? "YES" : "NO") +
                    (core->webUIReady() ? " ready" : " notReady"));
    };
    h.initializeAudio = [this] {
      log.push_back(std::string("initializeAudio") + (core->webUIReady() ? " ready" : ""));
    };
    h.portCheck = rec("portCheck");
    h.joinBT = rec("joinBT");
    h.receiveURLOpenEvent = [this](const std::string& url) { log.push_back("receiveURLOpenEvent " + url); };
    h.trySilentSignIn = [this, silentSignInStarts] {
      log.push_back("trySilentSignIn");
      return silentSignInStarts;
    };
    h.silentSignInFail = rec("silentSignInFail");
    h.registerForNotifications = rec("registerForNotifications");
    h.firstEntryVersion = [this, version] {
      log.push_back("firstEntryVersion");
      return version;
    };
    h.startDownload = [this](std::optional<std::string> v) {
      log.push_back("startDownload " + v.value_or("(none)"));
    };
    h.startTexts = [start] { return start; };
    h.worldEnd = rec("worldEnd");
  }

  void send(std::int64_t id, const std::string& action, nlohmann::json args = nlohmann::json::array()) {
    core->handleCommand(platform::BridgeCommand{id, action, std::move(args)});
  }

  Log take() { return std::exchange(log, {}); }

  ~CoreFixture() {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  static std::filesystem::path makeDataDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-app-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::filesystem::temp_directory_path() / "zarn-app-test-unusable";
    return pattern;
  }
};

}  // namespace zarn::app::testing
