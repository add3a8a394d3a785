// Fragments of split packets waiting for the rest of their packet.
//
// Keyed first by "<direction>_<connection key>" (so two players, or one player's two directions,
// never mix) and then by split id and index. Fragments of a packet that never completes stay
// until the player's record leaves the registry (dropPlayer) or the session ends (clear).
//
// Bounded: per key at most `maxFragments` fragments and `maxBytes` fragment bytes; a split count
// above `maxFragments`, or an index not below its count, is never stored. A remote player can
// therefore hold no more than 2 x (maxBytes + maxFragments x a map node) here, one key per
// direction.
//
// Thread: the main queue (owned by the frame codec of the session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"

namespace zarn::codec {

inline constexpr std::size_t kDefaultMaxSplitFragments = 1024;
inline constexpr std::size_t kDefaultMaxSplitBytes = 4u << 20;

class SplitStore {
 public:
  struct Limits {
    std::size_t maxFragments = kDefaultMaxSplitFragments;  // per key; also the largest split count
    std::size_t maxBytes = kDefaultMaxSplitBytes;          // fragment bytes per key
  };

  SplitStore() = default;
  explicit SplitStore(Limits limits) : limits_(limits) {}

  // "%d_%@": the direction in decimal, "_", the connection key.
  static std::string keyFor(int direction, std::string_view chp);

  // Stores (or replaces) one fragment. False when refused by the bounds above.
  bool store(const std::string& key, std::uint16_t splitId, std::uint32_t index, std::uint32_t count,
             util::ByteView fragment);

  // When every index 0 .. count-1 of `splitId` is held, removes them and returns them joined in
  // index order (a count of 0 gives an empty packet at once). Otherwise nothing is removed.
  std::optional<util::Bytes> takeComplete(const std::string& key, std::uint16_t splitId, std::uint32_t count);

  // Drops every key of this connection key, in every direction.
  void dropPlayer(std::string_view chp);
  void clear() { keys_.clear(); }

  std::size_t bytesHeld(const std::string& key) const;
  std::size_t fragmentsHeld(const std::string& key) const;
  std::size_t keyCount() const { return keys_.size(); }
  const Limits& limits() const { return limits_; }

 private:
  struct Held {
    std::map<std::pair<std::uint16_t, std::uint32_t>, util::Bytes> fragments;  // (id, index)
    std::size_t bytes = 0;
  };

  Limits limits_;
  std::map<std::string, Held, std::less<>> keys_;
};

}  // namespace zarn::codec
