#include "app/core.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/device_name.h"
#include "app/status_report.h"
#include "app/url_filter.h"
#include "config/stored_data.h"
#include "config/web_service.h"
#include "platform/json_text.h"
#include "platform/linux/oauth_sign_in.h"
#include "server/voice_commands.h"
#include "util/log.h"
#include "util/text.h"

namespace zarn::app {
namespace {

constexpr double kPortCheckInterval = 1.0;
constexpr double kSilentSignInTimeout = 10.0;
constexpr double kAudioResetDelay = 3.0;

bool nonEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

std::string generatePageInitKey() {
  return util::randomText("abcdefghijklmnopqrstuvwxyz0123456789:;|", kPageInitKeyLength);
}

Core::Core(PlatformServices services, server::ModuleObjects& modules, Subsystems subsystems)
    : services_(std::move(services)),
      modules_(modules),
      subsystems_(subsystems),
      storedDataKey_(config::storedDataKey(services_.settings, services_.documents)),
      protocol_(services_.settings, storedDataKey_, services_.documents, services_.script, services_.http),
      hosting_(storedDataKey_, services_.documents, services_.script),
      webRequests_(services_.settings, services_.script, services_.http, services_.device),
      // The push token is read only once a sign-in runs, after pushNotifications_ is made.
      accountSignIn_(services_.signInClient, webRequests_, services_.script, hosting_, services_.urlOpener,
                     pushNotifications_),
      sessions_({services_.queue, services_.udp, services_.portTable, services_.interfaces,
                 services_.socketSharing},
                players_, protocol_.handshakeSteps(), relay::RelaySettings::fromSettings(services_.settings),
                subsystems_.person ? *subsystems_.person : accountSignIn_),
      listingRequests_(webRequests_),
      relayResolver_(services_.queue),
      relayServer_({services_.queue, services_.udp, services_.script}, sessions_, players_,
                   relay::RelayServerSettings::fromSettings(services_.settings),
                   {&listingRequests_, &relayResolver_}),
      peerToPeer_({services_.queue, services_.dnsSd, services_.device}, sessions_, modules_.btLock,
                  relay::PeerToPeerSettings::fromSettings(services_.settings)),
      directJoin_(sessions_, services_.http, services_.script, services_.settings),
      voice_({services_.queue, services_.audioDevice ? *services_.audioDevice : silentAudio_,
              services_.keepAlivePlayer, players_, services_.http, services_.settings, webRequests_,
              modules_.voiceControlPayload}),
      relay_(services_.queue, players_, sessions_, services_.settings, protocol_, hosting_, relayPaths()),
      permissions_(modules_.permissionGroups, services_.documents, services_.script),
      banList_(services_.documents),
      playerData_(services_.documents, storedDataKey_, modules_.permissionGroups),
      chat_(relay_.injection(), services_.queue, protocol_.packetIds(), players_),
      sessionEvents_({players_, relay_.injection(), relay_.injection(), sessionControl_, chat_, banList_,
                      playerData_, protocol_, hosting_.switches(), modules_.voiceControlPayload,
                      services_.queue}),
      worldRules_({players_, relay_.injection(), relay_.injection(), sessionControl_,
                   sessionEvents_.lendableValues(), chat_, protocol_.packetIds(), hosting_, services_.queue}),
      commandStores_{protocol_.packetIds(), modules_.permissionGroups, banList_, playerData_,
                     sessionEvents_.lendableValues()},
      chatRules_(players_, chat_, relay_.injection(), modules_.permissionGroups, protocol_.protocolOther(),
                 services_.queue, commandStores_),
      giveCommands_(modules_.catalogue(), protocol_.packetIds(), hosting_, relay_.injection()),
      hostFacts_(relayServer_, hosting_, sessionEvents_, banList_, protocol_, services_.device),
      playerCountReport_(webRequests_, relay_.paths().relayServer, sessions_.signIn()),
      friends_(webRequests_, services_.script, accountSignIn_.flow()),
      pushNotifications_(subsystems_.push, *this, webRequests_, accountSignIn_.flow()) {
  registerPageCommands();
  hosting_.registerCommands(router_);
  accountSignIn_.registerCommands(router_);
  // A chosen configuration that hosts over the Internet applies only while somebody is signed in.
  hosting_.setSignedInPerson(
      [this] { return account::signedInIdentifier(accountSignIn_.flow().currentPerson()); });
  hosting_.onSwitchesChanged(
      [this](const config::HostingSwitches& before) { consoleLines_.switchesChanged(before); });
  wireServer();
  wireWorldAndChat();
  wireRelayServer();
  wireVoice();
  directJoin_.registerCommands(router_);
  wireAccount();
}

// The friends commands, and the push source's deliveries; last, since a launch payload arrives
// at once and may need to be parked.
void Core::wireAccount() {
  friends_.registerCommands(router_);
  pushNotifications_.start();
}

relay::RelayPaths Core::relayPaths() {
  const Subsystems& s = subsystems_;
  return relay::RelayPaths{s.relayServer ? *s.relayServer : relayServer_,
                           s.peerToPeer ? *s.peerToPeer : peerToPeer_,
                           s.directJoin ? *s.directJoin : directJoin_, s.voice ? *s.voice : relayVoice_};
}

// Joining and hosting through the relay server, with the listing on the web service.
void Core::wireRelayServer() {
  relayServer_.registerCommands(router_);
  relay_.players().setCountReport(&playerCountReport_);
}

void Core::portCheck() {
  relay_.portCheck(appActive_);
  consoleLines_.portChecked();
}

void Core::reportDrops() {
  for (const std::string& line : dropReport_.due(relay_.sessions().drops(), services_.queue.now()))
    util::log::debug(line);
}

void Core::SessionValuesLending::sessionStarted() {
  relay::Session& session = *sessions_.session();
  events_.lendValues(session.values);
  // The records the relay admits follow the host's player limit of this world.
  admission_.followPlayerLimit(&session.values.owner.playerJoinLimit);
}

void Core::SessionValuesLending::sessionEnded() {
  admission_.followPlayerLimit(nullptr);
  events_.giveBackValues();
  // A give still on its way belongs to the world that ended.
  give_.sessionEnded();
}

// The groups' page commands, the catalogue's, and the packet rules of a player's life in the
// world, which act through the relay and the session control.
void Core::wireServer() {
  permissions_.registerCommands(router_);
  server::registerCatalogueCommands(router_, modules_.itemTable, services_.script);

  sessionEvents_.registerRules(relay_.codec().rules());
  // Advertising to nearby devices is taken after the owner may have been told where he is hosted.
  peerToPeer_.onAdvertised([this] { sessionEvents_.hostingAdded("Bluetooth"); });
}

// The world rules and the chat rule with the command interpreter.
void Core::wireWorldAndChat() {
  worldRules_.install(relay_.codec().rules());
  chatRules_.install(relay_.codec().rules());
  chatRules_.context().give = &giveCommands_;
}

// Voice chat stops with the session; the voice and friend commands act through the voice subsystem.
void Core::wireVoice() {
  chatRules_.context().voice = &voice_.commands();
}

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

