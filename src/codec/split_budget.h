// The split-packet bytes that outside peers make the relay hold, counted across all players.
//
// Every fragment the split store keeps is charged here to its source: the address a player's
// datagrams come from (a relay player's sender identifier on the relay path), so that one peer
// cannot multiply its share by opening more source ports. A source none of whose records has
// finished its connection handshake gets a smaller share. Fragments that the game sends (no
// source) count only towards the total.
//
// Pure bookkeeping, main queue only (owned by the split store).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace zarn::codec {

inline constexpr std::size_t kDefaultMaxSplitBytesTotal = 32u << 20;
inline constexpr std::size_t kDefaultMaxSplitBytesPerSource = 4u << 20;
inline constexpr std::size_t kDefaultMaxSplitBytesPending = 256u << 10;

// Who a fragment is charged to.
struct SplitSource {
  std::string_view address;    // empty: the game
  bool handshakeDone = false;  // a record of this source has finished its connection handshake
};

class SplitBudget {
 public:
  struct Limits {
    std::size_t total = kDefaultMaxSplitBytesTotal;
    std::size_t perSource = kDefaultMaxSplitBytesPerSource;
    std::size_t perPendingSource = kDefaultMaxSplitBytesPending;  // before the handshake
  };

  SplitBudget() = default;
  explicit SplitBudget(Limits limits) : limits_(limits) {}

  // Charges `bytes` to `source`; false (nothing charged) when that would pass a limit.
  bool reserve(const SplitSource& source, std::size_t bytes);
  void release(std::string_view address, std::size_t bytes);
  void clear();

  std::size_t total() const { return total_; }
  std::size_t heldBy(std::string_view address) const;
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::map<std::string, std::size_t, std::less<>> bySource_;
  std::size_t total_ = 0;
};

}  // namespace zarn::codec
