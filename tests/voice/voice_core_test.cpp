// The jitter buffer and the voice arithmetic, as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "voice/jitter_buffer.h"
#include "voice/voice_mix.h"

namespace zarn::voice {
namespace {

// A frame of one sample whose value names it.
util::Bytes frameOf(int value) {
  util::Bytes b(2);
  putSample(b, 0, static_cast<std::int16_t>(value));
  return b;
}

struct Step {
  enum Op { store, take } op;
  int index;       // store: the frame index; take: the frame expected to play, -1 for silence
  int value = -1;  // store: the frame's content when it differs from its index
};

struct JitterCase {
  const char* name;
  bool waiting;
  std::uint8_t target;
  std::uint8_t read;
  std::vector<Step> steps;
  // after the steps
  bool waitingAfter;
  std::uint8_t targetAfter;
  std::uint8_t readAfter;
  std::size_t fillAfter;
};

TEST(JitterBufferTest, Cases) {
  using S = Step;
  const JitterCase cases[] = {
      {"a new buffer starts once two frames are in, at the oldest",
       true,
       2,
       0,
       {{S::store, 1}, {S::take, -1}, {S::store, 2}, {S::take, 1}, {S::take, 2}},
       false,
       2,
       3,
       0},
      {"the fill completed by frame 0 starts at slot 255",
       true,
       2,
       0,
       {{S::store, 255}, {S::store, 0}, {S::take, 255}, {S::take, 0}},
       false,
       2,
       1,
       0},
      {"an empty read slot while others hold frames is silence, stepped past, target kept",
       false,
       2,
       5,
       {{S::store, 7}, {S::take, -1}, {S::take, -1}, {S::take, 7}},
       false,
       2,
       8,
       0},
      {"an underrun on an empty buffer raises the target to 3 and waits for three frames",
       false,
       2,
       0,
       {{S::take, -1}, {S::store, 10}, {S::store, 11}, {S::take, -1}, {S::store, 12}, {S::take, 10}},
       false,
       3,
       11,
       2},
      {"the target stops at 8", false, 8, 0, {{S::take, -1}}, true, 8, 1, 0},
      {"while waiting nothing plays",
       true,
       3,
       0,
       {{S::store, 0}, {S::store, 1}, {S::take, -1}, {S::take, -1}},
       true,
       3,
       0,
       2},
      {"target 2 and fill 3 empties two slots from the read slot",
       false,
       2,
       0,
       {{S::store, 0}, {S::store, 1}, {S::store, 2}, {S::take, 2}},
       false,
       2,
       3,
       0},
      {"target 5 and fill 6 empties four slots",
       false,
       5,
       0,
       {{S::store, 0},
        {S::store, 1},
        {S::store, 2},
        {S::store, 3},
        {S::store, 4},
        {S::store, 5},
        {S::take, 4},
        {S::take, 5}},
       false,
       5,
       6,
       0},
      {"a frame index in use replaces that slot's frame",
       true,
       2,
       0,
       {{S::store, 3, 30}, {S::store, 3, 31}, {S::store, 4}, {S::take, 31}, {S::take, 4}},
       false,
       2,
       5,
       0},
  };
  for (const JitterCase& c : cases) {
    SCOPED_TRACE(c.name);
    players::VoiceSlots slots;
    std::uint8_t read = c.read, target = c.target;
    bool waiting = c.waiting;
    JitterBuffer buffer{slots, read, waiting, target};
    for (const Step& s : c.steps) {
      if (s.op == Step::store) {
        buffer.store(static_cast<std::uint8_t>(s.index), frameOf(s.value < 0 ? s.index : s.value));
      } else {
        const std::optional<util::Bytes> played = buffer.take();
        if (s.index < 0) {
          EXPECT_FALSE(played) << "silence expected";
        } else {
          ASSERT_TRUE(played) << "frame " << s.index << " expected";
          EXPECT_EQ(sampleAt(*played, 0), s.index);
        }
      }
    }
    EXPECT_EQ(waiting, c.waitingAfter);
    EXPECT_EQ(target, c.targetAfter);
    EXPECT_EQ(read, c.readAfter);
    EXPECT_EQ(buffer.fill(), c.fillAfter);
  }
}

TEST(JitterBufferTest, EmptyFramesAreNotStoredAndLongOnesAreCut) {
  players::VoiceSlots slots;
  std::uint8_t read = 0, target = 2;
  bool waiting = true;
  JitterBuffer buffer{slots, read, waiting, target};
  buffer.store(1, {});
  EXPECT_EQ(buffer.fill(), 0u);
  buffer.store(1, util::Bytes(16000, 0x11));
  EXPECT_EQ(slots[1].size(), kMaxVoiceFrameBytes);
}

// A frame stored in a slot without a buffer takes the last spare (a longer frame's that played),
// holds only its own bytes, and plays as it came; a slot that has a buffer keeps it.
TEST(JitterBufferTest, StoredFramesTakeSpareBuffers) {
  players::VoiceSlots slots;
  std::uint8_t read = 0, target = 1;
  bool waiting = true;
  std::vector<util::Bytes> spares{util::Bytes(8, 0x22), util::Bytes(744, 0x33)};
  const std::uint8_t* spare = spares.back().data();
  JitterBuffer buffer{slots, read, waiting, target, &spares};
  buffer.store(4, util::Bytes{1, 2, 3, 4});
  EXPECT_EQ(slots[4].data(), spare);
  EXPECT_EQ(spares.size(), 1u);
  buffer.store(4, util::Bytes{5, 6});
  EXPECT_EQ(spares.size(), 1u);
  EXPECT_EQ(buffer.take(), (util::Bytes{5, 6}));

  // A cut keeps the cut frames' buffers while the spares have room (at target 1 the fill of 2 cuts
  // both), and frees them where there is none.
  buffer.store(5, util::Bytes{7});  // takes the last spare
  buffer.store(6, util::Bytes{8});
  EXPECT_EQ(buffer.fill(), 0u);
  EXPECT_EQ(spares, (std::vector<util::Bytes>{{7}, {8}}));
  std::vector<util::Bytes> noRoom;
  JitterBuffer full{slots, read, waiting, target, &noRoom};
  full.store(7, util::Bytes{9});
  full.store(8, util::Bytes{10});
  EXPECT_EQ(full.fill(), 0u);
  EXPECT_TRUE(noRoom.empty());
}

// A sender who stores each frame just behind the read slot (255 slots ahead, the last slot a cut
// reaches) keeps more than the target plus one, but the cuts' steps sweep his frames away before
// the fill passes 26: the bound the header gives, whatever the target and however often we play.
TEST(JitterBufferTest, ScatteredIndicesHoldMoreThanTheTargetButStayBounded) {
  for (const std::uint8_t startTarget : {kInitialTarget, kMaxTarget}) {
    for (const int takeEvery : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "target " << int(startTarget) << ", a take every " << takeEvery);
      players::VoiceSlots slots;
      std::uint8_t read = 0, target = startTarget;
      bool waiting = true;
      JitterBuffer buffer{slots, read, waiting, target};
      std::size_t most = 0;
      for (int n = 0; n < 3000; ++n) {
        buffer.store(waiting ? static_cast<std::uint8_t>(n) : static_cast<std::uint8_t>(read - 1),
                     frameOf(n));
        most = std::max(most, buffer.fill());
        if (n % takeEvery == 0) buffer.take();
      }
      EXPECT_GT(most, std::size_t{target} + 1u);
      EXPECT_LE(most, 26u);
    }
  }
}

TEST(VoiceMixTest, VolumeTable) {
  struct Case {
    std::int8_t volume;
    std::int64_t in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1, 1200, 200},     {2, 1200, 240},      {3, 1200, 300},  {4, 1200, 400},
      {5, 1200, 600},     {6, 1200, 1200},     {7, 1200, 1200}, {8, 1200, 1200},
      {9, 1200, 2400},    {10, 1200, 3600},    {5, -7, -3},     {1, -5, 0},  // truncated toward zero
      {10, 20000, 32767}, {9, -20000, -32768},                               // saturated, not wrapped
      {7, 40000, 32767},  {7, -40000, -32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "volume " << int{c.volume} << ", sample " << c.in);
    EXPECT_EQ(scaleVolume(c.in, c.volume), c.out);
  }
}

