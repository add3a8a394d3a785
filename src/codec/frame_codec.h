// The game-packet processor of a hosted world: splits a RakNet data frame into its inner packets,
// reassembles split packets, takes the wrapper byte and batch packets off, hands every inner packet
// to the packet rules and rebuilds the frame when a rule changed or dropped one.
//
//   DataFrame:   | 0x80..0x8F | seq u24le | InnerPacket ... |
//   InnerPacket: | flags u8 | bits u16be | reliability 0/3/7 | split header 10? | payload ceil(bits/8) |
//       flags: bits 5-7 reliability (0x00 none, 0x40 +3 bytes, 0x60 +7 bytes), 0x10 split,
//              bits 0-3 zero; split header: count u32be, id u16be, index u32be
//   payload:     | wrapper byte? | identifier | body |
//   batch:       | BATCH | n u32be | n bytes zlib |   inflated: (| len u32be | game packet |)*
//
// A pure core: bytes in, bytes out, no socket and no clock. Whatever it cannot read it forwards
// as it came; a frame that no rule changes is handed back as the very bytes that came in, without
// a copy and without a heap allocation (the output is only built from the first change on).
//
// Thread: the main queue, inside the datagram callbacks. The split store is session state: the
// session start empties it (clearSplitFragments) and the registry's removal listener calls
// dropPlayer for every record that leaves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "codec/packet_rules.h"
#include "codec/split_store.h"
#include "config/protocol.h"
#include "platform/settings.h"
#include "players/mc_player.h"
#include "util/bytes.h"

namespace zarn::codec {

namespace detail {
struct InnerView;
class LazyFrame;
}  // namespace detail

// Bounds on what outside input may make the codec hold.
struct CodecOptions {
  std::size_t maxSplitFragments = kDefaultMaxSplitFragments;  // per player and direction
  std::size_t maxSplitBytes = kDefaultMaxSplitBytes;          // per player and direction
  std::size_t maxInflatedBytes = kDefaultMaxInflatedBytes;    // one batch, inflated
};

// "maxSplitFragments", "maxSplitBytes", "maxInflatedBytes"; a missing or non-positive value keeps
// the default.
CodecOptions codecOptionsFromSettings(const platform::Settings& settings);

// What decode84 hands back: the received frame itself, or a newly built one.
class DecodedFrame {
 public:
  explicit DecodedFrame(util::ByteView received) : received_(received) {}
  explicit DecodedFrame(util::Bytes rebuilt) : rebuilt_(std::move(rebuilt)), isRebuilt_(true) {}

  // True when the result is the very frame that came in (bytes() is then that same memory).
  bool isReceived() const { return !isRebuilt_; }
  util::ByteView bytes() const { return isRebuilt_ ? util::ByteView(rebuilt_) : received_; }
  // The rebuilt frame (empty when the received one goes on).
  util::Bytes takeRebuilt() { return std::move(rebuilt_); }

 private:
  util::ByteView received_;
  util::Bytes rebuilt_;
  bool isRebuilt_ = false;
};

// The wrapper test: `cmd` becomes byte 0 of a non-empty packet; when the packet has at least 2
// bytes, PACKET_ENCAP_IN_ON is on and byte 0 is PACKET_ENCAP_PACKET, `cmd` becomes byte 1 and the
// answer is true.
inline bool getAndTestIsEncapCmd(util::ByteView packet, std::uint8_t& cmd,
                                 const config::ProtocolPacketIds& ids) {
  if (packet.empty()) return false;
  cmd = packet[0];
  if (packet.size() >= 2 && ids.PACKET_ENCAP_IN_ON != 0 && packet[0] == ids.PACKET_ENCAP_PACKET) {
    cmd = packet[1];
    return true;
  }
  return false;
}

class FrameCodec {
 public:
  // `ids` is the one live table of the active protocol entry; it must outlive the codec.
  explicit FrameCodec(const config::ProtocolPacketIds& ids, CodecOptions options = {});

  // Processes one data frame travelling in `direction`, for `player` (the remote player's record,
  // or the fake player's in DirectionToFakePlayer). The caller holds `player` for the call (the
  // disconnection rule may take the record out of the registry). `frame` must stay valid while
  // the result is used. A rebuilt frame keeps bytes 0-3 of the received one. Towards the game a
  // change already made is kept whatever follows it: an unreadable remainder (unknown
  // reliability, stray bytes, a split fragment, a chunk batch) is copied behind it as it came.
  DecodedFrame decode84(util::ByteView frame, const players::PlayerPtr& player, Direction direction);

  // The packet rules, registered by their owners at start-up.
  PacketRules& rules() { return rules_; }

  // "%02X" of each inner packet's identifier in the frame last processed, in frame order. Filled
  // for frames to the fake player (whose login waits for given replies); every call empties it.
  std::vector<std::string> framePacketIds() const;
  const std::vector<std::uint8_t>& framePacketIdBytes() const { return framePacketIds_; }
  void clearFramePacketIds() { framePacketIds_.clear(); }

  SplitStore& splitFragments() { return splitFragments_; }
  const SplitStore& splitFragments() const { return splitFragments_; }
  // A session start.
  void clearSplitFragments() { splitFragments_.clear(); }
  // A record leaves the registry: its fragments go, in every direction.
  void dropPlayer(std::string_view chp) { splitFragments_.dropPlayer(chp); }

  const CodecOptions& options() const { return options_; }

 private:
  enum class SplitStep { unreadable, examineFragment, joined };
  enum class BatchStep { unreadable, chunk, notInflated, opened };
  struct OpenedBatch {
    BatchStep step;
    util::ByteView packet;  // the first entry's game packet
    util::ByteView rest;    // the entries behind it
    std::uint8_t identifier = 0;
  };

  const PacketRule* ruleFor(std::uint8_t identifier) const;
  // Cold paths, kept out of the frame walk.
  SplitStep takeSplit(util::ByteView frame, const detail::InnerView& inner, Direction direction,
                      const std::string& chp, util::Bytes& joined);
  OpenedBatch openBatch(util::ByteView packet, util::Bytes& inflated) const;
  void reencode(detail::LazyFrame& out, util::ByteView frame, const detail::InnerView& inner,
                RuleOutcome outcome, util::ByteView packet, bool wrapped, bool batched,
                util::ByteView batchRest) const;

  const config::ProtocolPacketIds& ids_;
  CodecOptions options_;
  PacketRules rules_;
  SplitStore splitFragments_;
  std::vector<std::uint8_t> framePacketIds_;

  // Identifier -> deciding slot + 1 (0: none), rebuilt when the active entry's table changes.
  std::array<std::uint8_t, 256> slotById_{};
  config::ProtocolPacketIds slotTableIds_;
  bool slotTableBuilt_ = false;
};

}  // namespace zarn::codec
