// The relay-server paths: the one relay socket (towards the relay server and punched peers), the
// relay join with its hole punching and the joiner's data path, and hosting through the relay
// server with its listing on the web service.
//
// Joining: "joinSRV" opens the relay socket and the local socket that the local game talks to as to
// a LAN server, punches a hole (HolePunch) and falls back to the relayed path; game datagrams then
// go both ways, relayed or direct. "closeSRV" ends it.
// Hosting: once the fake player is in, hostInternet lists the world ("insertServer"); the answer
// names the relay server, which the host registers with and keeps alive every 10 s (srvRefresh),
// while the listing is kept alive every 30 s (hostingHTMLRefresh). deleteHostingServer ends it.
//
// Both sockets are made with their readers here (Sessions::createSocket). For each datagram on the
// relay socket this class checks who sent it and handles punching, voice control and a host's
// player information itself; game data goes on to the dispatcher's remote-player path while
// hosting (Sessions::datagramSink) or to the joiner's data path. Nothing here logs: messages are
// signed with the digest salt and carry web sessions. What it drops it counts (Sessions::drops).
//
// Who speaks for whom. The direct form carries no digest, so only the path a message came by
// tells who sent it:
//   host:   game data (10) only from the relay server's address and port; direct game data (13)
//           only from an address this host probed for that sender id after the relay server
//           forwarded the sender's punch request, or that already has the punched player's record;
//           player information (14) by either test, naming in the direct form only the record of
//           the peer that sent it; punch requests (11) only through the relay server, and the
//           probe they ask for goes only to an address a joiner can have (mayProbe). Answers go to
//           the record of the player's own connection, never to whichever record has the id.
//   joiner: the joined host only, through the relay server or from the address of the first
//           probe that came while this join was punching (not after it gave up). Its player
//           information goes the way its game data goes (so the host files it under the same
//           connection); the web session in it only through the relay server, never over a hole.
//
// Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/web_request.h"
#include "platform/bridge.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "platform/udp.h"
#include "players/registry.h"
#include "relay/hole_punch.h"
#include "relay/paths.h"
#include "relay/relay_message.h"
#include "relay/server_listing.h"
#include "relay/session.h"

namespace zarn::relay {

// The web service's signed requests (the listing and its upkeep).
class ListingRequests {
 public:
  virtual ~ListingRequests() = default;
  // The handler (optional) runs later on the main queue.
  virtual void sendServerRequest(std::string_view action, const account::Parameters& parameters,
                                 account::CompletionHandler handler) = 0;
};

// What the listing and its upkeep read from the hosted session.
class RelayHostFacts {
 public:
  virtual ~RelayHostFacts() = default;
  // Everything but playerId, alias and onWifi, which the relay fills in.
  virtual ListingInputs listingInputs() const = 0;
  virtual std::string peVersion() const = 0;
  virtual bool peVersionChanged() const = 0;
  virtual void clearPeVersionChanged() = 0;
};

// A relay-server message whose payload goes on to the remote-player path or the joiner's data path.
// The sender id and the payload are views of the received datagram, valid while it is handled.
struct RelayPayload {
  std::uint8_t type = 0;  // 10, 13 or 14
  std::string_view senderId;
  util::ByteView payload;
};

// The voice engine, as far as relay messages drive it.
class RelayVoice {
 public:
  virtual ~RelayVoice() = default;
  virtual void vc_start(bool withMicrophone) = 0;
  virtual void vc_stop() = 0;
  virtual bool micOn() const = 0;
  // A voice frame (type 15) from `message.senderId`, which arrived from host:port (a host takes it
  // only from the address its sender's connection uses).
  virtual void voiceFrame(const RelayMessageView& message, const std::string& host, std::uint16_t port) = 0;
};

// Turns the relay server's host name into a dotted IPv4 address; `done` runs on the main queue
// (none when the name does not resolve).
class RelayResolver {
 public:
  virtual ~RelayResolver() = default;
  virtual void resolve(const std::string& host, std::function<void(std::optional<std::string>)> done) = 0;
};

struct RelayServerSettings {
  std::string webServiceHost;   // the relay host is "<relay name>.<this>" (a ":port" left off)
  std::string relayDigestSalt;  // secret
  // Pins the relay server's address, whatever its name ("relayAddress"; tests use a loopback one).
  std::optional<std::string> relayAddress;
  std::string localGameHost = "127.0.0.1";