  permissions_.loadPermissions();
  banList_.loadBanList();
  hosting_.loadHostingConfig();
  protocol_.getFailsafeData();
  protocol_.loadData();
  // The registries (players, frame ids, game ports, peer-to-peer pairs) are made with their owners.
  startupSignIn().configureSignIn();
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
    protocol_.loadProtocolConfig(false);
    webUIReady_ = true;
    startupAudio().initializeAudio();
    portCheckTimer_ =
        services_.queue.startRepeating(platform::seconds(kPortCheckInterval), [this] { portCheck(); });
    // On a desktop the game runs beside the pages, so once they have started the native side the
    // application counts as in the background for the rest of the run: a page's focus, blur or
    // visibility changes nothing, and the port watch alone starts and ends sessions.
    applicationWentBackground();
    dropReportTimer_ = services_.queue.startRepeating(util::DropReport::kInterval, [this] { reportDrops(); });
    consoleLines_.pagesReady();
    relay_.paths().peerToPeer.joinBT();
    authUrlObserver_ = notifications_.addObserver(
        std::string(kGoogleAuthNotification),
        [this](const std::string& url) { startupSignIn().receiveURLOpenEvent(url); });
    if (startupSignIn().trySilentSignIn()) {
      script.evaluateScript("showLoader(true)");
      silentSignInTimer_ = services_.queue.startTimer(platform::seconds(kSilentSignInTimeout),
                                                      [this] { startupSignIn().silentSignInFail(); });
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
    subsystems_.push.registerForRemoteNotifications();
    rememberedVersion = protocol_.firstEntryVersion();
    if (host == config::kDefaultWebServiceHost) {
      // The placeholder names no web service: there is nothing to fetch, and nothing is wrong.
      util::log::info("no web service is set up (webServiceHost is the placeholder " + host +
                      "): the game configuration in use stays (built in, or the last one fetched)");
    } else {
      protocol_.startDownload(rememberedVersion);
    }
  }

