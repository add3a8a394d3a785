// Hosting sessions and the port watch.
//
// A session runs while the local game serves a world on its port and the application is in the
// background. Once a second the port watch reads the kernel's UDP table: it starts a session when
// the world's socket shows up, ends it when the socket has gone, keeps the game's client port up
// to date for the joining paths and sends their keep-alive pings.
//
// Sessions lives for the whole process (owned by the composition root). Everything that lives for
// one session belongs to a Session object that worldStart makes and worldEnd ends: the WiFi
// listening socket, the fake player's socket and login state, the player records (with their own
// sockets), the split packets waiting for their rest and the world's values. The objects that
// outlive a session (the registry, the frame processor, the rules) see the running session's
// records, store and values because it lends them while it runs: the registry is lent its records
// here, the others on the one started / ended notification (SessionListener). When a session ends
// its sockets close and its records leave at once; the object itself goes once the event that ended
// it has run, since a packet rule may end the session in the middle of a frame.
//
// Every socket the relay makes is read by its own handler (DatagramHandler) and reports its failures
// to the one DatagramSink (the dispatcher).
//
// Main queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "codec/frame_codec.h"
#include "codec/split_store.h"
#include "config/protocol.h"
#include "platform/interface_addresses.h"
#include "platform/main_queue.h"
#include "platform/port_table.h"
#include "platform/settings.h"
#include "platform/socket_sharing.h"
#include "platform/udp.h"
#include "players/registry.h"
#include "relay/datagram_sink.h"
#include "relay/fake_player_login.h"
#include "relay/paths.h"
#include "relay/players_port.h"
#include "server/session_events.h"
#include "util/bytes.h"
#include "util/drop_counts.h"

namespace zarn::relay {

// Where the game is and where remote players reach us. Tests and a second instance on one machine
// move these; the defaults are the game's own.
struct RelaySettings {
  std::string gameHost = "127.0.0.1";
  std::uint16_t gamePort = 19132;
  // The WiFi address is the first IPv4 address of a non-loopback interface whose name contains
  // this text (empty: any interface), unless wifiAddress names it outright.
  std::string wifiInterface;
  std::optional<std::string> wifiAddress;
  std::uint16_t wifiPort = 19132;
  // The bounds of each session's split store.
  codec::CodecOptions codec;

  // Keys "gameHost", "gamePort", "wifiInterface", "wifiAddress", "wifiPort" and the codec's; a port
  // outside 1..65535 keeps its default.
  static RelaySettings fromSettings(const platform::Settings& settings);
};

// Why a session ended. The console and the page say it, with the players the end dropped.
enum class SessionEndReason {
  worldClosed,            // the world's socket left the kernel's table
  joinedServerByAddress,  // a direct join (a listed server or an address) began: the game plays there
  joinedThroughRelay,     // a join through the relay server began: the game plays there
  noGameAnswers,          // the game's port refused the fake player's datagrams
  gameStoppedAnswering,   // the fake player's login ran out of time
  gameDroppedFakePlayer,  // the game sent the fake player a disconnection
  listingRefused,         // the web service no longer lists this world
  applicationActive,      // the application came to the front (where the platform suspends the game)
};
std::string_view sessionEndText(SessionEndReason reason);
// The game plays elsewhere: hosting comes back when the join is left, not when a world opens.
bool endedByJoin(SessionEndReason reason);

// A datagram from the game in words, by its first byte: "an unconnected pong", "a data frame", ...
std::string describeGameDatagram(std::span<const std::uint8_t> datagram);

struct SessionEnd {
  SessionEndReason reason;
  std::vector<std::string> players;  // the named players who were in, in name order
};

// The state of one hosting session. Destroying it closes its sockets.
class Session {
 public:
  Session(RandomSource& random, const codec::CodecOptions& codec);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends one datagram into the game on the fake player's socket, numbering data frames.
  void sendAsFakePlayer(util::Bytes datagram);
  // Closes and lets go of the WiFi and fake-player sockets.
  void closeSockets();

