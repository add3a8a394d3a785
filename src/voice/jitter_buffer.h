// The jitter buffer of voice frames: 256 slots addressed by the sender's frame index, a read slot
// that wraps from 255 to 0, a waiting flag (the buffer is (re)filling and nothing plays) and a
// target fill of 2 to 8. The joiner keeps one for the host's frames, the host one per voice
// player (in the player's record); this view works on either's fields, under the owner's lock.
//
//   store: slot x := frame. While waiting, play starts once `target` slots are full, at the
//          oldest of them when they are consecutive (read := x + 1 - fill). While playing, a
//          fill above the target is cut back to about half of it by emptying the oldest slots.
//   take:  the frame in the read slot, which is emptied; an empty read slot is stepped past,
//          and when no slot holds anything the target rises by one (up to 8) and the buffer
//          waits again.
//
// A stored frame is cut to kMaxVoiceFrameBytes (no slice plays more). The fill is not held to the
// target plus one: the cut empties slots from the read slot on, so a frame stored further ahead
// (the sender picks the indices) outlives it. What bounds the fill is that every cut steps the read
// slot on by the fill less half the target, and no frame sits more than 255 slots ahead: to keep f
// frames, the steps of the stores that grew the fill past the target (f - target/2 each) must add up
// to less than 255. That holds up to about 22 frames at target 2 and 26 at target 8, some 19 KiB
// of one sender's frames (the 256 slots would hold 186 KiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "players/player_voice.h"
#include "util/bytes.h"

namespace zarn::voice {

// The PCM of the largest slice: 372 samples of 2 bytes.
inline constexpr std::size_t kMaxVoiceFrameBytes = 744;
inline constexpr std::uint8_t kInitialTarget = 2;
inline constexpr std::uint8_t kMaxTarget = 8;

struct JitterBuffer {
  players::VoiceSlots& slots;
  std::uint8_t& readIndex;
  bool& waiting;
  std::uint8_t& target;
  // Frame buffers that played or were cut (the host's, on the main queue): a frame stored in a
  // slot without a buffer takes one of them, so that storing allocates nothing once frames go
  // round. A cut frame's buffer is kept while `spares` has room (within its capacity: keeping one
  // never allocates). None: each slot allocates its own and a cut frees it.
  std::vector<util::Bytes>* spares = nullptr;

  // Slots that hold a frame.
  std::size_t fill() const;
  // Stores the frame with index `index`; an empty frame is not stored.
  void store(std::uint8_t index, util::ByteView pcm);
  // The frame to play this cycle; none (silence) while waiting or on an empty read slot.
  std::optional<util::Bytes> take();
};

}  // namespace zarn::voice
