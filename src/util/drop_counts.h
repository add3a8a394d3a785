// What the datagram road drops, counted by reason, and the console's once-a-minute word on it.
//
// Every place that turns a datagram (or a packet inside one) away names its reason here instead of
// returning silently, so that "why did my friend not get in" has an answer: the status page shows
// the counts, and the console tells at debug level, at most once a minute per reason, how many of
// a kind went since it last told.
//
// A plain counter array and a pure report on the caller's clock. Main queue only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::util {

enum class DropReason : std::uint8_t {
  noRecord,             // for a player who has no record (and gets none)
  sourceBounds,         // the source address is past its record bounds, or no descriptor is spare
  notAConnectionStart,  // a new source's first datagram neither opens a connection nor pings
  heldBack,             // a connection whose handshake timed out, within its hold-back time
  noPlace,              // every place is held by a player in the world
  untrustedSender,      // a relay message from an address that cannot speak for its sender
  badProbe,             // a punch probe that no punching of ours asked for
  punchTarget,          // a punch request aimed at an address we never probe
  punchRate,            // a punch request past the probes a target address or a joiner may get
  foreignGamePort,      // a local datagram that is not from the game's own client port
  switchedOff,          // the hosting configuration's switch turns this path away
  unreadable,           // cannot be read as what it claims to be
  ruleVerdict,          // a packet rule kept it from its destination
  leaveHeld,            // a player's leave, kept from the game until his client has shown that it was his
  leaveCheckAnswer,     // a player's answer to a ping of ours, which the game never sent
  refusalWithheld,      // a full game's refusal, kept from a newcomer for whom a connection gave way
  placeReserved,        // a request 2 while a connection freed for a refused newcomer waits for him
  splitBudget,          // split fragments past the split budget
  truncated,            // cut short
  sendFailed,           // the socket would not take it
  kCount,
};

inline constexpr std::size_t kDropReasonCount = static_cast<std::size_t>(DropReason::kCount);

// The reason as the status page and the console name it ("noRecord" -> "no record", ...).
std::string_view dropReasonText(DropReason reason);
// The key the status page's JSON uses (the enumerator's name).
std::string_view dropReasonKey(DropReason reason);

class DropCounts {
 public:
  void add(DropReason reason, std::uint64_t n = 1) { counts_[static_cast<std::size_t>(reason)] += n; }
  // Adds every count of `other` (a tally kept aside until its drops were certain).
  void add(const DropCounts& other) {
    for (std::size_t i = 0; i < kDropReasonCount; ++i) counts_[i] += other.counts_[i];
  }
  std::uint64_t count(DropReason reason) const { return counts_[static_cast<std::size_t>(reason)]; }
  std::uint64_t total() const;

 private:
  std::array<std::uint64_t, kDropReasonCount> counts_{};
};

// Which console lines are due: one per reason whose count grew since it was last told, and that
// was last told a minute ago or more. The caller asks on a timer and logs each line at debug.
class DropReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::minutes(1);

  std::vector<std::string> due(const DropCounts& counts, Clock::time_point now);

 private:
  std::array<std::uint64_t, kDropReasonCount> told_{};
  std::array<Clock::time_point, kDropReasonCount> toldAt_{};
  std::array<bool, kDropReasonCount> everTold_{};
};

}  // namespace zarn::util
