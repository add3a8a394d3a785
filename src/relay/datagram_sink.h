// Where the session's sockets deliver what they hear: every datagram and every socket failure of
// the sockets the relay makes goes to one sink, the datagram dispatcher. A socket of the hosted
// session carries its path from the moment it is made (the WiFi listener, the fake player's
// socket, a player's own socket towards the game, bound to that player's record), so the sink
// never tells those apart per datagram; the sockets of the later paths (Sessions::createSocket)
// come in through laterPathBatch. Until a dispatcher is plugged in, the null sink drops what it
// gets.
//
// Main queue only (the socket facility calls back there).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "platform/udp.h"
#include "players/mc_player.h"
#include "util/bytes.h"

namespace zarn::relay {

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
  // The datagrams of one wake-up on a later path's socket (relay server, peer-to-peer, direct join).
  virtual void laterPathBatch(platform::UdpSocket&, std::span<const platform::ReceivedDatagram>) {}
};

class NullDatagramSink final : public DatagramSink {
 public:
  void didNotReceiveDatagram(platform::UdpSocket&, std::error_code) override {}
  void didNotSendDatagram(platform::UdpSocket&, std::error_code) override {}
};

}  // namespace zarn::relay
