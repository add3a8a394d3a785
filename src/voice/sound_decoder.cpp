/*
 * Turns the bytes of a sound into 16-bit samples with their rate and channel count. decodeSound
 * looks at the first 12 bytes and hands a RIFF/WAVE header to the chunk walker and everything else
 * to libmpg123. Both paths apply the same limits on rate, channels and length: a format outside
 * them gives no result, while a sound that is too long is cut and keeps its beginning. A result
 * holds at least one sample.
 */
#include "voice/sound_decoder.h"

#include <mpg123.h>

#include <cstring>
#include <memory>
#include <vector>

namespace zarn::voice {
namespace {

bool withinBounds(int rate, int channels) {
  return rate >= 8000 && rate <= 48000 && (channels == 1 || channels == 2);
}

// Counts samples over both channels: 60 seconds of stereo at 48000 Hz is 5,760,000.
std::size_t maxSamples(int rate, int channels) {
  return static_cast<std::size_t>(kMaxSoundSeconds) * static_cast<std::size_t>(rate) *
         static_cast<std::size_t>(channels);
}

// RIFF "WAVE": chunks of | id (4) | u32le size | body (padded to an even length) |; the "fmt "
// chunk gives | u16 format (1 PCM, 0xFFFE extensible) | u16 channels | u32 rate | u32 byte rate |
// u16 block align | u16 bits |, the "data" chunk the samples.
std::optional<platform::PcmSound> decodeWav(util::ByteView data) {
  util::ByteReader r(data);
  r.skip(12);  // "RIFF", size, "WAVE"
  std::optional<platform::PcmSound> format;
  int bits = 0;
  while (r.ok() && r.remaining() >= 8) {
    const std::string id = util::asString(r.bytes(4));
    const std::uint32_t size = r.u32le();
    // A chunk that claims more bytes than are left is cut to what is there, so a truncated "data"
    // chunk still plays.
    const util::ByteView body = r.bytes(std::min<std::size_t>(size, r.remaining()));
    // A body of 5 bytes takes up 6; the pad byte may be absent at the end of the input.
    r.skip(std::min<std::size_t>(size % 2, r.remaining()));
    if (id == "fmt ") {
      util::ByteReader f(body);
      const std::uint16_t tag = f.u16le();
      const int channels = f.u16le();
      const int rate = static_cast<int>(f.u32le());
      f.skip(6);
      bits = f.u16le();
      // Past this check bits is 8 or 16, so the division by bits / 8 below is by 1 or 2, never by
      // zero.
      if (!f.ok() || (tag != 1 && tag != 0xFFFE) || (bits != 8 && bits != 16) ||
          !withinBounds(rate, channels))
        return std::nullopt;
      format = platform::PcmSound{rate, channels, {}};
    } else if (id == "data") {
      // The samples can't be read without their width and rate, so "fmt " has to come before
      // "data".
      if (!format) return std::nullopt;
      const std::size_t count = std::min(body.size() / static_cast<std::size_t>(bits / 8),
                                         maxSamples(format->rate, format->channels));
      format->samples.reserve(count);
      util::ByteReader s(body);
      // 8-bit WAV samples are unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
      // 32512.
      for (std::size_t i = 0; i < count; ++i)
        format->samples.push_back(bits == 16 ? static_cast<std::int16_t>(s.u16le())
                                             : static_cast<std::int16_t>((s.u8() - 128) << 8));
      if (format->samples.empty()) return std::nullopt;
      return format;
    }
  }
  return std::nullopt;
}

std::optional<platform::PcmSound> decodeMp3(util::ByteView data) {
  int error = MPG123_OK;
  const std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> handle(mpg123_new(nullptr, &error),
                                                                        mpg123_delete);
  if (!handle) return std::nullopt;
  mpg123_handle* h = handle.get();
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  // Every rate, 16-bit signed samples only.
  mpg123_format_none(h);
  const long* rates = nullptr;
  std::size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (std::size_t i = 0; i < rateCount; ++i)
    mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(h) != MPG123_OK) return std::nullopt;

  platform::PcmSound sound;
  std::vector<unsigned char> block(32768);
  std::size_t done = 0;
  // The first call feeds the whole input; the later ones pass none and only drain what the decoder
  // still holds.
  int result = mpg123_decode(h, data.data(), data.size(), block.data(), block.size(), &done);
  while (true) {
    // Reported before the first samples and again on a change. Since the samples share one rate
    // and channel count, a change midway refuses the whole sound.
    if (result == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(h, &rate, &channels, &encoding);
      if (!withinBounds(static_cast<int>(rate), channels) || (sound.rate != 0 && sound.rate != rate) ||
          (sound.channels != 0 && sound.channels != channels))
        return std::nullopt;
      sound.rate = static_cast<int>(rate);
      sound.channels = channels;
    }
    if (done > 0 && sound.rate != 0) {
      const std::size_t n = done / sizeof(std::int16_t);
      // Cannot underflow: the format is fixed once set, and each pass adds at most the room left.
      const std::size_t room = maxSamples(sound.rate, sound.channels) - sound.samples.size();
      const std::size_t take = std::min(n, room);
      const std::size_t at = sound.samples.size();
      sound.samples.resize(at + take);
      std::memcpy(sound.samples.data() + at, block.data(), take * sizeof(std::int16_t));
      if (take < n) break;  // as long as a notice may be
    }
    // Samples decoded before an error are kept; input that yielded none is refused below.
    if (result != MPG123_OK && result != MPG123_NEW_FORMAT) break;  // more input needed, done or an error
    result = mpg123_decode(h, nullptr, 0, block.data(), block.size(), &done);
  }
  if (sound.samples.empty()) return std::nullopt;
  return sound;
}

}  // namespace

std::optional<platform::PcmSound> decodeSound(util::ByteView data) {
  if (data.size() >= 12 && util::asString(data.first(4)) == "RIFF" &&
      util::asString(data.subspan(8, 4)) == "WAVE")
    return decodeWav(data);
  return decodeMp3(data);
}

}  // namespace zarn::voice
