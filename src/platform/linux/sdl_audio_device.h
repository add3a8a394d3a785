// The audio device on SDL2: the voice unit as one playback and (while the microphone is on) one
// capture device at 8000 Hz, signed 16-bit mono, in slices of at most 372 frames, with speexdsp's
// echo canceller between the two; spoken notices on a playback device of their own, opened at the
// sound's own rate. ALSA's library errors (SDL's ALSA driver, on a machine without a sound card)
// go to the log at debug level instead of standard error.
//
// SDL picks its driver itself, so its usual environment variables apply (SDL_AUDIODRIVER=dummy or
// disk on a machine without sound). When SDL has no audio at all the device stays silent.
//
// Threads: the calls below run on the main queue; SDL runs each device's callback on a thread of
// its own. Closing a device waits for its callback to return, so nothing calls VoiceIo after
// stopVoice.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_device.h"
#include "platform/linux/echo_canceller.h"

namespace zarn::platform::linux_impl {

class SdlAudioDevice final : public AudioDevice {
 public:
  SdlAudioDevice();
  ~SdlAudioDevice() override;
  SdlAudioDevice(const SdlAudioDevice&) = delete;
  SdlAudioDevice& operator=(const SdlAudioDevice&) = delete;

  bool initializeVoice(VoiceIo& io) override;
  void startVoice(bool microphone) override;
  void stopVoice() override;
  std::optional<VoiceRunning> voiceRunning() const override {
    return VoiceRunning{playbackDevice_ != 0, captureDevice_ != 0};
  }
  void setSessionCategory(AudioSessionCategory category) override { category_ = category; }
  void playSound(PcmSound sound) override;
  void stopSound() override;

 private:
  static void playbackCallback(void* self, std::uint8_t* stream, int len);
  static void captureCallback(void* self, std::uint8_t* stream, int len);
  void playback(std::int16_t* out, std::size_t frames);
  void capture(const std::int16_t* in, std::size_t frames);

  bool audio_ = false;  // SDL's audio subsystem is up
  VoiceIo* io_ = nullptr;
  std::uint32_t playbackDevice_ = 0;
  std::uint32_t captureDevice_ = 0;
  std::uint32_t soundDevice_ = 0;
  AudioSessionCategory category_ = AudioSessionCategory::playback;

  // The echo canceller is fed from both callbacks.
  std::unique_ptr<EchoCanceller> echo_;
  std::atomic<bool> capturing_{false};  // the far end is fed only while capture runs
  std::vector<std::int16_t> cleaned_;   // capture thread only
};

}  // namespace zarn::platform::linux_impl
