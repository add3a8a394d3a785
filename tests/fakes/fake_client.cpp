#include "fakes/fake_client.h"

#include "relay/raknet_datagrams.h"

namespace zarn::fakes {

using relay::kOfflineMessageMagic;

FakeClient::FakeClient(const std::string& address, std::string targetHost, std::uint16_t targetPort)
    : UdpPeer(address, 0), targetHost_(std::move(targetHost)), targetPort_(targetPort) {}

FakeClient::~FakeClient() {
  stop();
}

void FakeClient::ping(std::uint8_t identifier) {
  send(relay::UnconnectedPing::build(identifier, 0x0C2BB3));
}

void FakeClient::lookForWorlds(std::string broadcast, std::uint16_t port,
                               std::chrono::milliseconds interval) {
  sendTo(relay::UnconnectedPing::build(relay::kIdUnconnectedPing, 0x0C2BB3), broadcast, port);
  postAfter(interval, [this, broadcast = std::move(broadcast), port, interval]() mutable {
    lookForWorlds(std::move(broadcast), port, interval);
  });
}

void FakeClient::openConnectionRequest1() {
  util::ByteWriter w;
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
  p.messageIndex = messageIndex_++;
  p.payload = w.take();
  send(buildFrame(sequence_++, p));
}

Bytes FakeClient::sendPacket(ByteView payload) {
  InnerPacket p;
  p.reliability = kReliableOrdered;
  p.messageIndex = messageIndex_++;
  p.orderIndex = orderIndex_++;
  p.payload.assign(payload.begin(), payload.end());
  Bytes frame = buildFrame(sequence_++, p);
  send(frame);
  return frame;
}

std::vector<Bytes> FakeClient::sendSplit(ByteView payload, std::size_t fragment) {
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
