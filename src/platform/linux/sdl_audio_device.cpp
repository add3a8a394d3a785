#include "platform/linux/sdl_audio_device.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/log.h"

namespace zarn::platform::linux_impl {
namespace {

// ALSA's library reports what it tried on standard error by default: a dozen lines of its
// configuration internals each time a device fails to open on a machine without a sound card.
// What SDL makes of the failure is our own warning; ALSA's detail is for debugging.
void alsaError(const char* file, int line, const char* function, int err, const char* format, ...) {
  if (!util::log::enabled(util::log::Level::debug)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string entry =
      std::string("ALSA: ") + text + " (" + file + ":" + std::to_string(line) + ", " + function + ")";
  if (err != 0) entry += std::string(": ") + snd_strerror(err);
  util::log::debug(entry);
}

// The handler is ALSA's one for the whole process; SDL may load ALSA (and reach for it on any of
// its threads) whichever device is open, so it is set before SDL's audio starts and never taken back.
void routeAlsaErrors() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsaError); });
}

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

SdlAudioDevice::SdlAudioDevice() = default;

SdlAudioDevice::~SdlAudioDevice() {
  stopVoice();
  stopSound();
  if (audio_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlAudioDevice::initializeVoice(VoiceIo& io) {
  io_ = &io;
  if (!audio_) {
    routeAlsaErrors();
    audio_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!audio_)
      util::log::warn(std::string("no audio (") + SDL_GetError() + "): voice and spoken notices stay silent");
  }
  if (audio_ && !echo_) echo_ = std::make_unique<EchoCanceller>();
  cleaned_.assign(kMaxFramesPerSlice, 0);
  return audio_;
}

void SdlAudioDevice::startVoice(bool microphone) {
  stopVoice();
  if (!audio_ || !io_) return;
  echo_->reset();  // no callback runs: stopVoice closed both devices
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
  capturing_.store(captureDevice_ != 0);
  SDL_PauseAudioDevice(playbackDevice_, 0);
  if (captureDevice_ != 0) SDL_PauseAudioDevice(captureDevice_, 0);
}

void SdlAudioDevice::stopVoice() {
  // Closing waits for a running callback to return.
  if (captureDevice_ != 0) SDL_CloseAudioDevice(captureDevice_);
  if (playbackDevice_ != 0) SDL_CloseAudioDevice(playbackDevice_);
  captureDevice_ = playbackDevice_ = 0;
  capturing_.store(false);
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
  // Without a near end the far end would only be dropped again.
  if (capturing_.load()) echo_->played(out, frames);
}

void SdlAudioDevice::capture(const std::int16_t* in, std::size_t frames) {
  echo_->capture(in, cleaned_.data(), frames);
  io_->voiceCapture(cleaned_.data(), frames);
}

}  // namespace zarn::platform::linux_impl
