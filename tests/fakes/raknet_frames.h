// RakNet data-frame building and reading for the test doubles (fake game, fake clients, relay
// load tool). Deliberately independent of the application's frame codec, so that a fault there
// cannot hide itself in the fakes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace zarn::fakes {

using util::Bytes;
using util::ByteView;

// Reliabilities as written in an inner packet's flags byte (bits 5-7; split flag 0x10 not
// included). RakNet 4 numbers them 0 to 7.
inline constexpr std::uint8_t kUnreliable = 0x00;
inline constexpr std::uint8_t kUnreliableSequenced = 0x20;
inline constexpr std::uint8_t kReliable = 0x40;
inline constexpr std::uint8_t kReliableOrdered = 0x60;
inline constexpr std::uint8_t kReliableSequenced = 0x80;
inline constexpr std::uint8_t kUnreliableWithAckReceipt = 0xA0;
inline constexpr std::uint8_t kReliableWithAckReceipt = 0xC0;
inline constexpr std::uint8_t kReliableOrderedWithAckReceipt = 0xE0;

// Which indexes a reliability carries behind the bit length, in this order.
bool carriesMessageIndex(std::uint8_t reliability);     // reliable: 2, 3, 4, 6, 7
bool carriesSequencingIndex(std::uint8_t reliability);  // sequenced: 1, 4
bool carriesOrderIndex(std::uint8_t reliability);       // ordered or sequenced: 1, 3, 4, 7

struct SplitInfo {
  std::uint32_t count = 0;
  std::uint16_t id = 0;
  std::uint32_t index = 0;
};

struct InnerPacket {
  std::uint8_t reliability = kUnreliable;
  std::uint32_t messageIndex = 0;
  std::uint32_t sequencingIndex = 0;
  std::uint32_t orderIndex = 0;
  std::optional<SplitInfo> split;
  Bytes payload;
};

// One frame 0x84 | seq (u24 LE) | inner packets, each:
//   flags | bit length (u16 BE) | [msg index u24 LE] | [sequencing index u24 LE] |
//   [order index u24 LE, channel 0] |
//   [split count u32 BE, split id u16 BE, split index u32 BE] | payload
Bytes buildFrame(std::uint32_t sequence, const std::vector<InnerPacket>& packets);
Bytes buildFrame(std::uint32_t sequence, const InnerPacket& packet);

// Cuts `payload` into frames of at most `fragment` payload bytes (reliable ordered, split), with
// consecutive sequence and message numbers starting at the given ones.
std::vector<Bytes> buildSplitFrames(std::uint32_t firstSequence, std::uint32_t firstMessageIndex,
                                    std::uint32_t orderIndex, std::uint16_t splitId, ByteView payload,
                                    std::size_t fragment);

// Unconnected pong: 0x1C | time u64 | server GUID u64 | offline-message identifier | u16 length |
// the server's text ("MCPE;<world>;<protocol>;<version>;<players>;<max>").
Bytes buildPong(std::string_view text, std::uint64_t time = 1, std::uint64_t guid = 2);

// A client's connection start: open connection request 1 (0x05 | identifier | protocol 7, padded
// to a 1464-byte datagram) and request 2 (0x07 | identifier | the server's IPv4 address and
// `port` | MTU 1492 | the client's GUID).
Bytes buildOpenConnectionRequest1();
Bytes buildOpenConnectionRequest2(std::uint16_t port, std::uint64_t guid);

// The inner packets of a data frame; none when the frame cannot be read.
std::optional<std::vector<InnerPacket>> parseFrame(ByteView frame);

// Joins split packets per split id; answers the whole payload once its last fragment arrived. A
// second copy of a fragment it holds is ignored, as RakNet does.
class SplitJoiner {
 public:
  std::optional<Bytes> add(const InnerPacket& packet);

 private:
  std::map<std::uint16_t, std::map<std::uint32_t, Bytes>> parts_;
};

}  // namespace zarn::fakes
