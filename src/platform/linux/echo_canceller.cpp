/*
 * Takes the sound of the loudspeaker out of microphone blocks by pairing each captured block with
 * one played block. played() queues blocks in pairing_, and capture() takes them out one by one
 * and gives speexdsp both. That queue is what the two threads share, under lock_; reset() empties
 * it and the filter together.
 */
#include "platform/linux/echo_canceller.h"

#include <speex/speex_echo.h>

#include <algorithm>

#include "platform/audio_device.h"

namespace zarn::platform::linux_impl {
namespace {

constexpr int kEchoTail = 1024;
static_assert(kMaxFramesPerSlice == 3 * EchoPairing::kBlock, "a full slice is three blocks");

}  // namespace

void EchoPairing::played(std::span<const std::int16_t, kBlock> block) {
  // With the ring full and first_ at 4, dropping the oldest leaves first_ 5 and held_ 5, so the
  // new block goes to (5 + 5) % 6 = 4, the slot just freed.
  if (held_ == kMaxHeld) {
    first_ = (first_ + 1) % kMaxHeld;
    --held_;
  }
  std::copy(block.begin(), block.end(), ring_[(first_ + held_) % kMaxHeld].begin());
  ++held_;
}

void EchoPairing::take(std::span<std::int16_t, kBlock> out) {
  if (held_ == 0) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return;
  }
  std::copy(ring_[first_].begin(), ring_[first_].end(), out.begin());
  first_ = (first_ + 1) % kMaxHeld;
  --held_;
}

EchoCanceller::EchoCanceller()
    : state_(speex_echo_state_init(static_cast<int>(EchoPairing::kBlock), kEchoTail)) {
  int rate = kVoiceSampleRate;
  speex_echo_ctl(state_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

EchoCanceller::~EchoCanceller() {
  speex_echo_state_destroy(state_);
}

void EchoCanceller::played(const std::int16_t* samples, std::size_t frames) {
  const std::lock_guard lock(lock_);
  for (std::size_t i = 0; i + EchoPairing::kBlock <= frames; i += EchoPairing::kBlock)
    pairing_.played(std::span<const std::int16_t, EchoPairing::kBlock>(samples + i, EchoPairing::kBlock));
}

void EchoCanceller::capture(const std::int16_t* in, std::int16_t* out, std::size_t frames) {
  std::size_t i = 0;
  for (; i + EchoPairing::kBlock <= frames; i += EchoPairing::kBlock) {
    {
      const std::lock_guard lock(lock_);
      pairing_.take(farEnd_);
    }
    // Runs outside the lock on the copy in farEnd_, so the playback thread waits for one block's
    // copy at most, not for the filter.
    speex_echo_cancellation(state_, in + i, farEnd_.data(), out + i);
  }
  // Of 300 frames, two blocks (248) are cancelled and the last 52 copied.
  std::copy(in + i, in + frames, out + i);
}

void EchoCanceller::reset() {
  const std::lock_guard lock(lock_);
  pairing_.reset();
  speex_echo_state_reset(state_);
}

}  // namespace zarn::platform::linux_impl
