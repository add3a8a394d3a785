// The composition root of zarn: a companion that runs beside a game world on the same Linux
// machine and hosts it for players elsewhere. It watches for the world to open, logs a fake
// player of its own into it, relays remote players' datagrams over the local network, the
// peer-to-peer path and the relay server, enforces the host's rules and answers chat commands
// by reading and rewriting the relayed packets, and serves its pages to a browser on 127.0.0.1.
//
// One Core owns the native side of one running process: the command router the pages talk to,
// the start-up in two stages, the activity hooks, the keep-alive player and the subsystems.
// main() builds one on the Linux layers and forwards every platform event (activity, URL opens)
// to it as a direct call; tests build Cores on fakes, two in one process when they need a host
// and a joiner. A script parked before the pages are ready stays in it.
//
// Everything here runs on the main queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/friends.h"
#include "account/push_notifications.h"
#include "account/web_request.h"
#include "app/account_sign_in.h"
#include "app/console_lines.h"
#include "app/notification_center.h"
#include "app/relay_adapters.h"
#include "app/relay_resolver.h"
#include "app/status_report.h"
#include "app/subsystems.h"
#include "app/voice_subsystem.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/bridge.h"
#include "platform/device.h"
#include "platform/dnssd.h"
#include "platform/documents.h"
#include "platform/http_client.h"
#include "platform/interface_addresses.h"
#include "platform/main_queue.h"
#include "platform/port_table.h"
#include "platform/settings.h"
#include "platform/sign_in.h"
#include "platform/socket_sharing.h"
#include "platform/udp.h"
#include "relay/direct_join.h"
#include "relay/hosting_relay.h"
#include "relay/peer_to_peer.h"
#include "relay/player_count_report.h"
#include "relay/relay_server.h"
#include "server/ban_list.h"
#include "server/chat_packets.h"
#include "server/chat_rules.h"
#include "server/give_commands.h"
#include "server/module_init.h"
#include "server/permissions.h"
#include "server/player_data.h"
#include "server/session_events.h"
#include "server/world_rules.h"
#include "util/drop_counts.h"

namespace zarn::app {

// The platform a Core runs on: Linux layers in main(), fakes in tests. All outlive the Core.
struct PlatformServices {
  platform::MainQueue& queue;
  platform::UdpFactory& udp;
  platform::HttpClient& http;
  platform::ScriptSink& script;
  platform::DeviceInfo& device;
  platform::UrlOpener& urlOpener;
  platform::AudioPlayer& keepAlivePlayer;
  platform::Settings& settings;
  platform::Documents& documents;
  // The pages folder (www/); the keep-alive sound is its file "data".
  std::filesystem::path pagesDir;
  // Ends the process ("dok"): main() flushes and exits, tests record.
  std::function<void(int status)> exitProcess;
  // The kernel's UDP table and the interface addresses.
  platform::PortTable& portTable;
  const platform::InterfaceAddresses& interfaces;
  // DNS-SD (platform::UnavailableDnsSd where there is none: advertising and browsing then fail).
  platform::DnsSd& dnsSd;
  // Signs the user in with the identity provider.
  platform::SignInClient& signInClient;
  // The sound card: voice chat and spoken notices (none: a machine without sound).
  platform::AudioDevice* audioDevice = nullptr;
  // Makes the game's world socket share the players' port (none: zarn never touches it).
  platform::SocketSharing* socketSharing = nullptr;
};

// The active entry's start texts, shown once the pages are up when both are non-empty.
struct StartTexts {
  std::optional<std::string> title;
  std::optional<std::string> description;
};

// Setting keys read by the Core, with their defaults.
namespace settings_keys {
inline constexpr std::string_view kPageInitKey = "pageInitKey";
inline constexpr std::string_view kAuthorizationEndpoint = platform::kAuthorizationEndpointKey;
inline constexpr std::string_view kFacebookPageUrl = "facebookPageUrl";
inline constexpr std::string_view kTwitterPageUrl = "twitterPageUrl";
inline constexpr std::string_view kSupportEmail = "supportEmail";
}  // namespace settings_keys
using platform::kDefaultAuthorizationEndpoint;
inline constexpr std::string_view kDefaultFacebookPageUrl = "https://www.facebook.com/zarnpe";
inline constexpr std::string_view kDefaultTwitterPageUrl = "https://twitter.com/zarnpe";
inline constexpr std::string_view kDefaultSupportEmail = "support@zarn.example.net";

// 57 characters of [a-z0-9:;|]; only the pages interpret it.
inline constexpr std::size_t kPageInitKeyLength = 57;
std::string generatePageInitKey();

class Core final : private account::ScriptQueue {
 public:
  // `subsystems` take the places of the Core's own sign-in, audio and relay paths (tests bring
  // recorders), and bring the push source.
  Core(PlatformServices services, server::ModuleObjects& modules, Subsystems subsystems = {});
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  platform::CommandRouter& router() { return router_; }
  NotificationCenter& notifications() { return notifications_; }
  server::ModuleObjects& modules() { return modules_; }
  config::ProtocolState& protocol() { return protocol_; }
  config::HostingConfigs& hosting() { return hosting_; }
  // The one sender of signed web-service requests: it holds the device's web session.
  account::WebRequests& webRequests() { return webRequests_; }
  relay::HostingRelay& relay() { return relay_; }
  relay::Sessions& sessions() { return sessions_; }
  // The joining paths over DNS-SD and the direct join of a listed server.
  relay::PeerToPeer& peerToPeer() { return peerToPeer_; }
  relay::DirectJoin& directJoin() { return directJoin_; }
  // The sign-in flow, the signed-in person and the nickname commands.
  AccountSignIn& accountSignIn() { return accountSignIn_; }
  // The in-game server: its stores, its chat lines and the rules of a player's life in the world.
  server::PermissionStore& permissions() { return permissions_; }
  server::BanList& banList() { return banList_; }
  server::PlayerDataStore& playerData() { return playerData_; }
  server::ChatPackets& chat() { return chat_; }
  server::SessionEvents& sessionEvents() { return sessionEvents_; }
  server::WorldRules& worldRules() { return worldRules_; }
  server::ChatRules& chatRules() { return chatRules_; }
  server::GiveCommands& giveCommands() { return giveCommands_; }
  // The relay-server paths (relay join, hosting through the relay server, its listing).
  relay::RelayServer& relayServer() { return relayServer_; }
  // Voice chat, spoken notices and the voice and friend commands' services.
  VoiceSubsystem& voice() { return voice_; }
  const PlatformServices& services() const { return services_; }

