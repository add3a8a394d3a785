/*
 * Mixes in two passes: sumCycle adds up the cycle once, then mixMinusFrame takes each listener's
 * own frame back out, which saves a separate sum per listener. The sum stays unclipped in 32 bits
 * between the passes, because the subtraction is exact only on unclipped values.
 */
#include "voice/voice_mix.h"

#include <algorithm>
#include <limits>

namespace zarn::voice {

std::int32_t sampleAt(util::ByteView pcm, std::size_t i) {
  // An odd last byte is no sample: with 5 bytes, i = 2 would need byte 5 and gives 0.
  if (2 * i + 1 >= pcm.size()) return 0;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
}

std::int16_t saturate16(std::int64_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int16_t>::min(),
                                                            std::numeric_limits<std::int16_t>::max()));
}

std::int16_t scaleVolume(std::int64_t sample, std::int8_t volume) {
  if (volume > 7) return saturate16(sample * (volume - 7));
  if (volume < 7) return saturate16(sample / (7 - volume));  // truncates toward zero
  return saturate16(sample);
}

void putSample(std::span<std::uint8_t> pcm, std::size_t i, std::int16_t sample) {
  const auto u = static_cast<std::uint16_t>(sample);
  pcm[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
  pcm[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
}

void sumCycle(std::span<const util::ByteView> frames, util::ByteView microphone, std::size_t samples,
              std::vector<std::int32_t>& out) {
  out.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    std::int32_t s = sampleAt(microphone, i);
    for (util::ByteView frame : frames) s += sampleAt(frame, i);
    out[i] = s;
  }
}

void mixMinusFrame(std::span<const std::int32_t> sum, util::ByteView own, std::int8_t volume,
                   std::uint8_t frameIndex, util::Bytes& out) {
  out.resize(1 + 2 * sum.size());
  out[0] = frameIndex;
  const std::span<std::uint8_t> pcm(out.data() + 1, out.size() - 1);
  // Subtract, scale, clip, in that order: 30000 + 10000 less 30000 gives 10000, while a sum
  // clipped to 32767 would leave 2767.
  for (std::size_t i = 0; i < sum.size(); ++i)
    putSample(pcm, i, scaleVolume(std::int64_t{sum[i]} - sampleAt(own, i), volume));
}

}  // namespace zarn::voice
