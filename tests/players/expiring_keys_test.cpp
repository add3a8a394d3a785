// Keys with a time to live: found until their time, forgotten after it, the soonest to end making
// room when full, and a key put again living from its newest put.
#include "players/expiring_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::players {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringKeys, KeysLiveTheirTimeAndTheSoonestToEndMakesRoom) {
  ExpiringKeys keys(3);
  const platform::TimePoint t0{};
  keys.put("a", t0 + 5s);
  keys.put("b", t0 + 6s);
  keys.put("a", t0 + 7s);  // put again: lives from its newest put
  keys.put("c", t0 + 8s);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.contains("a", t0 + 6500ms));
  EXPECT_FALSE(keys.contains("b", t0 + 6s));
  // Full: the soonest to end ("b") makes room; "a"'s older entry does not count.
  keys.put("d", t0 + 9s);
  EXPECT_FALSE(keys.contains("b", t0));
  EXPECT_TRUE(keys.contains("a", t0));
  EXPECT_TRUE(keys.contains("d", t0));
  keys.expire(t0 + 7s);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys.contains("a", t0));
  EXPECT_TRUE(keys.contains("c", t0 + 7s));
  keys.expire(t0 + 9s);
  EXPECT_EQ(keys.size(), 0u);
}

TEST(ExpiringKeys, AFloodOfPutsStaysWithinItsBound) {
  ExpiringKeys keys(100);
  platform::TimePoint now{};
  for (int i = 0; i < 100000; ++i) {
    now += 250us;  // 4,000 a second, each living 5 s
    keys.put("k" + std::to_string(i % 1000), now + 5s);
    keys.expire(now);
    ASSERT_LE(keys.size(), 100u);
  }
  EXPECT_TRUE(keys.contains("k999", now));
  EXPECT_FALSE(keys.contains("k899", now));
}

}  // namespace
}  // namespace zarn::players
