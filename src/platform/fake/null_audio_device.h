// An audio device without sound for tests: the voice unit's slices are driven by the test
// (capture() and render() stand for the audio thread), and every switch and sound is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio_device.h"

namespace zarn::platform::fake {

class NullAudioDevice final : public AudioDevice {
 public:
  bool initializeVoice(VoiceIo& io) override {
    io_ = &io;
    initialized_ = true;
    return true;
  }
  void startVoice(bool microphone) override {
    running_ = true;
    microphone_ = microphone;
    ++starts_;
  }
  void stopVoice() override {
    running_ = false;
    microphone_ = false;
  }
  // What a started unit opens when the test says (a machine without a microphone or without
  // sound); otherwise the device does not tell.
  void setOpens(std::optional<VoiceRunning> opens) { opens_ = opens; }
  std::optional<VoiceRunning> voiceRunning() const override {
    if (!opens_) return std::nullopt;
    return VoiceRunning{running_ && opens_->playback, running_ && microphone_ && opens_->capture};
  }
  void setSessionCategory(AudioSessionCategory category) override { category_ = category; }
  void playSound(PcmSound sound) override { sounds_.push_back(std::move(sound)), playing_ = true; }
  void stopSound() override {
    if (playing_) ++stoppedSounds_;
    playing_ = false;
  }

  // One capture slice, as the unit would deliver it: nothing unless the microphone runs (asked for
  // and, where the test says what opens, opened).
  void capture(const std::vector<std::int16_t>& samples) {
    if (opens_ && !opens_->capture) return;
    if (io_ && running_ && microphone_) io_->voiceCapture(samples.data(), samples.size());
  }
  // One playback slice of `frames` samples; none while the unit is stopped or its playback did not
  // open.
  std::optional<std::vector<std::int16_t>> render(std::size_t frames = kMaxFramesPerSlice) {
    if (!io_ || !running_ || (opens_ && !opens_->playback)) return std::nullopt;
    std::vector<std::int16_t> out(frames, 0x5A5A);  // garbage, as a real buffer may hold
    io_->voiceRender(out.data(), out.size());
    return out;
  }

  bool initialized() const { return initialized_; }
  bool running() const { return running_; }
  bool microphone() const { return microphone_; }
  int starts() const { return starts_; }
  std::optional<AudioSessionCategory> category() const { return category_; }
  const std::vector<PcmSound>& sounds() const { return sounds_; }
  bool playingSound() const { return playing_; }
  int stoppedSounds() const { return stoppedSounds_; }

 private:
  VoiceIo* io_ = nullptr;
  std::optional<VoiceRunning> opens_;
  bool initialized_ = false;
  bool running_ = false;
  bool microphone_ = false;
  int starts_ = 0;
  std::optional<AudioSessionCategory> category_;
  std::vector<PcmSound> sounds_;
  bool playing_ = false;
  int stoppedSounds_ = 0;
};

}  // namespace zarn::platform::fake
