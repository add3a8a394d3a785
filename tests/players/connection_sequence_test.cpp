// A connection's numbers: the window around the highest datagram number heard, the reliable index
// expected next, and both across the wrap of their 24 bits.
#include "players/connection_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zarn::players {
namespace {

constexpr std::uint32_t kMask = 0xFFFFFF;

// A connection that has counted up to `n` (datagram number and reliable index alike) in steps it
// could take.
ConnectionSequence reached(std::uint32_t n) {
  ConnectionSequence s;
  for (std::uint32_t at = 0;; at = std::min(at + 0x100000, n)) {
    s.heard(at, at);
    if (at == n) return s;
  }
}

TEST(ConnectionSequence, AFreshConnectionExpectsItsFirstNumbers) {
  const ConnectionSequence fresh;
  EXPECT_TRUE(fresh.inWindow(0));
  EXPECT_TRUE(fresh.inWindow(ConnectionSequence::kAhead - 1));
  EXPECT_FALSE(fresh.inWindow(ConnectionSequence::kAhead));
  EXPECT_FALSE(fresh.inWindow(0x400000));
  EXPECT_TRUE(fresh.nextReliable(0));
  EXPECT_FALSE(fresh.nextReliable(1));
}

TEST(ConnectionSequence, TheWindowAndTheNextIndexAcrossTheWrap) {
  struct Case {
    const char* name;
    std::uint32_t highest;  // datagram number and reliable index heard last
    std::uint32_t datagram;
    bool inWindow;
    std::uint32_t reliable;
    bool next;
  };
  const Case cases[] = {
      {"mid-range, next", 1000, 1001, true, 1001, true},
      {"mid-range, far", 1000, 1000 + 0x400000, false, 1002, false},
      {"last number before the wrap, 0 next", kMask, 0, true, 0, true},
      {"just before the wrap, ahead across it", kMask - 3, 60, true, 0, false},
      {"just before the wrap, one past the window across it", kMask - 3, 61, false, kMask - 2, true},
      {"just after the wrap, behind across it", 5, kMask - 58, true, 6, true},
      {"just after the wrap, one behind the window across it", 5, kMask - 59, false, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionSequence s = reached(c.highest);
    EXPECT_EQ(s.inWindow(c.datagram), c.inWindow);
    EXPECT_EQ(s.nextReliable(c.reliable), c.next);
  }
}

TEST(ConnectionSequence, NumbersOnlyMoveForward) {
  ConnectionSequence s;
  s.heard(500, 300);
  s.heard(480, 290);  // a late datagram: nothing moves back
  EXPECT_TRUE(s.nextReliable(301));
  EXPECT_TRUE(s.inWindow(500 + ConnectionSequence::kAhead));
  EXPECT_FALSE(s.inWindow(500 + ConnectionSequence::kAhead + 1));
  s.heard(510, std::nullopt);  // no reliable message in it
  EXPECT_TRUE(s.nextReliable(301));
  EXPECT_TRUE(s.inWindow(510 + ConnectionSequence::kAhead));
}

}  // namespace
}  // namespace zarn::players