  // A page command from the bridge; a command no subsystem owns is not answered.
  void handleCommand(const platform::BridgeCommand& command);

  // First start-up stage, once, before the pages can send anything.
  void initializeNativeCore();
  // Second start-up stage: the "backwardInit" page command.
  void backwardInit(const platform::BridgeCommand& command);
  // One pass of the port watch (every 1.0 s from the first backwardInit on).
  void portCheck();
  // The console's word on what the relay dropped since it last told, at debug level (every
  // minute from the first backwardInit on).
  void reportDrops();

  // Activity: the platform's foreground and background events; only a change of state is an event.
  // On Linux the only one is going to the background at the first backwardInit (the pages' focus
  // is none: the game runs beside them).
  void setActive(bool active);
  void applicationWentBackground();
  void applicationBecameActive();
  bool appActive() const { return appActive_; }

  // The keep-alive player's interruption: restart it 3.0 s after the latest interruption began.
  void audioPlayerBeginInterruption();
  void audioReset();

  // Asks the desktop to open a URL through the application's filter; true when it was opened.
  bool openURL(const std::string& url);
  // A URL opened from outside the application: no URL answers false; otherwise the sign-in
  // client's redirect handler decides.
  bool applicationOpenURL(const std::optional<std::string>& url);

  // The page-facing script state: once the pages are ready, script runs at once; before that one
  // script can wait in pendingScript.
  bool webUIReady() const { return webUIReady_; }
  const std::optional<std::string>& pendingScript() const { return pendingScript_; }
  void setPendingScript(std::optional<std::string> script) { pendingScript_ = std::move(script); }
  // Runs a script in the page once the pages are ready; before that it replaces the parked one.
  void queueOrRunJS(std::string script) override;
  // Push payloads and the push token.
  account::PushNotifications& pushNotifications() { return pushNotifications_; }

  // The device model name for the pages and the listing.
  std::string platformString() const;
  // The application's short version string.
  static std::string_view appVersion();

 private:
  void registerPageCommands();
  // What the pages show of the services, the account, voice and joining (for "shellStatus").
  ServiceStatus serviceStatus() const;
  void shellVoice(const platform::BridgeCommand& command);
  void wireServer();
  void wireWorldAndChat();
  void wireRelayServer();
  void wireVoice();
  void wireAccount();
  void showStartAlert();
  // The sign-in and audio the start-up runs: a test's own, or the Core's.
  SignIn& startupSignIn() { return subsystems_.signIn ? *subsystems_.signIn : accountSignIn_; }
  Audio& startupAudio() { return subsystems_.audio ? *subsystems_.audio : voice_; }
  // The relay's paths: a test's own, or the Core's.
  relay::RelayPaths relayPaths();