  players::RecordTable records;      // lent to the registry while the session runs
  codec::SplitStore splitFragments;  // lent to the frame processor
  server::SessionValues values;      // lent to the rules and commands

  platform::UdpSocketPtr wifiSocket;  // listens for WiFi players; none without an address
  std::error_code wifiBindError;      // why there is no wifiSocket although an address was found
  // The game's world socket where it listened on every address at the players' port, and whether
  // it was made shareable for wifiSocket; none where it was not in the way.
  std::optional<WorldBeside> worldBeside;
  // Listen on the broadcast addresses for the game's search for local worlds; what they hear is
  // taken as heard by wifiSocket, which answers. Empty without a wifiSocket.
  std::vector<platform::UdpSocketPtr> discoverySockets;
  std::string discoveryBindProblem;         // "255.255.255.255: Address already in use", when one failed
  platform::UdpSocketPtr fakePlayerSocket;  // connected to the game; the owner's serverSocket too
  FakePlayerLogin login;                    // step index, logged-in flag, receive time-out
  std::uint32_t fakePlayerSequence = 0;     // number of the fake player's last data frame
  std::uint32_t handshakeAckSequence = 0;   // the frame number a login step "ACK" waits for
  std::string worldName;                    // as the game's last pong to the fake player named it
  // What the game last sent the fake player, in words ("an open connection reply (1)"), and when:
  // said when the login does not get into the world.
  std::string lastGameAnswer;
  platform::TimePoint lastGameAnswerAt{};
};

// Told when a hosting session starts and when it ends. sessionStarted comes once the new session's
// sockets and records are in place and before its first datagram: a listener that works on the
// session's state borrows it here (Sessions::session()); sessionEnded comes once the session's
// sockets are closed and its records gone, and the borrowed state is given back there. A session
// that a new one replaces without an end (a login that timed out mid-way) is not told as ended:
// the next sessionStarted lends the new session's state in its place.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void sessionStarted() = 0;
  virtual void sessionEnded() = 0;
};

class Sessions {
 public:
  struct Platform {
    platform::MainQueue& queue;
    platform::UdpFactory& udp;
    platform::PortTable& portTable;
    const platform::InterfaceAddresses& interfaces;
    // Makes the game's world socket shareable where it holds the players' port (none: never).
    platform::SocketSharing* sharing = nullptr;
  };

  // `steps` is the active protocol entry's login script; it is read at each session start.
  // `signIn` names the owner of each session (the sign-in is made before the relay).
  Sessions(Platform platform, players::PlayerRegistry& players,
           const std::vector<config::HandshakeStep>& steps, RelaySettings settings,
           const SignedInPerson& signIn);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  const SignedInPerson& signIn() const { return signIn_; }
  // The paths are made with the sessions, and the dispatcher with the paths: it lends them here for
  // its lifetime, for the session end and the port watch to tell (none: nobody to tell).
  void lendPaths(const RelayPaths* paths) { paths_ = paths; }
  // Listeners are told in the order they were added; each outlives the Sessions.
  void addListener(SessionListener& listener) { listeners_.push_back(&listener); }
  // A listener that goes before the Sessions takes itself off.
  void removeListener(SessionListener& listener) { std::erase(listeners_, &listener); }
  void setDatagramSink(DatagramSink* sink) { sink_ = sink ? sink : &nullSink_; }
  // The dispatcher: the paths hand their listening sockets' remote players on to it.
  DatagramSink& datagramSink() { return *sink_; }
  // Draws the random numbers of pings and of the sessions started from now on; none: the sessions'
  // own generator. Tests plug in numbers they know; the source outlives the Sessions.
  void setRandom(RandomSource* random) { random_ = random ? random : &ownRandom_; }

