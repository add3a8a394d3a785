/*
 * Evens out irregular arrival: store files a frame under its index and, by the resulting fill,
 * starts playback or cuts a backlog, while take drains one slot per call and goes back to waiting
 * once the buffer is empty.
 */
#include "voice/jitter_buffer.h"

#include <algorithm>
#include <utility>

namespace zarn::voice {

std::size_t JitterBuffer::fill() const {
  return static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const util::Bytes& s) { return !s.empty(); }));
}

void JitterBuffer::store(std::uint8_t index, util::ByteView pcm) {
  if (pcm.empty()) return;
  const std::size_t n = std::min(pcm.size(), kMaxVoiceFrameBytes);
  util::Bytes& slot = slots[index];
  if (slot.capacity() == 0 && spares && !spares->empty()) {
    slot = std::move(spares->back());
    spares->pop_back();
  }
  slot.assign(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(n));
  const std::size_t f = fill();
  if (waiting) {
    if (f == target) {
      // The cast wraps modulo 256: with target 2, a second frame at index 0 gives 0 + 1 - 2, so
      // reading starts at 255.
      readIndex = static_cast<std::uint8_t>(index + 1 - f);
      waiting = false;
    }
    return;
  }
  if (f > target) {
    // Target 2 and fill 3 give 3 - 1 = 2 steps; a slot that is already empty uses up a step too.
    for (std::size_t d = f - target / 2; d > 0; --d) {
      util::Bytes& cut = slots[readIndex++];
      if (spares && !cut.empty() && spares->size() < spares->capacity()) spares->push_back(std::move(cut));
      cut = util::Bytes{};
    }
  }
}

std::optional<util::Bytes> JitterBuffer::take() {
  if (waiting) return std::nullopt;
  util::Bytes& slot = slots[readIndex++];
  if (!slot.empty()) return std::exchange(slot, util::Bytes{});
  if (fill() == 0) {
    if (target < kMaxTarget) ++target;
    waiting = true;
  }
  return std::nullopt;
}

}  // namespace zarn::voice
