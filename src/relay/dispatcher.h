// The one entry for every datagram the relay's sockets receive, and for their failures.
//
// It tells the sockets apart and, in this order, drops what a hosting switch turns away, hands the
// joining paths and the relay server's messages to their owners (hooks), and itself carries the
// three paths of a hosted session:
//   remote player -> game   on the listening socket the player arrived on (WiFi, peer-to-peer
//                           host, relay server); the player's record (and its own socket towards
//                           the game) is made on its first datagram;
//   game -> remote player   on the player's own socket towards the game;
//   game -> fake player     on the fake player's socket: every data frame is acknowledged and the
//                           reply is matched against the awaited login step (FakePlayerLogin).
// Data frames pass through the frame processor on the way; everything else is forwarded as it
// came. Every path queues the receiving socket's next receive itself.
//
// Main queue only: the socket facility calls back there, failure handling is posted there and the
// removal timers fire there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
#include "relay/session.h"

namespace zarn::relay {

// Relay-server message types the remote-player path handles.
inline constexpr std::uint8_t kSrvGameData = 10;
inline constexpr std::uint8_t kSrvHoleData = 13;
inline constexpr std::uint8_t kSrvPlayerInfo = 14;

inline constexpr platform::Duration kRemovalDelay = std::chrono::seconds(10);
inline constexpr platform::Duration kClientSendTimeout = std::chrono::seconds(1);

// A relay-server message whose payload goes on to the remote-player path.
struct RelayPayload {
  std::uint8_t type = 0;  // 10, 13 or 14
  std::string senderId;
  util::Bytes payload;
};

// What the dispatcher needs from the parts of the relay that come with other paths, and from the
// sign-in. Each does nothing (or answers false / none) until its owner assigns it.
struct DispatcherHooks {
  // The listening sockets of the other paths (none while they are closed).
  std::function<platform::UdpSocketPtr()> btHostSocket;
  std::function<platform::UdpSocketPtr()> srvSocket;
  std::function<platform::UdpSocketPtr()> srvLocalSocket;
  std::function<bool()> srvHostingActive;
  // Joining paths: answer true when the socket is theirs (they then took the datagram and queued
  // the next receive).
  std::function<bool(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t)> btPairPath;
  std::function<bool(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t)> directJoinPath;
  // A message on the relay socket: the payload of types 10, 13 and 14; none when the message was
  // handled there or dropped (the hook queues the next receive then).
  std::function<std::optional<RelayPayload>(platform::UdpSocket&, util::ByteView)> srvMessage;
  // The relay joiner's path (the relay or relay-local socket while not hosting through the relay).
  std::function<void(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t,
                     std::uint8_t type)>
      relayJoinerPath;
  // Sends game data to a relay player (type 10; sent as 13 over a punched hole).
  std::function<void(const std::string& pID, util::ByteView data, std::uint8_t type)> sendtoSRV;
  std::function<bool()> signedIn;
  std::function<void()> hostInternet;
  std::function<void()> hostBT;
  std::function<void()> endBTSession;
  std::function<void()> joinBT;
  // Selects the protocol entry (true: the next one).
  std::function<void(bool next)> loadProtocolConfig;
  // The active entry's "pingFind" and "pingNotFind".
  std::function<PongTexts()> pongTexts;
};

class Dispatcher final : public DatagramSink {
 public:
  // `steps` is the active entry's login script and `switches` the active hosting configuration's
  // switches; both are live objects that change in place.
  Dispatcher(platform::MainQueue& queue, Sessions& sessions, players::PlayerRegistry& players,
             codec::FrameCodec& codec, Injection& injection, const std::vector<config::HandshakeStep>& steps,
             const config::HostingSwitches& switches);

  DispatcherHooks& hooks() { return hooks_; }
  // Bounds on the records that new sources make (none: unbounded), and the descriptors kept free
  // for the port watch, the pages server and the fake player. Set by the relay's owner.
  void setAdmission(players::RecordAdmission* admission, std::size_t descriptorReserve) {
    admission_ = admission;
    descriptorReserve_ = descriptorReserve;
  }

  bool didReceiveDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                          std::uint16_t port) override;
  void didNotReceiveDatagram(platform::UdpSocket& socket, std::error_code error) override;
  void didNotSendDatagram(platform::UdpSocket& socket, std::error_code error) override;

  // The admission's records changed outside the dispatcher (a record left): the handshake timer
  // follows the earliest deadline left, and stops with the last one.
  void admissionChanged() { armAdmissionTimer(); }

  // The removal timer of the record under `key` fired.
  void removeSocket(const std::string& key);

 private:
  enum class Listener { none, wifi, bt, srv };

  void remotePlayerPath(platform::UdpSocket& socket, Listener listener, util::ByteView data,
                        const std::string& host, std::uint16_t port, const std::string* senderId,
                        std::uint8_t type);
  void gameToPlayerPath(platform::UdpSocket& socket, util::ByteView data);
  void fakePlayerPath(platform::UdpSocket& socket, util::ByteView data);
  void fakePlayerReceiveFailed(std::error_code error);
  void armRemovalTimer(players::MCPlayer& record, const std::string& key);
  bool mayMakeRecord(std::string_view source) const;
  void armAdmissionTimer();
  void handshakesExpired();
  platform::UdpSocketPtr listenerPtr(Listener listener) const;
  bool is(const std::function<platform::UdpSocketPtr()>& hook, const platform::UdpSocket& socket) const;
  static bool flag(const std::function<bool()>& f) { return f && f(); }
  static void call(const std::function<void()>& f) {
    if (f) f();
  }

  platform::MainQueue& queue_;
  Sessions& sessions_;
  players::PlayerRegistry& players_;
  codec::FrameCodec& codec_;
  Injection& injection_;
  const std::vector<config::HandshakeStep>& steps_;
  const config::HostingSwitches& switches_;
  DispatcherHooks hooks_;
  players::RecordAdmission* admission_ = nullptr;
  std::size_t descriptorReserve_ = 0;
  platform::TimerHandle admissionTimer_;  // the earliest handshake deadline
  // Work posted to the queue holds a weak reference to this: the queue may run it after the
  // dispatcher's owner is gone.
  std::shared_ptr<Dispatcher*> alive_ = std::make_shared<Dispatcher*>(this);
};

}  // namespace zarn::relay
