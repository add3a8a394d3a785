#include "platform/linux/sdl_audio_device.h"

#include <SDL.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "util/log.h"

namespace zarn::platform::linux_impl {
namespace {

// The echo canceller works on 124-sample blocks (15.5 ms, three to a full slice) with a tail of
// 128 ms, which covers a laptop's speaker and microphone.
constexpr std::size_t kEchoBlock = 124;
constexpr int kEchoTail = 1024;

SDL_AudioSpec voiceSpec(SDL_AudioCallback callback, void* self) {
  SDL_AudioSpec wanted{};
  wanted.freq = kVoiceSampleRate;
  wanted.format = AUDIO_S16SYS;
  wanted.channels = 1;
  wanted.samples = static_cast<Uint16>(kMaxFramesPerSlice);
  wanted.callback = callback;
  wanted.userdata = self;
  return wanted;
}

// Hands a callback's buffer of `len` bytes on in slices of at most kMaxFramesPerSlice frames.
template <typename Slice>
void inSlices(std::int16_t* samples, int len, Slice slice) {
  std::size_t frames = static_cast<std::size_t>(len) / sizeof(std::int16_t);
  while (frames > 0) {
    const std::size_t n = std::min(frames, kMaxFramesPerSlice);
    slice(samples, n);
    samples += n;
    frames -= n;
  }
}

}  // namespace

struct SdlAudioDevice::Echo {
  Echo() : state(speex_echo_state_init(static_cast<int>(kEchoBlock), kEchoTail)) {
    int rate = kVoiceSampleRate;
    speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  ~Echo() { speex_echo_state_destroy(state); }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  SpeexEchoState* state;
};

SdlAudioDevice::SdlAudioDevice() = default;

SdlAudioDevice::~SdlAudioDevice() {
  stopVoice();
  stopSound();
  if (audio_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlAudioDevice::initializeVoice(VoiceIo& io) {
  io_ = &io;
  if (!audio_) {
    audio_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!audio_)
      util::log::warn(std::string("no audio (") + SDL_GetError() + "): voice and spoken notices stay silent");
  }
  if (audio_ && !echo_) echo_ = std::make_unique<Echo>();
  cleaned_.assign(kMaxFramesPerSlice, 0);
  return audio_;
}

void SdlAudioDevice::startVoice(bool microphone) {
  stopVoice();
  if (!audio_ || !io_) return;
  {
    const std::lock_guard lock(echoLock_);
    speex_echo_state_reset(echo_->state);
    capturing_ = false;
  }
  SDL_AudioSpec want = voiceSpec(&SdlAudioDevice::playbackCallback, this);
  playbackDevice_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (playbackDevice_ == 0) {
    util::log::warn(std::string("voice playback unavailable (") + SDL_GetError() + ")");
    return;
  }
  if (microphone) {
    want = voiceSpec(&SdlAudioDevice::captureCallback, this);
    captureDevice_ = SDL_OpenAudioDevice(nullptr, 1, &want, nullptr, 0);
    if (captureDevice_ == 0) util::log::warn(std::string("microphone unavailable (") + SDL_GetError() + ")");
  }
  if (captureDevice_ != 0) {
    const std::lock_guard lock(echoLock_);
    capturing_ = true;
  }
  SDL_PauseAudioDevice(playbackDevice_, 0);
  if (captureDevice_ != 0) SDL_PauseAudioDevice(captureDevice_, 0);
}

void SdlAudioDevice::stopVoice() {
  // Closing waits for a running callback to return.
  if (captureDevice_ != 0) SDL_CloseAudioDevice(captureDevice_);
  if (playbackDevice_ != 0) SDL_CloseAudioDevice(playbackDevice_);
  captureDevice_ = playbackDevice_ = 0;
  const std::lock_guard lock(echoLock_);
  capturing_ = false;
}

void SdlAudioDevice::playSound(PcmSound sound) {
  stopSound();
  if (!audio_ || sound.samples.empty() || sound.channels < 1 || sound.channels > 2) return;
  SDL_AudioSpec want{};
  want.freq = sound.rate;
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(sound.channels);
  want.samples = 1024;
  soundDevice_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (soundDevice_ == 0) return;
  SDL_QueueAudio(soundDevice_, sound.samples.data(),
                 static_cast<Uint32>(sound.samples.size() * sizeof(std::int16_t)));
  SDL_PauseAudioDevice(soundDevice_, 0);
}

void SdlAudioDevice::stopSound() {
  if (soundDevice_ != 0) SDL_CloseAudioDevice(soundDevice_);
  soundDevice_ = 0;
}

void SdlAudioDevice::playbackCallback(void* self, std::uint8_t* stream, int len) {
  inSlices(reinterpret_cast<std::int16_t*>(stream), len, [self](std::int16_t* out, std::size_t n) {
    static_cast<SdlAudioDevice*>(self)->playback(out, n);
  });
}

void SdlAudioDevice::captureCallback(void* self, std::uint8_t* stream, int len) {
  inSlices(reinterpret_cast<std::int16_t*>(stream), len,
           [self](std::int16_t* in, std::size_t n) { static_cast<SdlAudioDevice*>(self)->capture(in, n); });
}

void SdlAudioDevice::playback(std::int16_t* out, std::size_t frames) {
  io_->voiceRender(out, frames);
  const std::lock_guard lock(echoLock_);
  if (!capturing_) return;  // without a near end the canceller would only pile up far-end blocks
  for (std::size_t i = 0; i + kEchoBlock <= frames; i += kEchoBlock)
    speex_echo_playback(echo_->state, out + i);
}

void SdlAudioDevice::capture(const std::int16_t* in, std::size_t frames) {
  {
    const std::lock_guard lock(echoLock_);
    std::copy(in, in + frames, cleaned_.begin());
    for (std::size_t i = 0; i + kEchoBlock <= frames; i += kEchoBlock)
      speex_echo_capture(echo_->state, in + i, cleaned_.data() + i);
  }
  io_->voiceCapture(cleaned_.data(), frames);
}

}  // namespace zarn::platform::linux_impl
