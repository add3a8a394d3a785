#include "app/core.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/device_name.h"
#include "app/url_filter.h"
#include "config/stored_data.h"
#include "config/web_service.h"
#include "platform/linux/linux_interfaces.h"
#include "platform/linux/proc_port_table.h"
#include "util/text.h"

namespace zarn::app {
namespace {

constexpr double kPortCheckInterval = 1.0;
constexpr double kSilentSignInTimeout = 10.0;
constexpr double kAudioResetDelay = 3.0;

// Calls a hook when a subsystem has assigned it.
template <typename Fn, typename... Args>
void call(const std::function<Fn>& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

bool nonEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

std::string generatePageInitKey() {
  return util::randomText("abcdefghijklmnopqrstuvwxyz0123456789:;|", kPageInitKeyLength);
}

Core::Core(PlatformServices services, server::ModuleObjects& modules)
    : services_(std::move(services)),
      modules_(modules),
      ownPortTable_(services_.portTable ? nullptr : std::make_unique<platform::linux_impl::ProcPortTable>()),
      ownInterfaces_(
          services_.interfaces ? nullptr : std::make_unique<platform::linux_impl::LinuxInterfaceAddresses>()),
      protocol_(services_.settings, services_.documents, services_.script, services_.http),
      hosting_(services_.settings, services_.documents, services_.script),
      webRequests_(services_.settings, services_.script, services_.http, services_.device),
      relay_(relay::Sessions::Platform{services_.queue, services_.udp,
                                       services_.portTable ? *services_.portTable : *ownPortTable_,
                                       services_.interfaces ? *services_.interfaces : *ownInterfaces_},
             services_.settings, protocol_, hosting_),
      permissions_(modules_.permissionGroups, services_.documents, services_.script),
      banList_(services_.documents),
      playerData_(services_.documents, config::storedDataKey(services_.settings), modules_.permissionGroups),
      chat_(relay_.injection(), services_.queue, protocol_.packetIds(), relay_.players()),
      sessionEvents_({relay_.players(), relay_.injection(), chat_, banList_, playerData_, protocol_,
                      hosting_.switches(), modules_.voiceControlPayload}),
      worldRules_(relay_.players(), relay_.injection(), chat_, protocol_.packetIds(), hosting_,
                  services_.queue),
      chatRules_(relay_.players(), chat_, relay_.injection(), modules_.permissionGroups,
                 protocol_.protocolOther(), services_.queue) {
  registerPageCommands();
  wireSubsystems();
  wireServer();
  wireWorldAndChat();
}

// The start-up steps and activity hooks of the configuration and the relay.
void Core::wireSubsystems() {
  hosting_.registerCommands(router_);
  hooks_.loadHostingConfig = [this] { hosting_.loadHostingConfig(); };
  hooks_.getFailsafeData = [this] { protocol_.getFailsafeData(); };
  hooks_.loadData = [this] { protocol_.loadData(); };
  hooks_.loadProtocolConfig = [this](bool next) { protocol_.loadProtocolConfig(next); };
  hooks_.firstEntryVersion = [this] { return protocol_.firstEntryVersion(); };
  hooks_.startDownload = [this](std::optional<std::string> version) {
    protocol_.startDownload(std::move(version));
  };
  hooks_.startTexts = [this] {
    return StartTexts{protocol_.otherText("startTitle"), protocol_.otherText("startDescription")};
  };
  hooks_.portCheck = [this] {
    const bool wasActive = relay_.sessions().worldActive();
    relay_.portCheck(appActive_);
    // A new session starts without the last world's values.
    if (!wasActive && relay_.sessions().worldActive()) sessionEvents_.sessionStarted();
  };
  hooks_.worldEnd = [this] { relay_.sessions().worldEnd(); };
}

// The groups and the ban list at start-up, the groups' page commands, and the packet rules of a
// player's life in the world, which act through the relay.
void Core::wireServer() {
  permissions_.registerCommands(router_);
  hooks_.loadPermissions = [this] { permissions_.loadPermissions(); };
  hooks_.loadBanList = [this] { banList_.loadBanList(); };

  sessionEvents_.registerRules(relay_.codec().rules());
  // The records the relay admits follow the host's player limit.
  relay_.admission().followPlayerLimit(&sessionEvents_.values().owner.playerJoinLimit);
  server::SessionEventHooks& h = sessionEvents_.hooks();
  h.worldEnd = [this] { relay_.sessions().worldEnd(); };
  h.hidePlayer = [this](const players::PlayerPtr& p) { relay_.injection().hidePlayer(p); };
  h.movePlayer = [this](const players::PlayerPtr& p, float fx, float fy, float fz, float fyaw, float fpitch,
                        float fbodyyaw) {
    relay_.injection().movePlayer(p, fx, fy, fz, fyaw, fpitch, fbodyyaw);
  };
  h.handshakeStepIndex = [this]() -> std::optional<std::int32_t> {
    const relay::Session* session = relay_.sessions().session();
    if (!session) return std::nullopt;
    return session->login.handshakeStepIndex();
  };
  h.setHandshakeStepIndex = [this](std::int32_t index) {
    if (relay::Session* session = relay_.sessions().session()) session->login.setHandshakeStepIndex(index);
  };
}

// The world rules and the chat rule with the command interpreter; moves, the all-players lock and
// the fake player's time-out belong to the relay's session.
void Core::wireWorldAndChat() {
  worldRules_.install(relay_.codec().rules());
  chatRules_.install(relay_.codec().rules());
  server::WorldHooks& h = worldRules_.hooks();
  h.movePlayer = sessionEvents_.hooks().movePlayer;
  h.globalPositionLock = [this] { return sessionEvents_.values().owner.globalPositionLock; };
  h.setFakePlayerTimeout = [this](std::int32_t seconds) {
    if (relay::Session* session = relay_.sessions().session()) session->login.setFakePlayerTimeout(seconds);
  };
}

Core::~Core() = default;

std::string_view Core::appVersion() {
  return ZARN_APP_VERSION;
}

std::string Core::platformString() const {
  return app::platformString(services_.device);
}

void Core::handleCommand(const platform::BridgeCommand& command) {
  router_.dispatch(command);
}

void Core::initializeNativeCore() {
  if (std::exchange(nativeCoreInitialized_, true)) return;

  // The keep-alive player: the silent "data" file of the pages folder, looped without end at volume
  // 0. A load error is not reported; the player is started all the same. (The phone's audio
  // session category and remote-control events have no Linux counterpart.)
  auto& player = services_.keepAlivePlayer;
  player.load(services_.pagesDir / "data");
  player.setLoops(-1);
  player.play();
  player.setVolume(0.0f);

  call(hooks_.loadPermissions);
  call(hooks_.loadBanList);
  call(hooks_.loadHostingConfig);
  call(hooks_.getFailsafeData);
  call(hooks_.loadData);
  call(hooks_.makeRegistries);
  call(hooks_.configureSignIn);
}

void Core::backwardInit(const platform::BridgeCommand& command) {
  // The pages send backwardInit once per load, so a reload or a second tab sends it again. The
  // port watch, the browse, the URL observer, the sign-in attempt, the registration and the
  // download belong to the process and run on the first call only; the page-facing steps (the
  // init call, the answer, the parked script, the start alert) run on every call.
  const bool first = !std::exchange(backwardInitDone_, true);
  auto& script = services_.script;
  std::optional<std::string> rememberedVersion;

  if (first) {
    call(hooks_.loadProtocolConfig, false);
    webUIReady_ = true;
    call(hooks_.initializeAudio);
    portCheckTimer_ = services_.queue.startRepeating(platform::seconds(kPortCheckInterval),
                                                     [this] { call(hooks_.portCheck); });
    call(hooks_.joinBT);
    authUrlObserver_ =
        notifications_.addObserver(std::string(kGoogleAuthNotification),
                                   [this](const std::string& url) { call(hooks_.receiveURLOpenEvent, url); });
    if (hooks_.trySilentSignIn && hooks_.trySilentSignIn()) {
      script.evaluateScript("showLoader(true)");
      silentSignInTimer_ = services_.queue.startTimer(platform::seconds(kSilentSignInTimeout),
                                                      [this] { call(hooks_.silentSignInFail); });
    }
  }

  // Every value comes from outside the program (settings, the machine's DMI text): escaped.
  const std::string host = services_.settings.getString("webServiceHost", config::kDefaultWebServiceHost);
  const std::string pageInitKey =
      services_.settings.getOrCreate(settings_keys::kPageInitKey, generatePageInitKey);
  script.evaluateScript("init('" + util::js_escape(appVersion()) + "', 'https://" + util::js_escape(host) +
                        "', '" + util::js_escape(pageInitKey) + "', '" + util::js_escape(platformString()) +
                        "')");
  script.answerCommand(command.callbackId);

  if (first) {
    call(hooks_.registerForNotifications);
    if (hooks_.firstEntryVersion) rememberedVersion = hooks_.firstEntryVersion();
    call(hooks_.startDownload, rememberedVersion);
  }

  if (auto parked = std::exchange(pendingScript_, std::nullopt)) script.evaluateScript(std::move(*parked));

  showStartAlert();
}

void Core::showStartAlert() {
  if (!hooks_.startTexts) return;
  const StartTexts texts = hooks_.startTexts();
  if (!nonEmpty(texts.title) || !nonEmpty(texts.description)) return;
  services_.script.evaluateScript("showAlert('" + util::js_escape(*texts.title) + "', '" +
                                  util::js_escape(*texts.description) + "')");
}

void Core::setActive(bool active) {
  if (active == appActive_) return;
  if (active)
    applicationBecameActive();
  else
    applicationWentBackground();
}

void Core::applicationWentBackground() {
  appActive_ = false;
}

void Core::applicationBecameActive() {
  appActive_ = true;
  // Coming to the front always ends a running session.
  call(hooks_.worldEnd);
}

void Core::audioPlayerBeginInterruption() {
  // There is no end-of-interruption event to wait for: the player restarts 3.0 s after the
  // latest interruption began.
  audioResetTimer_ =
      services_.queue.startTimer(platform::seconds(kAudioResetDelay), [this] { audioReset(); });
}

void Core::audioReset() {
  auto& player = services_.keepAlivePlayer;
  player.stop();
  player.play();
  player.setVolume(0.0f);
}

bool Core::openURL(const std::string& url) {
  if (!isUrlText(url)) return false;  // the text makes no URL: nothing to open
  const std::string endpoint =
      services_.settings.getString(settings_keys::kAuthorizationEndpoint, kDefaultAuthorizationEndpoint);
  switch (decideUrlOpen(url, endpoint)) {
    case UrlOpenDecision::refuse:
      return false;
    case UrlOpenDecision::postAuthNotification:
      notifications_.post(kGoogleAuthNotification, url);
      return false;
    case UrlOpenDecision::openWithSystem:
      return services_.urlOpener.open(url);
  }
  return false;
}

bool Core::applicationOpenURL(const std::optional<std::string>& url) {
  if (!url) return false;
  return hooks_.handleSignInRedirect ? hooks_.handleSignInRedirect(*url) : false;
}

void Core::registerPageCommands() {
  router_.add("backwardInit", [this](const platform::BridgeCommand& c) { backwardInit(c); });
  // The pages' log: nothing to do but answer.
  router_.add("jslog",
              [this](const platform::BridgeCommand& c) { services_.script.answerCommand(c.callbackId); });
  router_.add("ou", [this](const platform::BridgeCommand& c) {
    if (auto url = c.arg(0)) openURL(*url);
  });
  router_.add("facebook", [this](const platform::BridgeCommand&) {
    openURL(services_.settings.getString(settings_keys::kFacebookPageUrl, kDefaultFacebookPageUrl));
  });
  router_.add("twitter", [this](const platform::BridgeCommand&) {
    openURL(services_.settings.getString(settings_keys::kTwitterPageUrl, kDefaultTwitterPageUrl));
  });
  router_.add("emailUS", [this](const platform::BridgeCommand&) {
    openURL(supportMailUrl(services_.settings.getString(settings_keys::kSupportEmail, kDefaultSupportEmail),
                           appVersion()));
  });
  // Ends the process at once, without answering the page. Worker threads (the HTTP client's) may
  // still run, so static destructors are skipped: flush what was printed, then _Exit.
  router_.add("dok", [this](const platform::BridgeCommand&) {
    if (services_.exitProcess) {
      services_.exitProcess(0);
    } else {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  });
}

}  // namespace zarn::app
