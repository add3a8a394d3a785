/*
 * Builds a game client's datagrams and sends them from one UDP socket, with the connected part
 * wrapped in numbered frames. The test's sends, the pongs and the repeated leave draw on the same
 * counters, so numbers_ is held from choosing a number until the frame is handed over. Incoming
 * datagrams do two things: an ACK can complete the leave, and a connected ping gets its pong. Once
 * closed_ is set, everything received is ignored until newConnection() clears it.
 */
#include "fakes/fake_client.h"

#include "relay/raknet_datagrams.h"

namespace zarn::fakes {

using relay::kOfflineMessageMagic;

namespace {
constexpr std::uint8_t kLeave = 0x15;  // RakNet's disconnection notification
constexpr std::uint8_t kConnectedPong = 0x03;
}  // namespace

FakeClient::FakeClient(const std::string& address, std::string targetHost, std::uint16_t targetPort)
    : UdpPeer(address, 0), targetHost_(std::move(targetHost)), targetPort_(targetPort) {}

// The callbacks use this class's members and its onDatagram, both gone by the time the base
// destructor runs, so the stop belongs here.
FakeClient::~FakeClient() {
  stop();
}

void FakeClient::ping(std::uint8_t identifier) {
  send(relay::UnconnectedPing::build(identifier, 0x0C2BB3));
}

void FakeClient::lookForWorlds(std::string broadcast, std::uint16_t port,
                               std::chrono::milliseconds interval) {
  // Sent before the timer is armed, because the capture below moves broadcast away.
  sendTo(relay::UnconnectedPing::build(relay::kIdUnconnectedPing, 0x0C2BB3), broadcast, port);
  postAfter(interval, [this, broadcast = std::move(broadcast), port, interval]() mutable {
    lookForWorlds(std::move(broadcast), port, interval);
  });
}

void FakeClient::openConnectionRequest1() {
  util::ByteWriter w;
  // Zero padding up to 1464 bytes probes the MTU: with 28 bytes of IP and UDP headers that makes
  // 1492, the size request 2 names.
  w.u8(relay::kIdOpenConnectionRequest1).bytes(kOfflineMessageMagic).u8(7);
  while (w.size() < 1464) w.u8(0);
  send(w.take());
}

void FakeClient::openConnectionRequest2() {
  util::ByteWriter w;
  w.u8(relay::kIdOpenConnectionRequest2).bytes(kOfflineMessageMagic);
  w.u8(4).u32be(0x80FFFFFE).u16be(targetPort_).u16be(1492).u64be(0xC11E47C11E47ULL);
  send(w.take());
}

void FakeClient::connectionRequest() {
  util::ByteWriter w;
  w.u8(relay::kIdConnectionRequest).u64be(0xC11E47C11E47ULL).u64be(0).u8(0);
  InnerPacket p;
  p.reliability = kReliable;
  p.payload = w.take();
  std::lock_guard lock(numbers_);
  p.messageIndex = messageIndex_++;
  send(buildFrame(sequence_++, p));
}

Bytes FakeClient::sendNumbered(ByteView payload, bool reliable, std::optional<std::uint32_t> messageIndex) {
  InnerPacket p;
  p.payload.assign(payload.begin(), payload.end());
  std::lock_guard lock(numbers_);
  if (reliable) {
    p.reliability = kReliableOrdered;
    p.messageIndex = messageIndex.value_or(messageIndex_);
    // A repeat reuses the last order index handed out, which is the leave's own only while nothing
    // ordered follows it: sent with order 4, the counter stands at 5, and 5 - 1 gives 4 again.
    p.orderIndex = messageIndex ? orderIndex_ - 1 : orderIndex_++;
    if (!messageIndex) ++messageIndex_;
  }
  const std::uint32_t number = sequence_++;
  Bytes frame = buildFrame(number, p);
  // Each repeat moves leaveDatagram_ on, so only an ACK covering the newest copy closes the
  // connection.
  if (payload.size() == 1 && payload[0] == kLeave) {
    leaving_ = true;
    leaveDatagram_ = number;
  }
  send(frame);
  return frame;
}

Bytes FakeClient::sendPacket(ByteView payload) {
  const bool leave = payload.size() == 1 && payload[0] == kLeave;
  std::uint32_t index = 0;
  {
    // Released before sendNumbered, which locks the same non-recursive mutex. The index stays
    // right in between because pongs are unreliable and take no message index.
    std::lock_guard lock(numbers_);
    index = messageIndex_;
  }
  Bytes frame = sendNumbered(payload, true);
  if (leave) postAfter(std::chrono::milliseconds(300), [this, index] { repeatLeave(index, 10); });
  return frame;
}

void FakeClient::repeatLeave(std::uint32_t messageIndex, int left) {
  {
    std::lock_guard lock(numbers_);
    // Ends on the acknowledgement, on a new connection, or after ten repeats, the last about 3 s
    // after the leave.
    if (!leaving_ || closed_ || left == 0) return;
  }
  // RakNet sends a reliable message again, in a datagram of a new number, until it is acknowledged.
  const Bytes leave{kLeave};
  sendNumbered(leave, true, messageIndex);
  postAfter(std::chrono::milliseconds(300),
            [this, messageIndex, left] { repeatLeave(messageIndex, left - 1); });
}

void FakeClient::onDatagram(const SeenDatagram& d) {
  if (d.host != targetHost_ || d.port != targetPort_ || d.data.empty() || closed_) return;
  if (const auto ack = relay::AckDatagram::parse(d.data)) {
    std::lock_guard lock(numbers_);
    if (leaving_ && ack->contains(leaveDatagram_)) closed_ = true;
    return;
  }
  if (!answersPings_ || !relay::isDataFrame(d.data)) return;
  const auto packets = parseFrame(d.data);
  if (!packets) return;
  for (const InnerPacket& p : *packets) {
    if (p.split || p.payload.size() != 9 || p.payload[0] != relay::kIdConnectedPing) continue;
    util::ByteWriter pong;
    pong.u8(kConnectedPong).bytes(ByteView(p.payload).subspan(1)).u64be(0x5EED);
    sendNumbered(pong.take(), false);
    ++pongs_;
  }
}

std::vector<Bytes> FakeClient::sendSplit(ByteView payload, std::size_t fragment) {
  std::lock_guard lock(numbers_);
  // All fragments share one order index and one split id, while each takes its own datagram number
  // and message index.
  auto frames = buildSplitFrames(sequence_, messageIndex_, orderIndex_++, splitId_++, payload, fragment);
  sequence_ += static_cast<std::uint32_t>(frames.size());
  messageIndex_ += static_cast<std::uint32_t>(frames.size());
  for (const Bytes& f : frames) send(f);
  return frames;
}

std::vector<Bytes> FakeClient::receivedWithId(std::uint8_t id) const {
  std::vector<Bytes> out;
  for (const SeenDatagram& d : seen())
    if (!d.data.empty() && d.data[0] == id) out.push_back(d.data);
  return out;
}

}  // namespace zarn::fakes
