// The one entry for every datagram the relay's sockets receive, and for their failures.
//
// The sockets of the hosted session carry their path from the moment they are made, so nothing
// is looked up per datagram to tell them apart:
//   remote player -> game   on the WiFi listener, a batch per wake-up: each sender's record is
//                           found by its fixed-size key (made, with its own socket towards the
//                           game, on its first datagram);
//   game -> remote player   on the player's own socket towards the game, bound to its record;
//   game -> fake player     on the fake player's socket: every data frame is acknowledged and the
//                           reply is matched against the awaited login step (FakePlayerLogin).
// The paths read their own sockets (peer-to-peer host and pairs, relay server and its local
// socket, direct join); the peer-to-peer and relay-server listeners hand what they hear for the
// hosted session's remote players on to the remote-player path here (switchedOn, then
// remotePlayerDatagram); relay-server players are found by the relay id in the message and the
// sender's numeric address. Data frames pass through the frame processor on the way; everything
// else is forwarded as it came.
//
// A new source gets a record only for a datagram that starts a connection (0x05) or asks for a pong
// (0x01, 0x02), or for a request 2 (0x07) that answers the reply 1 its connection was sent, and
// only within the admission's bounds (RecordAdmission); every drop is counted by its reason
// (Sessions::drops()). A record that gives way to the admission while the game holds a connection
// for it (its connection request accepted) is closed at the game in its player's name: a
// disconnection notification (0x15) in a data frame on its socket, as the player's client would
// close it, so that the game frees the connection at once. A player who has not started its
// connection (0x05) is removed 10 s after its last datagram, and one who has, 30 s after; whatever
// it sends, a record towards which the game has sent nothing for 20 s is removed too. The deadlines
// are kept in the records, and one timer runs to the earliest. Every record that leaves by one of
// these rules, or by the admission's, is told on the console with its rule. While the check of a
// player's leave runs, a connection start from his address and port waits for its verdict.
//
// Main queue only: the socket facility calls back there, failure handling is posted there and the
// removal timer fires there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/frame_codec.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/main_queue.h"
#include "platform/udp.h"
#include "players/record_admission.h"
#include "players/registry.h"
#include "relay/datagram_sink.h"
#include "relay/fake_player_login.h"
#include "relay/injection.h"
#include "relay/paths.h"
#include "relay/relay_message.h"
#include "relay/session.h"
#include "util/once_per_key.h"

namespace zarn::relay {

inline constexpr platform::Duration kRemovalDelay = std::chrono::seconds(10);
// Silence after which a record whose connection started leaves: longer than the game's own
// time-out for a client, so the game has let it go already.
inline constexpr platform::Duration kIdleRemovalDelay = std::chrono::seconds(30);
// The game's silence after which a record leaves, whatever its own side sends. A RakNet peer
// acknowledges every datagram at once and pings each connected system every 5 s, and gives up a
// system it has not heard from for 10 s; a pong answers every ping and a reply every
// open-connection request. So 20 s without one datagram from the game means it holds no
// connection for the record any more, with room for a game that is slow for a while (the fake
// player allows the game as long while its players sleep).
inline constexpr platform::Duration kGameQuietRemovalDelay = std::chrono::seconds(20);
inline constexpr platform::Duration kClientSendTimeout = std::chrono::seconds(1);

// What the dispatcher needs of the protocol configuration: the fake player's login falls back to
// the next entry, and reads the active entry's pong texts. Implemented over config::ProtocolState
// by the HostingRelay.
class ProtocolSelection {
 public:
  virtual ~ProtocolSelection() = default;
  // Selects the protocol entry (true: the next one).
  virtual void loadProtocolConfig(bool next) = 0;
  // The active entry's "pingFind" and "pingNotFind".
  virtual PongTexts pongTexts() const = 0;
};

class Dispatcher final : public DatagramSink, public SessionListener {
 public:
  // `steps` is the active entry's login script and `switches` the active hosting configuration's
  // switches; both are live objects that change in place. `paths` are made before the dispatcher,
  // which lends them to the sessions while it lives.
  Dispatcher(platform::MainQueue& queue, Sessions& sessions, players::PlayerRegistry& players,
             codec::FrameCodec& codec, Injection& injection, const std::vector<config::HandshakeStep>& steps,
             const config::HostingSwitches& switches, ProtocolSelection& protocol, RelayPaths paths);
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const RelayPaths& paths() const { return paths_; }

  // Bounds on the records that new sources make (none: unbounded), and the descriptors kept free
  // for the port watch, the pages server and the fake player. Set by the relay's owner.
  void setAdmission(players::RecordAdmission* admission, std::size_t descriptorReserve) {
    admission_ = admission;
    descriptorReserve_ = descriptorReserve;
  }

  void didNotReceiveDatagram(platform::UdpSocket& socket, std::error_code error) override;
  void didNotSendDatagram(platform::UdpSocket& socket, std::error_code error) override;
  void wifiBatch(platform::UdpSocket& socket, std::span<const platform::ReceivedDatagram> batch) override;
  void fakePlayerDatagram(platform::UdpSocket& socket, util::ByteView data) override;
  void playerBatch(const players::PlayerPtr& record, platform::UdpSocket& socket,
                   std::span<const platform::ReceivedDatagram> batch) override;
  bool switchedOn(RemoteListener listener) override;
  void remotePlayerDatagram(const platform::UdpSocketPtr& listening, RemoteListener listener,
                            const platform::ReceivedDatagram& datagram, util::ByteView data,
                            std::string_view senderId, std::uint8_t type) override;

