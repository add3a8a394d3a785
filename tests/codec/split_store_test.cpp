#include "codec/split_store.h"

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace zarn::codec {
namespace {

using util::Bytes;

TEST(SplitStore, BoundsRefuseWhatWouldPassTheCaps) {
  SplitStore store({.maxFragments = 3, .maxBytes = 10});
  const std::string key = SplitStore::keyFor(2, "WIFI:127.0.0.2:1");
  EXPECT_EQ(key, "2_WIFI:127.0.0.2:1");

  struct Step {
    const char* name;
    std::uint16_t id;
    std::uint32_t index;
    std::uint32_t count;
    std::size_t size;
    bool stored;
    std::size_t bytesAfter;
  };
  const Step kSteps[] = {
      {"index not below count", 1, 2, 2, 1, false, 0},
      {"count above the fragment cap", 1, 0, 4, 1, false, 0},
      {"a fragment larger than the byte cap", 1, 0, 2, 11, false, 0},
      {"first fragment", 1, 0, 3, 6, true, 6},
      {"one that would pass the byte cap", 1, 1, 3, 5, false, 6},
      {"one that just fits", 1, 1, 3, 4, true, 10},
      {"a replacement counts its own size only", 1, 1, 3, 2, true, 8},
      {"third fragment", 2, 0, 2, 0, true, 8},
      {"a fourth fragment", 2, 1, 2, 0, false, 8},
      {"a replacement under the fragment cap", 2, 0, 2, 1, true, 9},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(store.store(key, s.id, s.index, s.count, Bytes(s.size, 0x41)), s.stored);
    EXPECT_EQ(store.bytesHeld(key), s.bytesAfter);
    EXPECT_LE(store.fragmentsHeld(key), 3u);
  }
}

TEST(SplitStore, TakesOnlyCompletePacketsInIndexOrder) {
  SplitStore store;
  const std::string key = SplitStore::keyFor(1, "BT:127.0.0.2:1");
  ASSERT_TRUE(store.store(key, 7, 2, 3, util::toBytes("C")));
  ASSERT_TRUE(store.store(key, 7, 0, 3, util::toBytes("A")));
  ASSERT_TRUE(store.store(key, 8, 1, 3, util::toBytes("x")));  // another packet of the same key
  EXPECT_FALSE(store.takeComplete(key, 7, 3));
  EXPECT_EQ(store.fragmentsHeld(key), 3u);

  ASSERT_TRUE(store.store(key, 7, 1, 3, util::toBytes("B")));
  EXPECT_EQ(store.takeComplete(key, 7, 3), util::toBytes("ABC"));
  EXPECT_EQ(store.fragmentsHeld(key), 1u);
  EXPECT_EQ(store.bytesHeld(key), 1u);
  EXPECT_EQ(store.takeComplete(key, 9, 0), Bytes{});
}

TEST(SplitStore, DropPlayerRemovesEveryDirectionOfThatPlayerOnly) {
  SplitStore store;
  for (int direction : {1, 2, 3}) {
    ASSERT_TRUE(store.store(SplitStore::keyFor(direction, "WIFI:127.0.0.2:1"), 1, 0, 2, util::toBytes("a")));
  }
  // A key that only ends like the dropped one.
  ASSERT_TRUE(store.store(SplitStore::keyFor(2, "X_WIFI:127.0.0.2:1"), 1, 0, 2, util::toBytes("b")));
  store.dropPlayer("WIFI:127.0.0.2:1");
  EXPECT_EQ(store.keyCount(), 1u);
  EXPECT_EQ(store.fragmentsHeld(SplitStore::keyFor(2, "X_WIFI:127.0.0.2:1")), 1u);
}

}  // namespace
}  // namespace zarn::codec
