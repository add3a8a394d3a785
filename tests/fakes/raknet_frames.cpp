/*
 * Builds and reads RakNet datagrams byte by byte for tests. buildFrame() and parseFrame() must
 * agree on the field order, and the three carries functions tell both which index fields a packet
 * has. buildSplitFrames() cuts a large payload into fragments with one frame each, and SplitJoiner
 * puts parsed fragments together again.
 */
#include "fakes/raknet_frames.h"

#include "relay/raknet_datagrams.h"

namespace zarn::fakes {

bool carriesMessageIndex(std::uint8_t reliability) {
  // The reliability is kept in the top three bits, as in the flags byte: 0x60 >> 5 is 3, which
  // carries a message index and an order index but no sequencing index.
  const int r = reliability >> 5;
  return r == 2 || r == 3 || r == 4 || r == 6 || r == 7;
}
bool carriesSequencingIndex(std::uint8_t reliability) {
  const int r = reliability >> 5;
  return r == 1 || r == 4;
}
bool carriesOrderIndex(std::uint8_t reliability) {
  const int r = reliability >> 5;
  return r == 1 || r == 3 || r == 4 || r == 7;
}

Bytes buildFrame(std::uint32_t sequence, const std::vector<InnerPacket>& packets) {
  util::ByteWriter w;
  // The sequence number has 24 bits on the wire, so 0x1000000 wraps to 0.
  w.u8(0x84).u24le(sequence & 0xFFFFFF);
  for (const InnerPacket& p : packets) {
    w.u8(static_cast<std::uint8_t>(p.reliability | (p.split ? 0x10 : 0x00)));
    // The length is written in bits in a 16-bit field, so a payload may have at most 8191 bytes
    // (65528 bits).
    w.u16be(static_cast<std::uint16_t>(p.payload.size() * 8));
    if (carriesMessageIndex(p.reliability)) w.u24le(p.messageIndex);
    if (carriesSequencingIndex(p.reliability)) w.u24le(p.sequencingIndex);
    // The zero byte after the order index is the ordering channel, which parseFrame() reads and
    // drops.
    if (carriesOrderIndex(p.reliability)) w.u24le(p.orderIndex).u8(0);
    if (p.split) w.u32be(p.split->count).u16be(p.split->id).u32be(p.split->index);
    w.bytes(p.payload);
  }
  return w.take();
}

Bytes buildFrame(std::uint32_t sequence, const InnerPacket& packet) {
  return buildFrame(sequence, std::vector<InnerPacket>{packet});
}

std::vector<Bytes> buildSplitFrames(std::uint32_t firstSequence, std::uint32_t firstMessageIndex,
                                    std::uint32_t orderIndex, std::uint16_t splitId, ByteView payload,
                                    std::size_t fragment) {
  std::vector<Bytes> frames;
  // Rounds up, so 1000 bytes in fragments of 400 make (1000 + 399) / 400 = 3 parts of 400, 400 and
  // 200. The fragment size must not be zero, and an empty payload yields no frames.
  const std::size_t count = (payload.size() + fragment - 1) / fragment;
  for (std::size_t i = 0; i < count; ++i) {
    InnerPacket p;
    p.reliability = kReliableOrdered;
    // Each fragment has its own message index and frame sequence, while the order index and split
    // id are shared, as they belong to the one message.
    p.messageIndex = firstMessageIndex + static_cast<std::uint32_t>(i);
    p.orderIndex = orderIndex;
    p.split = SplitInfo{static_cast<std::uint32_t>(count), splitId, static_cast<std::uint32_t>(i)};
    const ByteView part = payload.subspan(i * fragment, std::min(fragment, payload.size() - i * fragment));
    p.payload.assign(part.begin(), part.end());
    frames.push_back(buildFrame(firstSequence + static_cast<std::uint32_t>(i), p));
  }
  return frames;
}

Bytes buildPong(std::string_view text, std::uint64_t time, std::uint64_t guid) {
  util::ByteWriter w;
  w.u8(relay::kIdUnconnectedPong).u64be(time).u64be(guid).bytes(relay::kOfflineMessageMagic);
  w.u16be(static_cast<std::uint16_t>(text.size())).text(text);
  return w.take();
}

Bytes buildOpenConnectionRequest1() {
  util::ByteWriter w;
  w.u8(relay::kIdOpenConnectionRequest1).bytes(relay::kOfflineMessageMagic).u8(7);
  while (w.size() < 1464) w.u8(0);
  return w.take();
}

Bytes buildOpenConnectionRequest2(std::uint16_t port, std::uint64_t guid) {
  util::ByteWriter w;
  w.u8(relay::kIdOpenConnectionRequest2).bytes(relay::kOfflineMessageMagic);
  w.u8(4).u32be(0x80FFFFFE).u16be(port).u16be(1492).u64be(guid);
  return w.take();
}

std::optional<std::vector<InnerPacket>> parseFrame(ByteView frame) {
  // Only the high four bits are compared, so other low bits than those of the 0x84 written by
  // buildFrame() are accepted. The sequence number is skipped and not returned.
  if (frame.size() < 4 || (frame[0] & 0xF0) != 0x80) return std::nullopt;
  util::ByteReader r(frame.subspan(4));
  std::vector<InnerPacket> packets;
  while (r.remaining() > 0) {
    InnerPacket p;
    const std::uint8_t flags = r.u8();
    const std::uint16_t bits = r.u16be();
    p.reliability = flags & 0xE0;
    if (carriesMessageIndex(p.reliability)) p.messageIndex = r.u24le();
    if (carriesSequencingIndex(p.reliability)) p.sequencingIndex = r.u24le();
    if (carriesOrderIndex(p.reliability)) {
      p.orderIndex = r.u24le();
      r.u8();
    }
    if (flags & 0x10) {
      SplitInfo s;
      s.count = r.u32be();
      s.id = r.u16be();
      s.index = r.u32be();
      p.split = s;
    }
    // Rounds the bit length up to whole bytes: 12 bits take (12 + 7) / 8 = 2.
    const ByteView payload = r.bytes((bits + 7u) / 8u);
    // One check covers all reads of this packet, and a truncated packet rejects the whole frame,
    // including the packets already read.
    if (!r.ok()) return std::nullopt;
    p.payload.assign(payload.begin(), payload.end());
    packets.push_back(std::move(p));
  }
  return packets;
}

std::optional<Bytes> SplitJoiner::add(const InnerPacket& packet) {
  if (!packet.split) return packet.payload;
  auto& parts = parts_[packet.split->id];
  // emplace keeps the first copy of an index, so a fragment sent twice does not count twice.
  // Fragments may arrive in any order.
  parts.emplace(packet.split->index, packet.payload);
  if (parts.size() < packet.split->count) return std::nullopt;
  Bytes whole;
  for (std::uint32_t i = 0; i < packet.split->count; ++i) {
    const auto it = parts.find(i);
    // Enough parts can still leave a gap if an index is out of range, such as 0 and 5 with a count
    // of 2.
    if (it == parts.end()) return std::nullopt;
    whole.insert(whole.end(), it->second.begin(), it->second.end());
  }
  // Forgetting the parts lets the same split id be used for a later message. It must follow the
  // joining, since parts refers to the erased entry.
  parts_.erase(packet.split->id);
  return whole;
}

}  // namespace zarn::fakes