  // The admission's records changed outside the dispatcher (a record left): the handshake timer
  // follows the earliest deadline left, and stops with the last one.
  void admissionChanged() { armAdmissionTimer(); }
  // A session's start and end take every removal countdown with them.
  void sessionStarted() override { cancelTimers(); }
  void sessionEnded() override { cancelTimers(); }

  // The removal countdown of the record under `key` ran out.
  void removeSocket(const std::string& key);
  // The record under `key` gives way to the admission, for `why`: closed at the game first where
  // the game holds a connection for it, and told on the console.
  void giveWay(const std::string& key, players::GiveWay why);

 private:
  enum class Listener { wifi, bt, srv };

  // One datagram (or relay-server payload) on its way from a remote player to the game.
  // `listening` is held for the call: a packet rule may end the session under us. `from` is the
  // sender's numeric address when known; `senderId` the relay id on the relay-server path.
  struct FromRemote {
    const platform::UdpSocketPtr& listening;
    Listener listener;
    util::ByteView data;
    const std::string& host;
    std::uint16_t port;
    const platform::PeerAddress& from;
    std::string_view senderId;
    std::uint8_t type;
  };
  void remotePlayerPath(const FromRemote& datagram);
  // The sender's record, by its key of fixed size where it has one (`peerKey` is set then), else
  // by its text key (`key` is set then).
  players::PlayerPtr findSender(const FromRemote& datagram, std::string& key,
                                std::optional<players::PeerKey>& peerKey);
  // A record for a new sender, within the admission's bounds (none: dropped and counted).
  players::PlayerPtr admitSender(const FromRemote& datagram, std::string key,
                                 const std::optional<players::PeerKey>& peerKey);
  static std::string textKey(const FromRemote& datagram);
  void gameToPlayerPath(const players::PlayerPtr& record, util::ByteView data);
  void fakePlayerPath(platform::UdpSocket& socket, util::ByteView data);
  void fakePlayerReceiveFailed(std::error_code error);
  // Every countdown is a deadline in its record; one timer runs to the earliest it knows of.
  void startRemovalCountdown(players::MCPlayer& record, platform::Duration delay);
  // A datagram from the record's player (not its relay information): connection start, countdown.
  // False when it goes no further (a connection held back).
  bool heard(players::MCPlayer& record, util::ByteView data);
  // A datagram from the game to the record's player: the game holds the connection still, has
  // answered its request 1, has taken it, accepted it, or refused it. False when the datagram is
  // kept from the player (a refusal his retry will not meet).
  bool gameSpoke(players::MCPlayer& record, util::ByteView data);
  // The game refused the record's connection with `id` (`offline`: not inside a data frame); for
  // want of room, a record that is not a player gives way. False when the player is not told.
  bool gameRefused(players::MCPlayer& record, std::uint8_t id, bool offline);
  // A record leaves by a rule of ours: one console line (for a record that never logged in, at
  // most one a minute per address). `closed`: it was closed at the game in its player's name.
  void tellRemoval(const players::MCPlayer& record, const std::string& rule, bool closed);
  void cancelTimers() {
    removalTimer_.cancel();
    admissionTimer_.cancel();
  }
  void armRemovalTimer(platform::TimePoint at);
  void removeDueRecords();
  // Within the bounds (a record that gives way is removed here); a refusal is counted.
  bool admitNewSource(const std::string& key, std::string_view source, bool connecting);
  void drop(util::DropReason reason, std::size_t n = 1) { sessions_.drops().add(reason, n); }
  void armAdmissionTimer();
  void handshakesExpired();

  platform::MainQueue& queue_;
  Sessions& sessions_;
  players::PlayerRegistry& players_;
  codec::FrameCodec& codec_;
  Injection& injection_;
  const std::vector<config::HandshakeStep>& steps_;
  const config::HostingSwitches& switches_;
  ProtocolSelection& protocol_;
  RelayPaths paths_;
  players::RecordAdmission* admission_ = nullptr;
  std::size_t descriptorReserve_ = 0;
  platform::TimerHandle admissionTimer_;  // the earliest handshake deadline
  platform::TimePoint admissionTimerAt_{};
  platform::TimerHandle removalTimer_;
  platform::TimePoint removalTimerAt_{};  // when removalTimer_ fires
  std::uint64_t removalOrder_ = 0;
  // The session (by its serial) whose fake player's first unanswered login the console has told.
  std::uint64_t retryReportedFor_ = 0;
  // The sources whose connection past their share the console told of, at most once a minute each.
  util::OncePerKey sourceShareLines_{std::chrono::minutes(1), 1024};
  // The addresses whose records that never logged in were told of leaving, at most once a minute.
  util::OncePerKey removalLines_{std::chrono::minutes(1), 1024};
  // Work posted to the queue holds a weak reference to this: the queue may run it after the
  // dispatcher's owner is gone.
  std::shared_ptr<Dispatcher*> alive_ = std::make_shared<Dispatcher*>(this);
};

}  // namespace zarn::relay