  static RelayServerSettings fromSettings(const platform::Settings& settings);
};

// What the relay server asks of the world outside; each may be none (no listing, no look-up of the
// relay server's name) and outlives the relay server.
struct RelayServerServices {
  ListingRequests* listingRequests = nullptr;
  RelayResolver* resolver = nullptr;
};

// The signed-in person (the device's relay id, the nickname and web session the joiner reports)
// comes from the sessions (Sessions::signIn).
class RelayServer final : public RelayServerPath {
 public:
  struct Platform {
    platform::MainQueue& queue;
    platform::UdpFactory& udp;
    platform::ScriptSink& script;
  };

  static constexpr platform::Duration kSrvRefreshInterval = std::chrono::seconds(10);
  static constexpr platform::Duration kHostingRefreshInterval = std::chrono::seconds(30);
  // How long this machine's addresses, as the punch rules read them, are taken as they were.
  static constexpr platform::Duration kPunchRulesLifetime = std::chrono::seconds(1);
  // Datagrams that wait for the relay server's name to resolve.
  static constexpr std::size_t kMaxWaitingSends = 64;

  // The sockets are made by `sessions`, so that they report to the dispatcher.
  RelayServer(Platform platform, Sessions& sessions, players::PlayerRegistry& players,
              RelayServerSettings settings, RelayServerServices services = {});
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The hosted session's facts and the voice engine are made after the relay server, from objects
  // that act through it, and plug themselves in for their lifetime (none: no host facts; voice
  // frames are dropped and the microphone stays off).
  void setHostFacts(RelayHostFacts* facts) { facts_ = facts; }
  void setVoice(RelayVoice* voice) { voice_ = voice; }

  // "joinSRV" and "closeSRV".
  void registerCommands(platform::CommandRouter& router);
  void joinSRV(std::string_view ticket);
  void closeSRV();
  void holePunchTest();

  // Builds one relay message and sends it on the relay socket: direct to the joined host once a
  // hole is punched, relayed through the server to a target, or as a control message to the server
  // (no target). Nothing is sent without a relay socket or while nobody is signed in (no own id).
  void sendtoSRV(const std::optional<std::string_view>& target, util::ByteView data, std::uint8_t type);

  // Hosting publication.
  void hostInternet() override;
  void hostingHTMLRefresh();
  void srvRefresh();
  void deleteHostingServer() override;

  // The socket towards the relay server and punched peers, and the one the local game talks to
  // while joining (none while closed).
  platform::UdpSocketPtr relaySocket() const { return srvSocket_; }
  platform::UdpSocketPtr relayLocalSocket() const { return srvLocalSocket_; }

  // RelayServerPath: game data to a relay player, and the port watch's once-a-second pings to the
  // joined host (with the player information).
  bool hostingActive() const override { return srvHostingActive_; }
  // A host's message to one relay player's connection: direct to the record's own address when
  // the player came over a punched hole, else relayed to its id. Records of other paths get none.
  void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) override;
  bool joined() const override { return srvJoined_; }
  bool holePunchDone() const override { return holePunchDone_; }
  void pingJoinedHost() override;

  bool srvDirect() const { return srvDirect_; }
  bool srvConnectedShown() const { return srvConnectedShown_; }
  const std::string& srvDirectHost() const { return srvDirectHost_; }
  std::uint16_t srvDirectPort() const { return srvDirectPort_; }
  const std::string& srvHostName() const { return srvHostName_; }
  std::uint16_t srvPort() const { return srvPort_; }
  const std::string& joinedHostPID() const { return joinedHostPID_; }
  std::int32_t holePunchCount() const { return holePunch_.holePunchCount(); }
  bool keepAliveRunning() const { return static_cast<bool>(srvRefreshTimer_); }
  bool listingUpkeepRunning() const { return static_cast<bool>(hostingRefreshTimer_); }
  bool punchingRunning() const { return static_cast<bool>(holePunchTimer_); }

