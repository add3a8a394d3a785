// The game-packet processor of a hosted world: splits a RakNet data frame into its inner packets,
// reassembles split packets, takes the wrapper byte and batch packets off, hands every inner packet
// (every entry of a batch) to the packet rules and rebuilds the frame when a rule changed or
// dropped one.
//
//   DataFrame:   | 0x80..0x8F | seq u24le | InnerPacket ... |
//   InnerPacket: | flags u8 | bits u16be | reliability 0/3/7/10 | split header 10? | payload ceil(bits/8) |
//       flags: bits 5-7 reliability, 0x10 split, bits 0-3 zero; behind the bit length:
//              reliable (2, 3, 4, 6, 7)         message index u24
//              sequenced (1, 4)                 sequencing index u24
//              ordered or sequenced (1, 3, 4, 7) order index u24, channel u8
//              split header: count u32be, id u16be, index u32be
//   payload:     | wrapper byte? | identifier | body |
//   batch:       | BATCH | n u32be | n bytes zlib |   inflated: (| len u32be | game packet |)*
//
// A pure core: bytes in, bytes out, no socket; the time (for the inflate budget) comes from the
// clock it is given. A frame that no rule changes is handed back as the very bytes that came in,
// without a copy and without a heap allocation (the output is only built from the first change on).
//
// Towards the game every packet the game could assemble passes the rules, and what cannot be read
// does not go on: the rest of a frame from the first unreadable byte on is cut, a batch that
// cannot be read whole (or not within the inflate caps) becomes the drop placeholder, and the
// verdict on a split packet travels with its fragment 0 (see the split store):
//   - fragment 0 completing the packet: the joined packet is judged, and fragment 0 carries the
//     verdict (a changed packet whose change lies within fragment 0 is re-split; any other change
//     refuses it);
//   - fragment 0 of an incomplete packet: judged alone, when the rules can tell from it; when they
//     cannot, fragment 0 becomes the placeholder and the rules see the whole packet once it has
//     come, for their effects alone;
//   - a fragment of a packet whose fragment 0 has gone out is passed on once; copies never.
// From the game (to a remote player or to the fake player) whatever cannot be read is forwarded as
// it came, and a split packet is judged when it completes, its frame going out as it came.
//
// What does not reach its destination is counted by reason in the counts the codec is given: a
// packet a rule drops or whose change cannot be carried (ruleVerdict), the unreadable rest of a
// frame or batch towards the game (unreadable, or truncated when a length runs past the end), a
// split fragment past its bounds (splitBudget, counted by the split store). Drops inside a frame
// are counted only when the rebuilt frame goes out (not when a rule ends the session, or a frame
// from the game goes on as it came), and counting allocates nothing.
//
// Thread: the main queue, inside the datagram callbacks. The split store is session state: the
// running session lends its own store (lendSplitStore) and takes it back when it ends, and the
// registry's removal listener calls dropPlayer for every record that leaves.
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
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "players/mc_player.h"
#include "util/bytes.h"
#include "util/drop_counts.h"
#include "util/lendable.h"

namespace zarn::codec {

namespace detail {
struct InnerView;
class LazyFrame;
struct FrameWalk;
struct BatchRewrite;
}  // namespace detail

inline constexpr std::size_t kDefaultMaxInflatedFromPlayer = 512u << 10;
inline constexpr std::size_t kDefaultInflateBytesPerSecond = 2u << 20;

// Bounds on what outside input may make the codec hold or do.
struct CodecOptions {
  std::size_t maxSplitFragments = kDefaultMaxSplitFragments;  // per player and direction
  std::size_t maxSplitBytes = kDefaultMaxSplitBytes;          // per player and direction
  std::size_t maxInflatedBytes = kDefaultMaxInflatedBytes;    // one batch from the game, inflated
  // One batch from a player, inflated, and what a player's batches may inflate to per second.
  std::size_t maxInflatedBytesFromPlayer = kDefaultMaxInflatedFromPlayer;
  std::size_t inflateBytesPerSecond = kDefaultInflateBytesPerSecond;
  // Split bytes held in all, per source and per source whose handshake is in progress.
  std::size_t maxSplitBytesTotal = kDefaultMaxSplitBytesTotal;
  std::size_t maxSplitBytesPerSource = kDefaultMaxSplitBytesPerSource;
  std::size_t maxSplitBytesPending = kDefaultMaxSplitBytesPending;
};

// "maxSplitFragments", "maxSplitBytes", "maxInflatedBytes", "maxInflatedBytesFromPlayer",
// "inflateBytesPerSecond", "maxSplitBytesTotal", "maxSplitBytesPerSource", "maxSplitBytesPending";
// a missing or non-positive value keeps the default.
CodecOptions codecOptionsFromSettings(const platform::Settings& settings);

// An empty split store with the options' bounds.
SplitStore makeSplitStore(const CodecOptions& options);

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
  // `ids` is the one live table of the active protocol entry; it must outlive the codec. Drops are
  // counted in `drops` (the relay's counts), which must outlive the codec; without, in its own.
  explicit FrameCodec(const config::ProtocolPacketIds& ids, CodecOptions options = {},
                      util::DropCounts* drops = nullptr);
  FrameCodec(const FrameCodec&) = delete;
  FrameCodec& operator=(const FrameCodec&) = delete;

  // The clock of the inflate budget; without one a player's batches are bounded one by one only.
  void setClock(const platform::MainQueue* clock) { clock_ = clock; }

