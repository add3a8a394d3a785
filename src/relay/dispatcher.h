// The one entry for every datagram the relay's sockets receive, and for their failures.
//
// It tells the sockets apart and, in this order, drops what a hosting switch turns away, hands the
// joining paths and the relay server's messages to their owners (RelayPaths), and itself carries the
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
#include "relay/paths.h"
#include "relay/relay_message.h"
#include "relay/session.h"

namespace zarn::relay {

inline constexpr platform::Duration kRemovalDelay = std::chrono::seconds(10);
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

class Dispatcher final : public DatagramSink {
 public:
  // `steps` is the active entry's login script and `switches` the active hosting configuration's
  // switches; both are live objects that change in place.
  // The later subsystems' paths are the sessions' (Sessions::paths()).
  Dispatcher(platform::MainQueue& queue, Sessions& sessions, players::PlayerRegistry& players,
             codec::FrameCodec& codec, Injection& injection, const std::vector<config::HandshakeStep>& steps,
             const config::HostingSwitches& switches, ProtocolSelection& protocol);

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
  const RelayPaths& paths() const { return sessions_.paths(); }

  platform::MainQueue& queue_;
  Sessions& sessions_;
  players::PlayerRegistry& players_;
  codec::FrameCodec& codec_;
  Injection& injection_;
  const std::vector<config::HandshakeStep>& steps_;
  const config::HostingSwitches& switches_;
  ProtocolSelection& protocol_;
  players::RecordAdmission* admission_ = nullptr;
  std::size_t descriptorReserve_ = 0;
  platform::TimerHandle admissionTimer_;  // the earliest handshake deadline
  // Work posted to the queue holds a weak reference to this: the queue may run it after the
  // dispatcher's owner is gone.
  std::shared_ptr<Dispatcher*> alive_ = std::make_shared<Dispatcher*>(this);
};

}  // namespace zarn::relay
