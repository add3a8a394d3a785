/*
 * Exercises the parking, joining and release of split packet fragments. Each test builds its own
 * store and drives it call by call, so every call starts from what the earlier ones left and their
 * order matters. Fragments are filed under a key made of a direction and a player, and they leave
 * when a packet is complete, a player is dropped or the store is cleared. Limits apply at two
 * levels: caps for each key, and a budget that follows the source address across keys. The last
 * test covers the other path, where fragments are forwarded as they arrive.
 */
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
  // The rows share one store, so each byte count builds on the rows before. With 6 bytes held, 5
  // more would make 11 and are refused, while 4 make exactly 10. The replacement gives back its
  // old 4 bytes and adds 2, which leaves 8. The refused fourth fragment is empty, so only the
  // fragment cap can stop it.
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
  // Index 1 is parked only for packet 8, so packet 7 still has a gap. The failed take must leave
  // all three fragments in place.
  EXPECT_FALSE(store.takeComplete(key, 7, 3));
  EXPECT_EQ(store.fragmentsHeld(key), 3u);

  ASSERT_TRUE(store.store(key, 7, 1, 3, util::toBytes("B")));
  EXPECT_EQ(store.takeComplete(key, 7, 3), util::toBytes("ABC"));
  EXPECT_EQ(store.fragmentsHeld(key), 1u);
  EXPECT_EQ(store.bytesHeld(key), 1u);
  // A count of zero gives an empty packet that is present, unlike the failed take above, which
  // gives none.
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

// What peers park is charged to their source across all their keys, with a smaller share before
// the handshake, and everything is released when a key leaves.
TEST(SplitStore, FragmentsAreChargedToTheirSourceAndInTotal) {
  // The caps for each key are set wide, so only the budget can refuse a step here.
  SplitStore store({.maxFragments = 100, .maxBytes = 1000},
                   {.total = 250, .perSource = 100, .perPendingSource = 40});
  const SplitSource pending{"127.0.0.5", false};
  const SplitSource done{"127.0.0.5", true};
  const SplitSource other{"127.0.0.6", true};
  const SplitSource game{};
  struct Step {
    const char* name;
    const char* chp;
    SplitSource source;
    std::uint16_t id;
    std::size_t size;
    bool stored;
  };
  const Step kSteps[] = {
      {"within the share before the handshake", "WIFI:127.0.0.5:1", pending, 1, 30, true},
      {"a second port of the same source shares it", "WIFI:127.0.0.5:2", pending, 2, 20, false},
      {"after the handshake the whole share", "WIFI:127.0.0.5:2", done, 2, 60, true},
      {"past the source's share", "WIFI:127.0.0.5:3", done, 3, 20, false},
      {"another source has its own", "WIFI:127.0.0.6:1", other, 4, 100, true},
      {"the game counts in the total only", "WIFI:127.0.0.6:1", game, 5, 60, true},
      {"past the total", "WIFI:127.0.0.7:1", SplitSource{"127.0.0.7", true}, 6, 10, false},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const std::string key = SplitStore::keyFor(s.source.address.empty() ? 1 : 2, s.chp);
    EXPECT_EQ(store.store(key, s.id, 1, 2, Bytes(s.size, 0x41), s.source), s.stored);
  }
  EXPECT_EQ(store.budget().heldBy("127.0.0.5"), 90u);
  EXPECT_EQ(store.budget().total(), 250u);
  // Leaving releases the share; a completed packet releases its bytes.
  store.dropPlayer("WIFI:127.0.0.5:2");
  EXPECT_EQ(store.budget().heldBy("127.0.0.5"), 30u);
  const std::string key = SplitStore::keyFor(2, "WIFI:127.0.0.5:1");
  // Index 1 of this packet has held 30 bytes since before the handshake. Index 0 completes it, and
  // the take gives back all 35.
  ASSERT_TRUE(store.store(key, 1, 0, 2, Bytes(5, 0x42), done));
  EXPECT_TRUE(store.takeComplete(key, 1, 2));
  EXPECT_EQ(store.budget().heldBy("127.0.0.5"), 0u);
  store.clear();
  EXPECT_EQ(store.budget().total(), 0u);
}

// Towards the game a decided packet keeps only the indices of its fragments, and a done one only
// its id, whatever its fragments weighed.
TEST(SplitStore, JudgedPacketsTowardsTheGameHoldNoBytes) {
  SplitStore store({.maxFragments = 10, .maxBytes = 100});
  const std::string key = SplitStore::keyFor(2, "WIFI:127.0.0.5:1");
  const SplitSource source{"127.0.0.5", true};
  using A = SplitStore::Arrival;
  const auto arrive = [&](std::uint32_t index, std::size_t size) {
    return store.arriveTowardsGame(key, {.count = 3, .id = 9, .index = index}, Bytes(size, 0x41), source)
        .action;
  };
  EXPECT_EQ(arrive(2, 40), A::forward);
  EXPECT_EQ(store.bytesHeld(key), 40u);
  EXPECT_EQ(arrive(0, 40), A::judgePrefix);
  // The bytes go but indices 2 and 0 stay, which is how the store knows that index 1 completes the
  // packet.
  store.markJudged(key, {.count = 3, .id = 9, .index = 0}, Bytes(40, 0x41), false, source);
  EXPECT_EQ(store.bytesHeld(key), 0u);
  EXPECT_EQ(store.fragmentsHeld(key), 2u);
  EXPECT_EQ(arrive(1, 90), A::forward);  // its bytes are not needed: not even the cap applies
  EXPECT_EQ(store.fragmentsHeld(key), 0u);
  EXPECT_EQ(arrive(1, 90), A::cut);  // done
  EXPECT_EQ(store.budget().total(), 0u);
}

}  // namespace
}  // namespace zarn::codec
