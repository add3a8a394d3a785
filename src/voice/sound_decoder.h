// Decodes the audio of a spoken notice: a WAV file (PCM, 8 or 16 bits) or an MP3 stream (with
// libmpg123), into interleaved 16-bit samples. What a notice can make us hold is bounded: one or
// two channels at 8000 to 48000 Hz, at most kMaxSoundSeconds of sound.
#pragma once

#include <optional>

#include "platform/audio_device.h"
#include "util/bytes.h"

namespace zarn::voice {

inline constexpr int kMaxSoundSeconds = 60;

// None when the bytes are neither, or the sound lies outside the bounds.
std::optional<platform::PcmSound> decodeSound(util::ByteView data);

}  // namespace zarn::voice
