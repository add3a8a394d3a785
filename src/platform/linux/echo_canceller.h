// The voice unit's echo canceller: speexdsp's, fed in step between the playback and the capture
// device.
//
// SDL runs the two devices on two threads, each handing over a whole slice (three blocks) per
// callback, at moments of its own. speexdsp's buffered feed (speex_echo_playback per block played,
// speex_echo_capture per block captured) keeps only two blocks of slack, so a slice of three in a row
// from either side makes it drop far-end blocks or invent them, each time with a line on standard
// error. We keep the far end ourselves instead: the playback thread queues every block it plays,
// and the capture thread cancels each captured block against the oldest played block not yet used
// (speex_echo_cancellation with both), one for one. The echo of a block can only reach the
// microphone after it was played, so the oldest unused block is the one the echo lines up with.
//
//   played:   [b4][b5][b6]            capture takes b4 for its next block, then b5, ...
//              ^oldest
//
// Threads: played() on the playback thread, capture() on the capture thread; reset() while
// neither runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

struct SpeexEchoState_;

namespace zarn::platform::linux_impl {

// The far-end queue alone: blocks as played, taken one per captured block. Bytes in, bytes out;
// the caller serialises the two threads.
class EchoPairing {
 public:
  // 124 samples (15.5 ms at 8000 Hz), three to a full slice.
  static constexpr std::size_t kBlock = 124;
  // Two slices: each side hands over three blocks at a time on its own schedule, so in step the
  // queue swings between empty and one slice from either side. Past two slices playback is running
  // ahead of capture (the two devices' clocks drift, or capture stalled): the oldest block goes,
  // since an echo that old would no longer line up with the block it is paired with.
  static constexpr std::size_t kMaxHeld = 6;
  using Block = std::array<std::int16_t, kBlock>;

  void played(std::span<const std::int16_t, kBlock> block);
  // The oldest played block not yet taken into `out`; silence when playback has none (capture ran
  // ahead: nothing played is waiting to be heard).
  void take(std::span<std::int16_t, kBlock> out);
  void reset() { first_ = held_ = 0; }
  std::size_t held() const { return held_; }

 private:
  std::array<Block, kMaxHeld> ring_{};
  std::size_t first_ = 0;  // index of the oldest held block
  std::size_t held_ = 0;
};

class EchoCanceller {
 public:
  // At 8000 Hz with a tail of 128 ms, which covers a laptop's speaker and microphone.
  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Playback thread: `frames` samples just rendered. Whole blocks are queued; a shorter tail is not
  // (slices are whole blocks on every device we open).
  void played(const std::int16_t* samples, std::size_t frames);
  // Capture thread: `in` with the echo of what was played taken out, into `out` (both `frames`
  // long). A tail shorter than a block is copied as it came.
  void capture(const std::int16_t* in, std::int16_t* out, std::size_t frames);
  // Forgets the far end and what the filter learnt: a new device pair, a new echo path.
  void reset();

 private:
  std::mutex lock_;  // guards pairing_ between the two threads, held for a copy only
  EchoPairing pairing_;
  SpeexEchoState_* state_;       // capture thread only
  EchoPairing::Block farEnd_{};  // capture thread only
};

}  // namespace zarn::platform::linux_impl