  // One pass of the port watch (the target of the 1.0 s repeating timer).
  void portCheck();
  void worldStart();
  // Ends the running session (if any) for `reason`; lastEnd() then tells the reason and the players.
  void worldEnd(SessionEndReason reason);
  const std::optional<SessionEnd>& lastEnd() const { return lastEnd_; }
  // Finds the WiFi address and keeps it in wifiAddress(); false (address unchanged) when none.
  bool getWiFiAddress();
  // Unconnected ping with identifier 1 or 2 and a fresh random time field (25 bytes).
  util::Bytes constructPing(std::uint8_t identifier);

  // A socket of a path made with the sessions (relay server, peer-to-peer, direct join): what it hears comes
  // as one batch per wake-up to `handler`, its failures go to the datagram sink. Its receive, once queued,
  // stays queued (it ends only with a receive error or close).
  platform::UdpSocketPtr createSocket(DatagramHandler& handler);
  // A player's own socket towards the game, bound to its record: what it hears goes to the sink's
  // playerBatch with that record while the record lives.
  platform::UdpSocketPtr createPlayerSocket(const players::PlayerPtr& record);

  Session* session() { return session_.get(); }
  // Counts the sessions started: an answer that arrives later tells by it whether its session is
  // still the running one.
  std::uint64_t sessionSerial() const { return sessionSerial_; }
  bool worldActive() const { return worldActive_; }
  // The login's mid-way time-out stops the session without closing anything.
  void setWorldActive(bool active) { worldActive_ = active; }
  bool appActive() const { return appActive_; }
  void setAppActive(bool active) { appActive_ = active; }
  std::uint16_t gamePort() const { return gamePort_; }
  // The game's port, known for certain (as if the game had shown it): the answers go there alone.
  void setGamePort(std::uint16_t port) {
    gamePort_ = port;
    gamePortHeard_ = port != 0;
  }
  const std::vector<std::uint16_t>& knownGamePorts() const { return knownGamePorts_; }
  // The game's port as the game itself showed it, by a datagram to a joining path's local socket
  // (none: the port watch's reading alone).
  bool gamePortHeard() const { return gamePortHeard_; }
  // The last pass's sockets that can be the game's client, newest first.
  const std::vector<std::uint16_t>& gameCandidates() const { return gameCandidates_; }

  // The world's socket is there, but its game ended the last session (fell silent, dropped or
  // refused the fake player) or a reading lost it, and it has not answered since: no session
  // starts on it until it answers (the port watch pings it once a pass meanwhile).
  bool gameSilent() const { return silentWorld_ != 0 && worldSeen_ && worldSocket_ == silentWorld_; }
  // The inode of the world's socket as the last pass that found it saw it (0: none yet).
  std::uint64_t worldSocket() const { return worldSocket_; }
  // Another user's socket on the world's port where no world of the user's is there
  // (anotherUsersWorld), as the last pass that looked found it, with the program that holds it
  // where it can be seen: zarn hosts nothing there, and whoever reaches that socket meets that
  // program past the host's rules.
  struct OthersWorld {
    platform::UdpTableEntry socket;
    std::optional<std::string> holder;
  };
  const std::optional<OthersWorld>& anotherUsersWorldSeen() const { return anotherUsersWorld_; }
  // The last pass found the world's socket.
  bool worldSeen() const { return worldSeen_; }

