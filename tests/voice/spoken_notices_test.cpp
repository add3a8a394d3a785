// Spoken notices: the decoder's formats and bounds, and the notices against a fake text-to-speech
// endpoint on loopback through the real HTTP client.
#include "voice/spoken_notices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/fake_web_service.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/null_audio_device.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/curl_http.h"
#include "voice/sound_decoder.h"

namespace zarn::voice {
namespace {

using test::FakeWebService;

// A RIFF WAVE file: | RIFF | size | WAVE | fmt chunk | data chunk |.
std::string wav(int rate, int channels, int bits, const util::Bytes& data, int tag = 1) {
  util::ByteWriter w;
  // The RIFF size counts everything after its own field: 4 bytes of WAVE, 24 of fmt chunk and 8 of
  // data header make 36, plus the samples. Six bytes of data give 42.
  w.text("RIFF").u32le(static_cast<std::uint32_t>(36 + data.size())).text("WAVE");
  w.text("fmt ").u32le(16).u16le(static_cast<std::uint16_t>(tag)).u16le(static_cast<std::uint16_t>(channels));
  // Bytes per second, then bytes per sample frame below: 22050 Hz stereo at 8 bits gives 44100 and
  // 2.
  w.u32le(static_cast<std::uint32_t>(rate)).u32le(static_cast<std::uint32_t>(rate * channels * bits / 8));
  w.u16le(static_cast<std::uint16_t>(channels * bits / 8)).u16le(static_cast<std::uint16_t>(bits));
  w.text("data").u32le(static_cast<std::uint32_t>(data.size())).bytes(data);
  const util::Bytes b = w.take();
  return util::asString(b);
}

// `count` silent MPEG-1 layer III frames, mono at 44100 Hz and 128 kbit/s (417 bytes each).
std::string silentMp3(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string frame(417, '\0');
    // Four header bytes make the frame recognisable. Without padding its length is 144 * 128000 /
    // 44100, cut to 417, so the next header must start exactly there.
    frame[0] = '\xFF', frame[1] = '\xFB', frame[2] = '\x90', frame[3] = '\xC0';
    out += frame;
  }
  return out;
}

TEST(SoundDecoderTest, Formats) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<platform::PcmSound> expected;  // samples compared only when given
  };
  // 16-bit samples are little-endian and signed, so 00 80 is -32768. 8-bit samples are unsigned
  // around 0x80 and widen by 8 bits, so FF becomes 127 << 8. The cut file keeps 30 of its 48 bytes
  // and ends within the fmt chunk.
  const Case cases[] = {
      {"16-bit mono WAV", wav(8000, 1, 16, {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80}),
       platform::PcmSound{8000, 1, {1, -1, -32768}}},
      {"8-bit stereo WAV", wav(22050, 2, 8, {0x80, 0xFF, 0x00, 0x80}),
       platform::PcmSound{22050, 2, {0, 127 << 8, -128 << 8, 0}}},
      {"24-bit WAV", wav(8000, 1, 24, util::Bytes(6, 0)), std::nullopt},
      {"compressed WAV", wav(8000, 1, 16, util::Bytes(4, 0), 2), std::nullopt},
      {"WAV at 4000 Hz", wav(4000, 1, 16, util::Bytes(4, 0)), std::nullopt},
      {"WAV with six channels", wav(8000, 6, 16, util::Bytes(12, 0)), std::nullopt},
      {"WAV without samples", wav(8000, 1, 16, {}), std::nullopt},
      {"WAV cut inside its header", wav(8000, 1, 16, util::Bytes(4, 0)).substr(0, 30), std::nullopt},
      {"text", "<html>not found</html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sound = decodeSound(util::asBytes(c.data));
    // A mismatch ends the whole test, which keeps the lines below from reading an expectation that
    // is not there.
    ASSERT_EQ(sound.has_value(), c.expected.has_value());
    if (!sound) continue;
    EXPECT_EQ(sound->rate, c.expected->rate);
    EXPECT_EQ(sound->channels, c.expected->channels);
    EXPECT_EQ(sound->samples, c.expected->samples);
  }
}

TEST(SoundDecoderTest, Mp3AndTheLengthBound) {
  const auto mp3 = decodeSound(util::asBytes(silentMp3(20)));
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->rate, 44100);
  EXPECT_EQ(mp3->channels, 1);
  // Twenty frames of 1152 samples would be 23040; the bound accepts a decoder that yields up to
  // two frames fewer.
  EXPECT_GE(mp3->samples.size(), 18u * 1152u);
  EXPECT_EQ(mp3->samples, std::vector<std::int16_t>(mp3->samples.size(), 0));

  // Two minutes of 8 kHz sound keep the first minute.
  const auto longWav = decodeSound(util::asBytes(wav(8000, 1, 16, util::Bytes(2 * 8000 * 120, 0))));
  ASSERT_TRUE(longWav);
  // The input holds 960000 samples and 480000 remain. The limit is in seconds, so the sample count
  // scales with the rate.
  EXPECT_EQ(longWav->samples.size(), std::size_t{8000} * kMaxSoundSeconds);
}