  // The rules and commands work on the running session's world values (and the admission follows
  // its owner's player limit) while it runs.
  // Listens to the sessions while it lives.
  class SessionValuesLending final : public relay::SessionListener {
   public:
    SessionValuesLending(relay::Sessions& sessions, server::SessionEvents& events,
                         players::RecordAdmission& admission, server::GiveCommands& give)
        : sessions_(sessions), events_(events), admission_(admission), give_(give) {
      sessions_.addListener(*this);
    }
    ~SessionValuesLending() override { sessions_.removeListener(*this); }
    SessionValuesLending(const SessionValuesLending&) = delete;
    SessionValuesLending& operator=(const SessionValuesLending&) = delete;
    void sessionStarted() override;
    void sessionEnded() override;

   private:
    relay::Sessions& sessions_;
    server::SessionEvents& events_;
    players::RecordAdmission& admission_;
    server::GiveCommands& give_;
  };

  // The members are made in the order data flows and go in the reverse order: whatever holds a
  // reference is made after, and goes before, what it refers to. Where two drive each other (the
  // relay server and the voice engine, the relay server and the hosted session's facts) the later
  // one joins them while it lives. Two references point forward and are used only once the Core
  // is up: the sign-in's to the push handling, and the registry's to the player-count report.
  PlatformServices services_;
  server::ModuleObjects& modules_;
  platform::SilentAudioDevice silentAudio_;
  Subsystems subsystems_;
  platform::CommandRouter router_;
  NotificationCenter notifications_;
  // The key of the stored files, kept in the data folder beside them.
  const std::string storedDataKey_;

  // The subsystems, in the order they are made.
  config::ProtocolState protocol_;
  config::HostingConfigs hosting_;
  account::WebRequests webRequests_;
  // Made before the relay's sessions, which read the signed-in person from it.
  AccountSignIn accountSignIn_;
  // The relay: the registry and the sessions, the paths made with them (the relay-server path,
  // the joining paths over DNS-SD and to a listed server, voice), then the relay given the paths.
  players::PlayerRegistry players_;
  relay::Sessions sessions_;
  // What the relay-server path reads of the web service, and its name look-ups.
  CoreListingRequests listingRequests_;
  SystemRelayResolver relayResolver_;
  relay::RelayServer relayServer_;
  relay::PeerToPeer peerToPeer_;
  relay::DirectJoin directJoin_;
  VoiceSubsystem voice_;
  RelayServerVoice relayVoice_{relayServer_, voice_.engine()};
  relay::HostingRelay relay_;
  // What the rules ask of the running session, the relay server and voice.
  CoreSessionControl sessionControl_{sessions_, relayServer_, peerToPeer_, voice_};
  server::PermissionStore permissions_;
  server::BanList banList_;
  server::PlayerDataStore playerData_;
  server::ChatPackets chat_;
  server::SessionEvents sessionEvents_;
  server::WorldRules worldRules_;
  server::CommandStores commandStores_;
  server::ChatRules chatRules_;
  server::GiveCommands giveCommands_;
  SessionValuesLending sessionValuesLending_{sessions_, sessionEvents_, relay_.admission(), giveCommands_};
  // What the relay-server path reads of the hosted session; it joins the path while it lives.
  CoreHostFacts hostFacts_;
  // "noPlayers" while hosting through the relay server, for the registry's count of players.
  relay::WebPlayerCountReport playerCountReport_;
  ConsoleLines consoleLines_{sessions_, hosting_.switches(), services_.interfaces, services_.portTable,
                             services_.queue};
  account::FriendsCommands friends_;
  account::PushNotifications pushNotifications_;

  bool appActive_ = true;
  bool webUIReady_ = false;
  bool nativeCoreInitialized_ = false;
  bool backwardInitDone_ = false;
  std::optional<std::string> pendingScript_;

  platform::TimerHandle audioResetTimer_;
  platform::TimerHandle portCheckTimer_;
  util::DropReport dropReport_;
  platform::TimerHandle dropReportTimer_;
  platform::TimerHandle silentSignInTimer_;
  NotificationCenter::Registration authUrlObserver_;
};

}  // namespace zarn::app