  if (auto parked = std::exchange(pendingScript_, std::nullopt)) script.evaluateScript(std::move(*parked));

  showStartAlert();
}

void Core::queueOrRunJS(std::string script) {
  if (webUIReady_)
    services_.script.evaluateScript(std::move(script));
  else
    pendingScript_ = std::move(script);  // an earlier parked script is dropped
}

void Core::showStartAlert() {
  const StartTexts texts{protocol_.otherText("startTitle"), protocol_.otherText("startDescription")};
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
  relay_.sessions().worldEnd(relay::SessionEndReason::applicationActive);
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
  return startupSignIn().handleSignInRedirect(*url);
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
  // The page's status view (the Linux shell's own command).
  router_.add("shellStatus", [this](const platform::BridgeCommand& c) {
    const StatusSources sources{relay_.sessions(), relay_.players(), router_, hosting_.switches()};
    services_.script.answerCommand(c.callbackId,
                                   platform::jsonText(statusReport(sources, webUIReady_, serviceStatus())));
  });
  // The page's voice switch (the Linux shell's own command): argument 0 "on" or "off" turns the
  // owner's microphone on or off as the owner's ".v on" and ".v off" do, with the same notices in
  // the game. Answers {"micOn": bool, "microphoneOpen": bool} (the switch, and whether a microphone
  // captures for it) and, when the switch cannot act, {"error": why}.
  router_.add("shellVoice", [this](const platform::BridgeCommand& c) { shellVoice(c); });
  // Ends the process at once, without answering the page.
  router_.add("dok", [this](const platform::BridgeCommand&) { services_.exitProcess(0); });
}

ServiceStatus Core::serviceStatus() const {
  ServiceStatus s;
  s.webServiceHost = services_.settings.getString("webServiceHost", config::kDefaultWebServiceHost);
  s.webServiceConfigured = !s.webServiceHost.empty() && s.webServiceHost != config::kDefaultWebServiceHost;
  s.signInConfigured = platform::linux_impl::OAuthSettings::from(services_.settings).complete();
  s.person = accountSignIn_.flow().currentPerson();
  s.voiceAvailable = relayServer_.hostingActive();
  s.micOn = voice_.engine().micOn();
  s.microphoneOpen = voice_.engine().microphoneOpen();
  s.serverJoined = directJoin_.joined();
  s.joinedServer = directJoin_.joinedServer();
  s.serverState = std::string(directJoin_.joinState());
  s.relayJoined = relayServer_.joined();
  s.hosting = hosting_.inForceStatus();
  return s;
}

void Core::shellVoice(const platform::BridgeCommand& command) {
  const std::string wanted = command.arg(0).value_or("");
  nlohmann::json answer;
  const players::PlayerPtr owner = relay_.players().hostPlayer;
  if (wanted != "on" && wanted != "off") {
    answer["error"] = "say \"on\" or \"off\"";
  } else if (!relay_.sessions().worldActive() || !owner) {
    answer["error"] = "no world is hosted";
  } else if (!relayServer_.hostingActive()) {
    answer["error"] = "voice chat works only while the world is hosted through the relay server";
  } else {
    const std::vector<std::string> words{".v", wanted};
    server::voiceChat(chatRules_.context(), server::CommandCall{owner, words, 1, true, "[VoiceChat]"});
  }
  answer["micOn"] = voice_.engine().micOn();
  answer["microphoneOpen"] = voice_.engine().microphoneOpen();
  services_.script.answerCommand(command.callbackId, platform::jsonText(answer));
}

}  // namespace zarn::app
