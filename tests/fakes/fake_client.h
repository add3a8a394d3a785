// A remote player's game client for loopback tests: pings a world, opens a RakNet connection and
// exchanges data frames (split ones too) with it. Sends come from the test's thread in call
// order; what comes back is recorded (UdpPeer::seen()).
//
// Like RakNet, it answers a connected ping (0x00) from its target with a pong (0x03, echoing the
// ping's time) in a frame of its own, whatever the ping's frame is numbered. Once it has sent its
// leave (a disconnection notification) it repeats it every 300 ms until the datagram that carried
// it is acknowledged; then the connection is closed, and it answers nothing until a new one starts.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/raknet_frames.h"
#include "fakes/udp_peer.h"

namespace zarn::fakes {

class FakeClient : public UdpPeer {
 public:
  // Binds `address` (a loopback address such as 127.0.0.3) on a free port; talks to target.
  FakeClient(const std::string& address, std::string targetHost, std::uint16_t targetPort);
  ~FakeClient() override;

  void send(Bytes datagram) { sendTo(std::move(datagram), targetHost_, targetPort_); }
  // Talks to another target from now on (call from the test's thread, like the sends).
  void setTarget(std::string host, std::uint16_t port) {
    targetHost_ = std::move(host);
    targetPort_ = port;
  }

  // A new connection from the same socket, as the game's client starts one for each join: its
  // frames and messages are numbered from 0 again.
  void newConnection() {
    std::lock_guard lock(numbers_);
    sequence_ = messageIndex_ = orderIndex_ = 0;
    splitId_ = 0;
    leaving_ = closed_ = false;
  }
  // Whether it answers connected pings (a client that stands for a stranger's socket does not).
  void answerPings(bool on) { answersPings_ = on; }
  // Its leave has been acknowledged: the connection is closed.
  bool closed() const { return closed_.load(); }
  void ping(std::uint8_t identifier = 0x01);
  // Looks for worlds on the local network as the game does while its server list is open: an
  // unconnected ping from this socket to `broadcast`:`port` every `interval`, until it goes. Only
  // inside a network namespace of the test's own (a broadcast leaves by every interface).
  void lookForWorlds(std::string broadcast, std::uint16_t port,
                     std::chrono::milliseconds interval = std::chrono::seconds(1));
  void openConnectionRequest1();
  void openConnectionRequest2();
  void connectionRequest();
  // One frame holding one reliable ordered packet; answers the frame as sent.
  Bytes sendPacket(ByteView payload);
  // The payload cut into frames of at most `fragment` bytes; answers the frames as sent.
  std::vector<Bytes> sendSplit(ByteView payload, std::size_t fragment);

  // Received datagrams whose first byte is `id`.
  std::vector<Bytes> receivedWithId(std::uint8_t id) const;
  // The pongs it sent, each answering a ping of its target's.
  std::size_t pongsSent() const { return pongs_.load(); }

 protected:
  void onDatagram(const SeenDatagram& d) override;

 private:
  // One frame with one inner packet, numbered next; `reliable`: reliable ordered, with the next
  // indexes unless `messageIndex` is given. Answers the frame as sent.
  Bytes sendNumbered(ByteView payload, bool reliable, std::optional<std::uint32_t> messageIndex = {});
  void repeatLeave(std::uint32_t messageIndex, int left);

  std::string targetHost_;
  std::uint16_t targetPort_;
  std::uint32_t sequence_ = 0;
  std::uint32_t messageIndex_ = 0;
  std::uint32_t orderIndex_ = 0;
  std::uint16_t splitId_ = 0;
  mutable std::mutex numbers_;  // the numbers above, and the leave's state below
  bool leaving_ = false;
  std::uint32_t leaveDatagram_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> answersPings_{true};
  std::atomic<std::size_t> pongs_{0};
};

}  // namespace zarn::fakes