  // Processes one data frame travelling in `direction`, for `player` (the remote player's record,
  // or the fake player's in DirectionToFakePlayer). The caller holds `player` for the call (the
  // disconnection rule may take the record out of the registry). `frame` must stay valid while
  // the result is used. A rebuilt frame keeps bytes 0-3 of the received one.
  DecodedFrame decode84(util::ByteView frame, const players::PlayerPtr& player, Direction direction);

  // The packet rules, registered by their owners at start-up.
  PacketRules& rules() { return rules_; }

  // "%02X" of each inner packet's identifier in the frame last processed, in frame order. Filled
  // for frames to the fake player (whose login waits for given replies); every call empties it.
  std::vector<std::string> framePacketIds() const;
  const std::vector<std::uint8_t>& framePacketIdBytes() const { return framePacketIds_; }
  void clearFramePacketIds() { framePacketIds_.clear(); }

  // The split store in use: the running session's while it lends its own, the codec's otherwise.
  SplitStore& splitFragments() { return *splitFragments_; }
  const SplitStore& splitFragments() const { return *splitFragments_; }
  void lendSplitStore(SplitStore& store) {
    store.countDropsIn(drops_);
    splitFragments_.lend(store);
  }
  void giveBackSplitStore() {
    splitFragments_->countDropsIn(nullptr);
    splitFragments_.giveBack();
  }
  void clearSplitFragments() { splitFragments_->clear(); }
  // A record leaves the registry: its fragments go, in every direction.
  void dropPlayer(std::string_view chp) { splitFragments_->dropPlayer(chp); }

  const CodecOptions& options() const { return options_; }
  // What this codec has dropped, by reason.
  const util::DropCounts& drops() const { return *drops_; }

 private:
  // What becomes of one payload. A replaced payload's new bytes go to the caller's buffer, so the
  // frame walk passes only this byte around (it runs for every inner packet of every frame).
  enum class Verdict : std::uint8_t {
    left,        // goes on as it came
    replaced,    // the buffer's bytes go in its place
    deferred,    // the beginning of a split packet that the rules cannot judge alone
    unreadable,  // from the game: the frame goes on as it came from here on
    stop,        // a rule ended the session: the frame goes on as it came
  };
  struct Walk {
    Direction direction;
    const players::PlayerPtr& player;
    bool rebuildable;            // a change can still reach the output
    bool partial;                // the beginning of a split packet
    std::uint32_t datagram = 0;  // the number of the datagram that carried the packet
  };

  // The steps of decode84: the rule slots built for the active table, a split packet judged, a
  // replacement put in the output, and the frame that goes on.
  void refreshSlotTable();
  Verdict judgeSplit(detail::FrameWalk& walk, const detail::InnerView& inner, util::Bytes& replacement);
  void putReplacement(detail::FrameWalk& walk, const detail::InnerView& inner,
                      const util::Bytes& replacement);
  [[gnu::always_inline]] inline DecodedFrame finishFrame(detail::FrameWalk& walk, std::size_t unreadableFrom,
                                                         util::DropReason why);

  const PacketRule* ruleFor(std::uint8_t identifier) const;
  // Whether a non-empty payload is a batch or has a rule slot (a cheap look before examine()).
  bool ruled(const std::uint8_t* payload, std::size_t length) const;
  Verdict examine(util::ByteView payload, const Walk& walk, util::Bytes& replacement);
  // Cold paths, kept out of the frame walk.
  Verdict examineBatch(util::ByteView packet, bool wrapped, const Walk& walk, util::Bytes& replacement);
  Verdict refuseBatch(bool wrapped, const Walk& walk, util::DropReason why, util::Bytes& replacement);
  std::optional<util::Bytes> inflateBatch(util::ByteView compressed, const Walk& walk);
  Verdict judgeEntries(detail::BatchRewrite& batch, bool wrapped, const Walk& walk);
  Verdict rebuiltBatch(detail::BatchRewrite& batch, bool wrapped, const Walk& walk, util::Bytes& replacement);
  Verdict splitTowardsGame(util::ByteView frame, const detail::InnerView& inner, const Walk& walk, bool& cut,
                           util::Bytes& replacement);
  Verdict splitFromGame(util::ByteView frame, const detail::InnerView& inner, const Walk& walk,
                        bool& rebuild);
  util::Bytes placeholder(bool wrapped) const;
  // A drop inside the frame being walked: counted once the rebuilt frame goes out.
  void dropInFrame(util::DropReason reason) {
    frameDrops_.add(reason);
    frameDropped_ = true;
  }
  util::Bytes wrap(util::ByteView packet, bool wrapped) const;

  const config::ProtocolPacketIds& ids_;
  CodecOptions options_;
  const platform::MainQueue* clock_ = nullptr;
  PacketRules rules_;
  util::Lendable<SplitStore> splitFragments_;
  std::vector<std::uint8_t> framePacketIds_;
  util::DropCounts ownDrops_;
  util::DropCounts* drops_;
  util::DropCounts frameDrops_;  // the frame being walked; all zero unless frameDropped_
  bool frameDropped_ = false;

  // Identifier -> deciding slot + 1 (0: none), rebuilt when the active entry's table changes.
  std::array<std::uint8_t, 256> slotById_{};
  config::ProtocolPacketIds slotTableIds_;
  bool slotTableBuilt_ = false;
};

}  // namespace zarn::codec
