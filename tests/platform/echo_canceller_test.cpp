// The echo canceller between the voice unit's two devices: every captured block is cancelled
// against one played block, oldest first, whatever order the two threads' slices come in, so
// speexdsp never reports a missing or surplus far-end block, and the echo does go.
#include "platform/linux/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "stderr_capture.h"

namespace zarn::platform::linux_impl {
namespace {

constexpr std::size_t kBlock = EchoPairing::kBlock;
constexpr std::size_t kSlice = 3 * kBlock;

// "P" a slice played, "C" a slice captured, each of three blocks. Played blocks are numbered from 1
// (every sample holds the number); `paired` lists, per captured block, the number it was cancelled
// against (0: silence).
struct PairingCase {
  const char* name;
  std::string steps;
  std::vector<int> paired;
};

TEST(EchoPairing, EachCapturedBlockTakesTheOldestPlayedBlockOnce) {
  const PairingCase cases[] = {
      {"in step, playback first", "PCPC", {1, 2, 3, 4, 5, 6}},
      {"capture before anything played", "CPC", {0, 0, 0, 1, 2, 3}},
      {"two slices played in a row", "PPCC", {1, 2, 3, 4, 5, 6}},
      {"two slices captured in a row", "PCCP", {1, 2, 3, 0, 0, 0}},
      {"playback far ahead: the oldest go", "PPPPC", {7, 8, 9}},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPairing pairing;
    int next = 1;
    std::vector<int> paired;
    for (const char step : c.steps) {
      for (int b = 0; b < 3; ++b) {
        if (step == 'P') {
          EchoPairing::Block block;
          block.fill(static_cast<std::int16_t>(next++));
          pairing.played(block);
        } else {
          EchoPairing::Block out;
          out.fill(-1);
          pairing.take(out);
          EXPECT_EQ(std::count(out.begin(), out.end(), out[0]), static_cast<long>(kBlock));
          paired.push_back(out[0]);
        }
      }
    }
    EXPECT_EQ(paired, c.paired);
    EXPECT_LE(pairing.held(), EchoPairing::kMaxHeld);
  }
}

// White noise in [-8000, 8000], the same on every run.
class Noise {
 public:
  std::int16_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<std::int16_t>(static_cast<int>((state_ >> 16) % 16001) - 8000);
  }

 private:
  std::uint32_t state_ = 1;
};

// A loudspeaker heard by the microphone: what was played comes back at half strength, 40 samples
// (5 ms) later.
class Room {
 public:
  static constexpr std::size_t kDelay = 40;
  void play(std::int16_t* out) {
    for (std::size_t i = 0; i < kSlice; ++i) played_.push_back(out[i] = noise_.next());
  }
  void record(std::int16_t* in) {
    for (std::size_t i = 0; i < kSlice; ++i, ++heard_)
      in[i] = heard_ < kDelay ? 0 : static_cast<std::int16_t>(played_[heard_ - kDelay] / 2);
  }

 private:
  Noise noise_;
  std::vector<std::int16_t> played_;
  std::size_t heard_ = 0;
};

double energy(const std::int16_t* samples, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

// Slices as the two device threads hand them over, one of each per cycle, playback first: after a
// few seconds the echo is at least 10 dB down, and speexdsp has printed nothing.
TEST(EchoCanceller, SlicesInStepTakeTheEchoOut) {
  EchoCanceller echo;
  Room room;
  std::int16_t out[kSlice];
  std::int16_t in[kSlice];
  std::int16_t cleaned[kSlice];
  double heard = 0;
  double left = 0;
  test::StderrCapture err;
  for (int cycle = 0; cycle < 300; ++cycle) {
    room.play(out);
    echo.played(out, kSlice);
    room.record(in);
    echo.capture(in, cleaned, kSlice);
    if (cycle >= 250) {
      heard += energy(in, kSlice);
      left += energy(cleaned, kSlice);
    }
  }
  EXPECT_EQ(err.text(), "");
  ASSERT_GT(heard, 0);
  EXPECT_LT(left, heard / 10) << "echo energy left: " << left / heard;
}

// The two threads out of step in every way they can be: capture first, either side twice or many
// times in a row, a slice shorter than a block. Each captured block is still cancelled against one
// played block, so speexdsp never auto-fills or discards (and never says so on standard error), and
// the samples past the last whole block come through as they were.
TEST(EchoCanceller, SlicesOutOfStepPrintNothing) {
  const std::string steps = "CCPPPCPCCPPPPPPPPPPCCCPCPPCCCCPcPCPCpCPC";
  EchoCanceller echo;
  Noise noise;
  std::int16_t out[kSlice];
  std::int16_t in[kSlice];
  std::int16_t cleaned[kSlice];
  test::StderrCapture err;
  for (int round = 0; round < 20; ++round) {
    for (const char step : steps) {
      // A lower-case step is a slice of 100 samples, less than a block.
      const std::size_t frames = std::islower(static_cast<unsigned char>(step)) ? 100 : kSlice;
      if (step == 'P' || step == 'p') {
        for (std::size_t i = 0; i < frames; ++i) out[i] = noise.next();
        echo.played(out, frames);
      } else {
        for (std::size_t i = 0; i < frames; ++i) in[i] = noise.next();
        echo.capture(in, cleaned, frames);
        if (frames < kBlock) {
          EXPECT_TRUE(std::equal(in, in + frames, cleaned));
        }
      }
    }
  }
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace zarn::platform::linux_impl