 private:
  // The signed-in person with a usable relay id, or none.
  std::optional<players::OwnerIdentity> person() const;
  // Neither joined nor hosting: every flag of a join and of relay hosting cleared.
  void clearRelayState();
  void openRelaySocket();
  void setRelayServer(const RelayEndpoint& endpoint);
  void sendToRelay(util::ByteView datagram);
  // The relayed form to `target`, whatever path the joined host is reached on.
  void sendThroughRelay(std::string_view target, util::ByteView data, std::uint8_t type,
                        const players::OwnerIdentity& own);
  bool fromRelayServer(const std::string& host, std::uint16_t port) const;
  // Whether a message from host:port may speak for its sender; counts what it turns away.
  bool hostMayTake(const RelayMessageView& message, bool relayed, const std::string& host,
                   std::uint16_t port);
  bool joinerMayTake(const RelayMessageView& message, bool relayed, const std::string& host,
                     std::uint16_t port);
  void takeProbe(const std::string& host, std::uint16_t port, bool relayed);
  void answerPunchRequest(std::string_view senderId, util::ByteView payload);
  const PunchTargetRules& punchRules();
  // "nickname,session" from a relay player: through the relay server for every record of its id,
  // in the direct form (`direct`: its address) for that peer's record alone; false when none.
  bool playerInfo(std::string_view senderId, util::ByteView payload,
                  const std::optional<platform::PeerAddress>& direct);
  // A peer at host:port that may speak for `senderId` in the direct form: the address this host
  // probed for the id, or the one of the id's record that arrived over a punched hole.
  bool punchedPeer(std::string_view senderId, const std::string& host, std::uint16_t port);
  // One datagram on the relay socket: the active hosting configuration's switch, the sender's
  // trust and the message's own handling, then the payload to the remote-player path while hosting
  // and to the joiner's data path while joining.
  void relayDatagram(platform::UdpSocket& socket, const platform::ReceivedDatagram& datagram);
  // One datagram from the local game on the joiner's local socket.
  void localDatagram(platform::UdpSocket& socket, const platform::ReceivedDatagram& datagram);
  // A datagram on the relay socket from host:port: the payload of types 10, 13 and 14 goes on, and
  // none comes back when the message was handled here or dropped.
  std::optional<RelayPayload> message(platform::UdpSocket& socket, util::ByteView data,
                                      const std::string& host, std::uint16_t port);
  // The joiner's data path: the game's datagrams (local socket) to the host, the host's (relay
  // socket) to the game.
  void joinerDatagram(platform::UdpSocket& socket, util::ByteView data);
  void drop(util::DropReason reason) { sessions_.drops().add(reason); }
  void insertServerReplyHandler(const account::WebAnswer& answer, std::uint64_t sessionSerial);
  void setUpRelayHosting(const RelayEndpoint& endpoint);
  void sendDeleteServer();

  Platform platform_;
  Sessions& sessions_;
  players::PlayerRegistry& players_;
  RelayServerSettings settings_;

  ListingRequests* requests_ = nullptr;
  RelayResolver* resolver_ = nullptr;
  RelayHostFacts* facts_ = nullptr;
  RelayVoice* voice_ = nullptr;

  EachDatagram<RelayServer, &RelayServer::relayDatagram> relayReader_{*this};
  EachDatagram<RelayServer, &RelayServer::localDatagram> localReader_{*this};
  platform::UdpSocketPtr srvSocket_;
  platform::UdpSocketPtr srvLocalSocket_;
  std::string srvHostName_;
  std::uint16_t srvPort_ = 0;
  // The relay server's address once known, and the sends that wait for it.
  std::optional<std::string> relayAddress_;
  std::uint64_t resolution_ = 0;
  std::vector<util::Bytes> waiting_;
  util::Bytes outgoing_;  // the message being sent

  std::string joinedHostPID_;
  bool srvJoined_ = false;
  HolePunch holePunch_;
  platform::TimerHandle holePunchTimer_;
  // The console's word on a relay join whose host stays silent, and the relay it goes through.
  static constexpr platform::Duration kJoinSilence = std::chrono::seconds(10);
  platform::TimerHandle joinSilenceTimer_;
  std::string joinedRelay_;
  bool holePunchDone_ = false;
  // A punch request has gone out in this join: only then can a probe of the host have reached us.
  bool punchRequested_ = false;
  bool srvDirect_ = false;
  std::string srvDirectHost_;
  std::uint16_t srvDirectPort_ = 0;
  bool srvConnectedShown_ = false;
  bool srvHostingActive_ = false;
  // Hosting: the peers probed for a sender id, who may then speak for it in the direct form.
  ProbedPeers probed_;
  // Hosting: how many probes punch requests may still draw, per target address and joiner id.
  ProbeBudget probeBudget_;
  // This machine's addresses for the punch rules, read at most once per kPunchRulesLifetime: a flood
  // of punch requests costs no more reads of the interfaces than that.
  PunchTargetRules punchRules_;
  std::optional<platform::TimePoint> punchRulesRead_;
  platform::TimerHandle srvRefreshTimer_;
  platform::TimerHandle hostingRefreshTimer_;

  std::shared_ptr<RelayServer*> alive_ = std::make_shared<RelayServer*>(this);
};

}  // namespace zarn::relay