TEST(SpokenNoticeUrlTest, TextIsOneEscapedQueryValue) {
  // Unescaped, & or # would end the value early and + could be read as a space. UTF-8 is escaped
  // byte by byte, so one accented letter becomes two escapes.
  const struct {
    const char* text;
    const char* url;
  } cases[] = {
      {"Your game is outdated", "http://tts.test:81/translate_tts?tl=en_us&q=Your%20game%20is%20outdated"},
      {"caf\xC3\xA9", "http://tts.test:81/translate_tts?tl=en_us&q=caf%C3%A9"},
      {"a&b=c#d+e%", "http://tts.test:81/translate_tts?tl=en_us&q=a%26b%3Dc%23d%2Be%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(spokenNoticeUrl("tts.test:81", c.text), c.url);
}

class SpokenNoticesLoopback : public ::testing::Test {
 protected:
  SpokenNoticesLoopback() {
    // The script reads the reply member when a request arrives, so a test sets it before calling
    // speak. A request to another path gets a 404.
    service.setScript([this](const FakeWebService::Request& r) {
      return r.path == "/translate_tts" ? reply : FakeWebService::Reply{404, "", false};
    });
  }
  // Speaks `text` and runs the loop until its answer has been handled.
  void speak(std::string_view text) {
    // The answer count is cumulative, so it is read before the request goes out; one more than
    // that is this notice's own answer.
    const std::size_t before = waiter.answered();
    notices.serverAudioMessage(text);
    ASSERT_TRUE(waiter.waitForAnswers(before + 1));
  }

  FakeWebService service{"api", "salt"};
  FakeWebService::Reply reply;
  // Declaration order matters from here down: the client takes the queue, the waiter takes both,
  // and the notices send through the waiter so that their answers are counted.
  platform::linux_impl::AsioQueue queue;
  platform::linux_impl::CurlHttpClient curl{queue};
  test::AnswerWaiter waiter{queue, curl};
  platform::fake::NullAudioDevice device;
  SpokenNotices notices{waiter, device, service.host()};
};

TEST_F(SpokenNoticesLoopback, ANewerNoticeCutsTheOlderShort) {
  reply = {200, wav(8000, 1, 16, {0x10, 0x00}), false};
  speak("Server is outdated, caf\xC3\xA9");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/translate_tts");
  EXPECT_EQ(requests[0].rawQuery, "tl=en_us&q=Server%20is%20outdated%2C%20caf%C3%A9");
  EXPECT_EQ(requests[0].userAgent, "Mozilla/5.0");
  ASSERT_EQ(device.sounds().size(), 1u);
  EXPECT_TRUE(device.playingSound());

  // This sound's rate differs from the first one's 8000 Hz, so the rate check below shows which
  // sound came last.
  reply = {200, silentMp3(10), false};
  speak("Client is outdated");
  ASSERT_EQ(device.sounds().size(), 2u);
  EXPECT_EQ(device.stoppedSounds(), 1) << "the first notice was cut short";
  EXPECT_EQ(device.sounds().back().rate, 44100);
  EXPECT_TRUE(device.playingSound());

  // Failures leave the notice playing.
  for (const FakeWebService::Reply& failed :
       {FakeWebService::Reply{200, "", false}, FakeWebService::Reply{0, "", true}}) {
    // An empty body counts as a failure even with status 200. The stop count stays at 1, so merely
    // asking for a new notice must not silence the current one.
    reply = failed;
    speak("again");
    EXPECT_EQ(device.stoppedSounds(), 1);
    EXPECT_TRUE(device.playingSound());
  }

  // An answer that is no sound stops the notice and plays nothing.
  reply = {200, "<html>busy</html>", false};
  speak("again");
  // The old sound is stopped although the new body cannot be decoded: stops rise to 2 while the
  // sounds played stay at 2.
  EXPECT_EQ(device.stoppedSounds(), 2);
  EXPECT_FALSE(device.playingSound());
  EXPECT_EQ(device.sounds().size(), 2u);
}

TEST(SpokenNoticesTest, AnEmptyEndpointSettingMeansNoNotices) {
  platform::fake::FakeHttpClient http;
  platform::fake::NullAudioDevice device;
  // The host comes from default settings, and the notice must be dropped before the HTTP client is
  // asked for anything.
  SpokenNotices notices{http, device, SpokenNotices::hostFromSettings(platform::Settings{})};
  notices.serverAudioMessage("anything");
  EXPECT_TRUE(http.requests().empty());
}

}  // namespace
}  // namespace zarn::voice