  // The joining paths' one rule for the local game's datagrams: one on a join's local socket is the
  // game's when it comes from the game host (127.0.0.1) and from the port of a counted socket
  // (countedPorts: unconnected, this user's, none of ours; the last pass's, or a fresh reading's
  // for a socket opened since; or the world's, which the game talks from while it has one open), so
  // that another user's process, or a socket of ours, never speaks for the game. The game's port is
  // then known for certain: gamePort becomes it, and the answers of every join go there alone.
  // False (and counted as dropped) for anything else.
  bool takeGameDatagram(const platform::ReceivedDatagram& datagram);
  // A joining path's answer to the game, sent on `local` (the join's local socket). Until the game
  // has shown its port (gamePortHeard), the table may hold several sockets that can be its client
  // (another program of the user's opens one the same way): an unconnected pong, which shows the
  // game the world, goes to each of them, the kMaxGameCandidates newest (gameCandidates), and the
  // game takes the one meant for it; anything else has nowhere to go yet (counted as dropped).
  void sendToGame(platform::UdpSocket& local, util::ByteView datagram);
  static constexpr std::size_t kMaxGameCandidates = 16;
  // Peer-to-peer browsing starts over: no game port known.
  void resetGamePorts();
  const std::string& wifiAddress() const { return wifiAddress_; }
  const RelaySettings& settings() const { return settings_; }
  // This machine's addresses (a punch probe never goes to one).
  const platform::InterfaceAddresses& interfaces() const { return platform_.interfaces; }
  // What every path of the relay drops, by reason, for the status page and the console.
  util::DropCounts& drops() { return drops_; }
  const util::DropCounts& drops() const { return drops_; }

 private:
  std::uint32_t random();
  // Whether `port` is a counted socket's: in the last pass, or in a fresh reading of the table.
  bool countedNow(std::uint16_t port);
  static constexpr platform::Duration kFreshReadInterval = std::chrono::milliseconds(200);
  // Tells the host once (until it goes) that another user's socket holds the world port, where no
  // socket of the game's user is the world.
  void tellAnotherUsersWorld(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                             std::span<const std::uint64_t> own, std::optional<std::uint32_t> ownUid);
  // Tells once that another user's socket spoke to a join as the game would, where no socket of
  // the game's user has (refusedGamePort_: the last such port since the previous pass).
  void tellAnotherUsersAnswer(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                              std::optional<std::uint32_t> ownUid);
  // Pings the silent world's socket from a socket of its own; a pong lets the next pass start a
  // session there.
  void pingSilentWorld();
  // The joining paths' keep-alive pings of one pass.
  void pingJoiningPaths(bool pmJoined);
  platform::UdpCallbacks errorCallbacks();
  // Binds the WiFi socket of `session` at the players' port, beside the game's world socket where
  // that one listens on every address at the same port.
  std::error_code bindPlayersPort(Session& session);
  // The sockets on the broadcast addresses beside the WiFi socket of `session`.
  void openDiscoverySockets(Session& session);
  // Closes every player record's own socket towards the game.
  void closePlayerSockets();
  // Closes the running session's sockets and takes its records out of the registry; the object
  // goes once the current event has run.
  void retireSession();

  Platform platform_;
  players::PlayerRegistry& players_;
  const std::vector<config::HandshakeStep>& steps_;
  RelaySettings settings_;
  const SignedInPerson& signIn_;
  const RelayPaths* paths_ = nullptr;
  std::vector<SessionListener*> listeners_;
  NullDatagramSink nullSink_;
  DatagramSink* sink_ = &nullSink_;
  SystemRandom ownRandom_;
  RandomSource* random_ = &ownRandom_;

  std::unique_ptr<Session> session_;
  std::optional<SessionEnd> lastEnd_;
  std::uint64_t sessionSerial_ = 0;
  bool worldActive_ = false;
  bool appActive_ = true;
  std::uint16_t gamePort_ = 0;
  bool gamePortHeard_ = false;
  bool worldSeen_ = false;                        // the last pass saw the world's socket
  std::optional<OthersWorld> anotherUsersWorld_;  // told once, until it goes
  std::uint16_t refusedGamePort_ = 0;
  bool anotherUsersAnswerTold_ = false;
  std::uint64_t worldSocket_ = 0;  // its inode, as last seen
  std::uint64_t silentWorld_ = 0;  // the socket no session starts on until its game answers
  bool worldAnswered_ = false;     // the game answered on it since the last pass
  platform::UdpSocketPtr worldPingSocket_;
  std::vector<std::uint16_t> gameCandidates_;
  std::optional<platform::TimePoint> lastFreshRead_;
  std::vector<std::uint16_t> knownGamePorts_;
  std::string wifiAddress_;
  util::DropCounts drops_;
};

}  // namespace zarn::relay
