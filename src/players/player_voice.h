// Voice's part of a player record: the player's voice state and the jitter buffer of the frames he
// sends, which the voice engine's audio thread takes from while the main queue stores into it.
//
// Threads: voiceOn and voiceVolume are single values read on the audio thread: atomics. The jitter
// buffer (voiceRX_Array) and its read-side fields voiceRX_FrameIndex, voiceRX_WaitForBufferFill
// and voiceRX_BufferSize are touched only while holding voiceRX_ArrayLock, on either thread, for
// one short buffer step and never across a send. The rest belongs to the main queue.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/bytes.h"

namespace zarn::players {

// One jitter buffer: 256 slots addressed by the frame index; an empty byte string marks a free
// slot (an empty voice frame is never stored, it is dropped on arrival).
using VoiceSlots = std::array<util::Bytes, 256>;

struct PlayerVoice {
  // Guards voiceRX_Array, voiceRX_FrameIndex, voiceRX_WaitForBufferFill and voiceRX_BufferSize.
  // One lock for the life of the record: "a new lock" on a voice reset is the same lock, since
  // swapping a mutex that another thread may be waiting on is never safe.
  mutable std::mutex voiceRX_ArrayLock;
  std::unique_ptr<VoiceSlots> voiceRX_Array;  // none until the player's first voice frame
  std::string voiceStatus;                    // "Off", "Not Supported", "Requested" or "On"
  std::atomic<bool> voiceOn{false};
  bool voiceRequested = false;
  bool voiceSupported = false;
  std::uint8_t voiceTX_FrameIndex = 0;  // main queue only
  std::uint8_t voiceRX_FrameIndex = 0;
  bool voiceRX_WaitForBufferFill = false;
  std::uint8_t voiceRX_BufferSize = 0;
  std::atomic<std::int8_t> voiceVolume{0};  // 7 = unity
};

}  // namespace zarn::players
