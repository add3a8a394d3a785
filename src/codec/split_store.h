// Fragments of split packets waiting for the rest of their packet.
//
// Keyed first by "<direction>_<connection key>" (so two players, or one player's two directions,
// never mix) and then by split id and index. Fragments of a packet that never completes stay
// until the player's record leaves the registry (dropPlayer) or the session ends (clear).
//
// Bounded: per key at most `maxFragments` fragments and `maxBytes` fragment bytes; a split count
// above `maxFragments`, or an index not below its count, is never stored. Every byte kept is also
// charged to the fragment's source in the SplitBudget (per source address and in total), so the
// number of keys a peer opens does not multiply what it can park here.
//
// Towards the game the store also remembers, per split id, how far the packet has come, because
// the verdict on a split packet is carried by its fragment 0 (see arriveTowardsGame):
//
//   open ──fragment 0, packet incomplete──> judged (decided | deferred) ──all indices seen──> done
//     └──fragment 0 completes the packet──────────────────────────────────────────────────> done
//
// A judged packet that was decided keeps only the indices of its fragments (their bytes are no
// longer needed); a deferred one keeps its bytes for the run of the rules on the whole packet.
// A done packet keeps no bytes; the last kDoneHeld done ids of a key are remembered so that a
// fragment resent for them never reaches the game a second time.
//
// A fragment refused by a bound is counted (DropReason::splitBudget, or unreadable for an index
// past its count) in the counts the store is given; a fragment cut towards the game carries its
// reason back to the codec, which counts it once the frame goes out.
//
// Thread: the main queue (owned by the frame codec of the session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/split_budget.h"
#include "util/bytes.h"
#include "util/drop_counts.h"

namespace zarn::codec {

inline constexpr std::size_t kDefaultMaxSplitFragments = 1024;
inline constexpr std::size_t kDefaultMaxSplitBytes = 4u << 20;

// count u32be, id u16be, index u32be
struct SplitHeader {
  std::uint32_t count = 0;
  std::uint16_t id = 0;
  std::uint32_t index = 0;
};

class SplitStore {
 public:
  struct Limits {
    std::size_t maxFragments = kDefaultMaxSplitFragments;  // per key; also the largest split count
    std::size_t maxBytes = kDefaultMaxSplitBytes;          // fragment bytes per key
  };
  // Done split ids remembered per key.
  static constexpr std::size_t kDoneHeld = 32;

  SplitStore() = default;
  explicit SplitStore(Limits limits, SplitBudget::Limits budget = {}) : limits_(limits), budget_(budget) {}

  // Where refused fragments are counted (none: not counted). The counts outlive the store's use.
  void countDropsIn(util::DropCounts* drops) { drops_ = drops; }

  // "%d_%@": the direction in decimal, "_", the connection key.
  static std::string keyFor(int direction, std::string_view chp);

  // --- from the game: keep fragments, join them when complete ---
  // Stores (or replaces) one fragment. False when refused by the bounds above.
  bool store(const std::string& key, std::uint16_t splitId, std::uint32_t index, std::uint32_t count,
             util::ByteView fragment, const SplitSource& source = {});
  // When every index 0 .. count-1 of `splitId` is held, removes them and returns them joined in
  // index order (a count of 0 gives an empty packet at once). Otherwise nothing is removed.
  std::optional<util::Bytes> takeComplete(const std::string& key, std::uint16_t splitId, std::uint32_t count);

  // --- towards the game ---
  enum class Arrival : std::uint8_t {
    cut,            // not for the game: unreadable, a duplicate, or its packet is already done
    forward,        // goes on as it came
    judgeWhole,     // fragment 0 completes the packet: judge `joined`, apply the verdict to it
    judgePrefix,    // fragment 0 of an incomplete packet: judge it alone, then call markJudged
    completionRun,  // the last fragment of a deferred packet: run the rules on `joined` for their
                    // effects (the verdict already went out with fragment 0); the fragment goes on
  };
  struct ArrivalResult {
    Arrival action = Arrival::cut;
    util::Bytes joined;
    // Why a cut fragment goes nowhere; none for a copy of what the game has already (not a loss).
    std::optional<util::DropReason> cutFor;
  };
  ArrivalResult arriveTowardsGame(const std::string& key, const SplitHeader& header, util::ByteView fragment,
                                  const SplitSource& source);
  // Fragment 0 of an incomplete packet went out with its verdict. `deferred`: the rules need the
  // whole packet for their effects, so its bytes are kept until it completes.
  void markJudged(const std::string& key, const SplitHeader& header, util::ByteView fragment0, bool deferred,
                  const SplitSource& source);

  // Drops every key of this connection key, in every direction.
  void dropPlayer(std::string_view chp);
  void clear();

  std::size_t bytesHeld(const std::string& key) const;
  std::size_t fragmentsHeld(const std::string& key) const;
  std::size_t keyCount() const { return keys_.size(); }
  const Limits& limits() const { return limits_; }
  const SplitBudget& budget() const { return budget_; }

 private:
  struct Packet {
    std::uint32_t count = 0;
    std::map<std::uint32_t, util::Bytes> fragments;  // by index; empty bytes once no longer needed
    bool judged = false;                             // fragment 0 went out
    bool deferred = false;
    bool done = false;
  };
  struct Held {
    std::map<std::uint16_t, Packet> packets;  // by split id
    std::deque<std::uint16_t> done;           // done ids, oldest first
    std::string source;                       // charged in the budget
    std::size_t bytes = 0;
    std::size_t fragments = 0;
  };
  using Keys = std::map<std::string, Held, std::less<>>;

  Held& heldFor(const std::string& key, const SplitSource& source);
  // Keeps (or replaces) the fragment under every bound; false when refused.
  bool keep(Held& held, Packet& packet, std::uint32_t index, util::ByteView fragment,
            const SplitSource& source);
  void forget(Held& held, Packet& packet);  // releases every fragment of the packet
  util::Bytes join(const Packet& packet, std::optional<util::ByteView> fragment0 = std::nullopt) const;
  void markDone(Held& held, std::uint16_t id, Packet& packet);
  void eraseKey(Keys::iterator it);
  void eraseIfEmpty(Keys::iterator it);
  void refused(util::DropReason reason) {
    if (drops_) drops_->add(reason);
  }
  static ArrivalResult cut(std::optional<util::DropReason> reason) { return {Arrival::cut, {}, reason}; }

  Limits limits_;
  SplitBudget budget_;
  Keys keys_;
  util::DropCounts* drops_ = nullptr;
};

}  // namespace zarn::codec
