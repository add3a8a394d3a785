// Voice arithmetic: PCM as signed 16-bit little-endian samples, the volume scale and the host's
// mixes. Every result is saturated to 16 bits, so a loud sum or a high volume clips instead of
// wrapping round into noise.
//
// Volume v (7 = unity): above 7 the sample is multiplied by v - 7, below 7 divided by 7 - v
// (truncated toward zero). So 1..10 play at 1/6, 1/5, 1/4, 1/3, 1/2, 1, 1, 1, 2 and 3 times.
//
// The host's mixes, from the frames taken from the voice players in one audio cycle:
//   owner:    the sum of the frames, at the owner's volume (heard only while his microphone is on)
//   player p: the sum of the other players' frames and the owner's microphone, at p's volume;
//             p's own voice is not in it at all.
// A frame shorter than the mix counts as silence past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace zarn::voice {

// Sample i of little-endian PCM; 0 past the end.
std::int32_t sampleAt(util::ByteView pcm, std::size_t i);
std::int16_t saturate16(std::int64_t value);
// The sample at volume v, saturated.
std::int16_t scaleVolume(std::int64_t sample, std::int8_t volume);
// Writes `sample` little-endian at sample position i of `pcm`.
void putSample(std::span<std::uint8_t> pcm, std::size_t i, std::int16_t sample);

// Each writes its result over what `out` held, reusing its storage: the host mixes every cycle,
// and buffers kept from one cycle to the next make that allocate nothing once they have grown.
//
// The sum of one cycle, unsaturated, over `samples` samples: the players' frames and the owner's
// microphone (empty while it is off).
void sumCycle(std::span<const util::ByteView> frames, util::ByteView microphone, std::size_t samples,
              std::vector<std::int32_t>& out);
// The voice frame for a player whose own frame was `own`: the index byte, then the cycle's sum
// without him, at his volume.
void mixMinusFrame(std::span<const std::int32_t> sum, util::ByteView own, std::int8_t volume,
                   std::uint8_t frameIndex, util::Bytes& out);

}  // namespace zarn::voice
