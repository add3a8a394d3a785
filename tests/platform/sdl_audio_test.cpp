// The SDL audio device on SDL's dummy driver (no sound card needed): the voice unit calls back in
// slices of at most 372 frames, and none after it has stopped; nothing from the libraries below
// reaches standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/linux/sdl_audio_device.h"
#include "stderr_capture.h"
#include "util/log.h"

namespace zarn::platform::linux_impl {
namespace {

class CountingIo final : public VoiceIo {
 public:
  void voiceCapture(const std::int16_t*, std::size_t frames) override { count(captures, frames); }
  void voiceRender(std::int16_t* out, std::size_t frames) override {
    std::fill(out, out + frames, std::int16_t{0});
    count(renders, frames);
  }
  // Waits (10 s at most) until `pred` holds.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int captures = 0;
  int renders = 0;
  std::size_t largest = 0;

 private:
  void count(int& calls, std::size_t frames) {
    {
      const std::lock_guard lock(mutex);
      ++calls;
      largest = std::max(largest, frames);
    }
    changed.notify_all();
  }
};

TEST(SdlAudioDeviceTest, DummyDriverRendersInSlicesAndStopsCleanly) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  CountingIo io;
  SdlAudioDevice device;
  ASSERT_TRUE(device.initializeVoice(io));
  device.startVoice(true);
  ASSERT_TRUE(io.waitFor([&] { return io.renders >= 3; })) << "no playback callbacks";
  device.stopVoice();
  int rendersAtStop = 0;
  {
    const std::lock_guard lock(io.mutex);
    rendersAtStop = io.renders;
    EXPECT_LE(io.largest, kMaxFramesPerSlice);
    EXPECT_GT(io.largest, 0u);
  }
  device.playSound(PcmSound{8000, 1, std::vector<std::int16_t>(800, 0)});
  device.playSound(PcmSound{22050, 2, std::vector<std::int16_t>(800, 0)});
  device.stopSound();
  const std::lock_guard lock(io.mutex);
  EXPECT_EQ(io.renders, rendersAtStop) << "a callback after stopVoice";
}

// Playback and capture on the dummy driver, each on its own thread: the echo canceller between
// them is fed in step, so speexdsp prints nothing about missing or discarded far-end blocks.
TEST(SdlAudioDeviceTest, DummyDriverVoiceWithMicrophonePrintsNothing) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  CountingIo io;
  test::StderrCapture err;
  {
    SdlAudioDevice device;
    ASSERT_TRUE(device.initializeVoice(io));
    device.startVoice(true);
    EXPECT_TRUE(io.waitFor([&] { return io.renders >= 30 && io.captures >= 30; }))
        << io.renders << " renders, " << io.captures << " captures";
  }
  EXPECT_EQ(err.text(), "");
}

// ALSA with a device it does not know (as on a machine without a sound card): SDL's failure is our
// warning; ALSA's own account of it goes to the log at debug level, not to standard error.
TEST(SdlAudioDeviceTest, AlsasErrorsGoToTheLogAtDebugLevel) {
  ::setenv("SDL_AUDIODRIVER", "alsa", 1);
  ::setenv("AUDIODEV", "zarn-no-such-pcm", 1);
  util::log::RecordingSink log;
  std::string console;
  {
    const util::log::ScopedSink scoped(log.sink());
    test::StderrCapture err;
    CountingIo io;
    SdlAudioDevice device;
    if (device.initializeVoice(io)) device.startVoice(false);
    console = err.text();
  }
  ::unsetenv("AUDIODEV");
  const std::string text = log.allText();
  if (text.find("no audio (") != std::string::npos) GTEST_SKIP() << "SDL has no ALSA driver here: " << text;
  EXPECT_EQ(console, "");
  bool alsaAtDebug = false;
  for (const util::log::Record& r : log.records()) {
    if (r.text.find("ALSA: Unknown PCM zarn-no-such-pcm") == std::string::npos) continue;
    alsaAtDebug = true;
    EXPECT_EQ(r.level, util::log::Level::debug) << r.text;
  }
  EXPECT_TRUE(alsaAtDebug) << text;
  EXPECT_NE(text.find("voice playback unavailable"), std::string::npos) << text;
}

}  // namespace
}  // namespace zarn::platform::linux_impl