TEST(VoiceMixTest, MixMinusLeavesOutOnlyTheListenersOwnVoice) {
  util::Bytes a(6), b(6), c(4), mic(6);
  for (std::size_t i = 0; i < 3; ++i) {
    putSample(a, i, 1000);
    putSample(b, i, -300);
    putSample(mic, i, 20);
  }
  putSample(c, 0, 30000), putSample(c, 1, 30000);  // short and loud
  const util::ByteView frames[] = {a, b, c};
  std::vector<std::int32_t> sum(5, 99);  // what a longer cycle left in it
  sumCycle(frames, mic, 3, sum);
  EXPECT_EQ(sum, (std::vector<std::int32_t>{30720, 30720, 720}));

  struct Case {
    const char* name;
    std::size_t self;
    std::int8_t volume;
    std::vector<std::int32_t> samples;
  };
  const Case cases[] = {
      {"a hears b, c and the microphone", 0, 7, {29720, 29720, -280}},
      {"b hears a, c and the microphone, clipped", 1, 7, {31020, 31020, 1020}},
      {"c hears a, b and the microphone past his own end", 2, 7, {720, 720, 720}},
      {"at volume 9", 2, 9, {1440, 1440, 1440}},
      {"a at volume 10 clips instead of wrapping", 0, 10, {32767, 32767, -840}},
  };
  util::Bytes frame(9, 0xEE);  // one buffer for every case, as the engine keeps it
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    mixMinusFrame(sum, frames[k.self], k.volume, 42, frame);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(frame[0], 42);
    const util::ByteView pcm = util::ByteView(frame).subspan(1);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sampleAt(pcm, i), k.samples[i]) << "sample " << i;
  }
}

}  // namespace
}  // namespace zarn::voice
