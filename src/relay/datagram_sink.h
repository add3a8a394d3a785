// Where the relay's sockets deliver what they hear.
//
// Every socket is made with the handler that reads it (DatagramHandler): the hosted session's own
// sockets carry their path from the moment they are made (the WiFi listener, the fake player's
// socket, a player's own socket towards the game, bound to that player's record), and each later
// path made with the sessions (relay server, peer-to-peer, direct join) reads its own sockets'
// batches. Nothing asks a datagram which socket it came on.
//
// The datagram dispatcher is the one DatagramSink: it takes the hosted session's own sockets, every
// socket failure, and what the paths' listening sockets hear for the hosted session's remote
// players. Until a dispatcher is plugged in, the null sink drops what it gets.
//
// Main queue only (the socket facility calls back there).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/udp.h"
#include "players/mc_player.h"
#include "util/bytes.h"

namespace zarn::relay {

// Reads one socket: every datagram of one wake-up comes as one batch, in arrival order. The
// handler outlives the socket's open life (its owner closes the socket before it goes); it may close
// the socket in the middle of a batch, and then reads no further.
class DatagramHandler {
 public:
  virtual ~DatagramHandler() = default;
  virtual void datagrams(platform::UdpSocket& socket, std::span<const platform::ReceivedDatagram> batch) = 0;
};

// The paths' listening sockets on which remote players of the hosted session arrive.
enum class RemoteListener { peerToPeer, relayServer };

// A handler that takes each datagram of a batch in turn by a member of its owner, and stops at the
// datagram it is on when the socket is closed under it (the owner may close it, and a packet rule
// may end the session, which closes its listeners).
template <class Owner, void (Owner::*Take)(platform::UdpSocket&, const platform::ReceivedDatagram&)>
class EachDatagram final : public DatagramHandler {
 public:
  explicit EachDatagram(Owner& owner) : owner_(owner) {}
  void datagrams(platform::UdpSocket& socket, std::span<const platform::ReceivedDatagram> batch) override {
    for (const platform::ReceivedDatagram& d : batch) {
      if (socket.isClosed()) break;
      (owner_.*Take)(socket, d);
    }
  }

 private:
  Owner& owner_;
};

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void didNotReceiveDatagram(platform::UdpSocket& socket, std::error_code error) = 0;
  virtual void didNotSendDatagram(platform::UdpSocket& socket, std::error_code error) = 0;

  // The hosted session's own sockets (by default dropped, as a sink without a session does).
  // The WiFi listener's datagrams of one wake-up.
  virtual void wifiBatch(platform::UdpSocket&, std::span<const platform::ReceivedDatagram>) {}
  // A datagram from the game to the fake player (one per queued receive: its time-outs matter).
  virtual void fakePlayerDatagram(platform::UdpSocket&, util::ByteView) {}
  // The game's datagrams of one wake-up to the player whose own socket heard them.
  virtual void playerBatch(const players::PlayerPtr&, platform::UdpSocket&,
                           std::span<const platform::ReceivedDatagram>) {}

  // The remote-player path of a path's listening socket. switchedOn says whether the active
  // hosting configuration lets the listener's datagrams in (one turned away is counted);
  // remotePlayerDatagram takes one datagram, or the payload of a relay-server message with its
  // sender id and type (0 for a datagram that came as it is). `listening` is held for the call: a
  // packet rule may end the session under it.
  virtual bool switchedOn(RemoteListener) { return false; }
  virtual void remotePlayerDatagram(const platform::UdpSocketPtr& /*listening*/, RemoteListener,
                                    const platform::ReceivedDatagram& /*datagram*/, util::ByteView /*data*/,
                                    std::string_view /*senderId*/, std::uint8_t /*type*/) {}
};

class NullDatagramSink final : public DatagramSink {
 public:
  void didNotReceiveDatagram(platform::UdpSocket&, std::error_code) override {}
  void didNotSendDatagram(platform::UdpSocket&, std::error_code) override {}
};

}  // namespace zarn::relay
