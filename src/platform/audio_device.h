// The audio device: the voice unit (capture and playback of 16-bit mono PCM at 8000 Hz in slices
// of at most 372 frames, with the loudspeaker's echo removed from the microphone signal) and the
// player of spoken notices (decoded PCM, one sound at a time).
//
// Threads: the set-up and switch calls run on the main queue; the unit calls VoiceIo on its own
// audio threads (capture and playback may be two threads), never after stopVoice has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarn::platform {

inline constexpr int kVoiceSampleRate = 8000;
inline constexpr std::size_t kMaxFramesPerSlice = 372;

// What the voice unit calls, on an audio thread, once per slice.
class VoiceIo {
 public:
  virtual ~VoiceIo() = default;
  // `frames` microphone samples (echo removed), frames <= kMaxFramesPerSlice.
  virtual void voiceCapture(const std::int16_t* samples, std::size_t frames) = 0;
  // Fills `frames` samples to play, frames <= kMaxFramesPerSlice.
  virtual void voiceRender(std::int16_t* out, std::size_t frames) = 0;
};

// Whether the session records as well as plays. Tells the desktop nothing on Linux; kept so the
// engine's switches stay visible to tests.
enum class AudioSessionCategory { playback, playAndRecord };

// Decoded sound: interleaved signed 16-bit samples.
struct PcmSound {
  int rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;

  // Sets the voice unit up without starting it; false when no audio is to be had (the unit then
  // stays silent and calls nothing).
  virtual bool initializeVoice(VoiceIo& io) = 0;
  // (Re)starts the unit: playback always, capture when `microphone`.
  virtual void startVoice(bool microphone) = 0;
  // Stops the unit: no VoiceIo call runs once this returns.
  virtual void stopVoice() = 0;
  // What the last startVoice could open; nothing where the device does not tell (it then runs as
  // asked).
  struct VoiceRunning {
    bool playback = false;
    bool capture = false;
  };
  virtual std::optional<VoiceRunning> voiceRunning() const { return std::nullopt; }
  virtual void setSessionCategory(AudioSessionCategory category) = 0;

  // Plays `sound` from its start, cutting short whatever sound played before.
  virtual void playSound(PcmSound sound) = 0;
  virtual void stopSound() = 0;
};

// The device of a machine without sound: the voice unit never calls, notices are not heard.
class SilentAudioDevice final : public AudioDevice {
 public:
  bool initializeVoice(VoiceIo&) override { return false; }
  void startVoice(bool) override {}
  void stopVoice() override {}
  void setSessionCategory(AudioSessionCategory) override {}
  void playSound(PcmSound) override {}
  void stopSound() override {}
};

}  // namespace zarn::platform
