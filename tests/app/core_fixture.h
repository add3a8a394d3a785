// A Core on recording fakes: one event log shared by the script sink, the keep-alive player, the
// URL opener, the subsystems in place of its own (sign-in, audio, push, peer-to-peer, voice), the port table
// and the HTTP client, so a test reads the whole order in one place.
#pragma once

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/subsystems.h"
#include "platform/documents.h"
#include "platform/fake/fake_push.h"
#include "platform/fake/fake_sign_in.h"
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
struct NoPortTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return std::nullopt; }
};
struct NoInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

// A kernel UDP table that shows the game's world on `port` (19132 unless told otherwise).
struct WorldTable final : platform::PortTable {
  explicit WorldTable(std::uint16_t port = 19132)
      : table(std::vector<platform::UdpTableEntry>{{"0.0.0.0", port, 1, false}}) {}
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return table; }
  std::optional<std::uint32_t> ownUid() const override { return uid; }
  std::optional<std::string> holderOf(std::uint64_t inode) const override {
    return inode == 1 ? holder : std::nullopt;
  }
  std::optional<std::vector<platform::UdpTableEntry>> table;
  std::optional<std::string> holder;  // of the world's socket (inode 1), as "name (pid N)"
  std::optional<std::uint32_t> uid;   // the user whose sockets are the game's (none: any user's)
};

// Appends to the log while `on` (recordHooks turns it on).
struct Recorder {
  Log& log;
  bool on = false;
  void operator()(std::string line) const {
    if (on) log.push_back(std::move(line));
  }
};

// The HTTP client and port table as the start-up uses them: a request is the download, a read of
// the table a pass of the port watch.
class LogHttp final : public platform::HttpClient {
 public:
  explicit LogHttp(Recorder& r) : rec_(r) {}
  void get(platform::HttpRequest request, std::function<void(platform::HttpResponse)>) override {
    rec_("get " + request.url);
  }
  platform::HttpResponse fetchSync(const platform::HttpRequest&) override { return {}; }

 private:
  Recorder& rec_;
};
class LogPortTable final : public platform::PortTable {
 public:
  explicit LogPortTable(Recorder& r) : rec_(r) {}
  std::optional<std::vector<platform::UdpTableEntry>> read() override {
    rec_("portCheck");
    return std::nullopt;
  }

 private:
  Recorder& rec_;
};

// The subsystems and paths a test puts in place of the Core's own, recorded.
struct LogSubsystems final : SignIn, Audio, relay::PeerToPeerPath, relay::VoiceChat {
  LogSubsystems(Recorder& r, const std::unique_ptr<Core>& c) : rec(r), core(c) {
    push.onRegister = [this] { rec("registerForNotifications"); };
  }

  void configureSignIn() override { rec("configureSignIn"); }
  void receiveURLOpenEvent(const std::string& url) override { rec("receiveURLOpenEvent " + url); }
  bool trySilentSignIn() override {
    rec("trySilentSignIn");
    return silentSignInStarts;
  }
  void silentSignInFail() override { rec("silentSignInFail"); }
  bool handleSignInRedirect(const std::string& url) override { return redirect ? redirect(url) : false; }
  void initializeAudio() override {
    rec(std::string("initializeAudio") + (core->webUIReady() ? " ready" : ""));
  }
  void hostBT() override { rec("hostBT"); }
  void endBTSession() override { rec("endBTSession"); }
  void joinBT() override { rec("joinBT"); }
  void pingPairs() override { rec("pingBtPairs"); }
  void vc_stop() override { rec("vc_stop"); }

  Subsystems subsystems() {
    return Subsystems{.signIn = this, .audio = this, .push = push, .peerToPeer = this, .voice = this};
  }

  Recorder& rec;
  const std::unique_ptr<Core>& core;
  bool silentSignInStarts = false;
  std::function<bool(const std::string&)> redirect;
  // Tests deliver payloads and tokens through it.
  platform::fake::FakePushSource push;
};

struct CoreFixture {
  Log log;
  Recorder rec{log};
  platform::fake::ManualQueue queue;
  NoUdp udp;
  LogHttp http{rec};
  LogPortTable table{rec};
  NoInterfaces interfaces;
  platform::UnavailableDnsSd dnssd;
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
  platform::fake::FakeSignInClient signInClient;
  std::unique_ptr<Core> core;
  LogSubsystems later{rec, core};

  // A launch payload is handed to the Core when it is made, as at a launch by notification.
  explicit CoreFixture(nlohmann::json settingValues = nlohmann::json::object(),
                       std::optional<nlohmann::json> launchPayload = std::nullopt)
      : settings(std::move(settingValues)) {
    later.push.launchPayload = std::move(launchPayload);
    core = std::make_unique<Core>(
        PlatformServices{queue, udp, http, script, device, opener, player, settings, documents, "/pages",
                         [this](int status) { exits.push_back(status); }, table, interfaces, dnssd,
                         signInClient},
        modules, later.subsystems());
  }

  // From here on the later subsystems, the download and the port watch append to the log; the
  // protocol configuration's first entry carries `version` and the start texts, and its "TOPNEWS"
  // shows when the entry is loaded.
  void recordHooks(bool silentSignInStarts = false, std::optional<std::string> version = "v1",
                   StartTexts start = {}) {
    rec.on = true;
    later.silentSignInStarts = silentSignInStarts;
    nlohmann::json other = nlohmann::json::object();
    if (version) other["version"] = *version;
    if (start.title) other["startTitle"] = *start.title;
    if (start.description) other["startDescription"] = *start.description;
    protocolConfig = {{"protocols", {"e1"}}, {"TOPNEWS", "news"}, {"e1", {{"other", other}}}};
    useProtocolConfig();
  }
  // initializeNativeCore loads the built-in configuration: this puts the test's back.
  void useProtocolConfig() { core->protocol().setProtocolConfig(protocolConfig); }

  void send(std::int64_t id, const std::string& action, nlohmann::json args = nlohmann::json::array()) {
    core->handleCommand(platform::BridgeCommand{id, action, std::move(args)});
  }

  Log take() { return std::exchange(log, {}); }

  nlohmann::json protocolConfig;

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
