// Spoken notices: a short text said aloud on the device while a world is hosted. The audio comes
// from a text-to-speech web endpoint (the setting "spokenNoticeHost"; empty: no notices), as
// MP3 or WAV, and plays on the audio device. A newer notice cuts the one playing short.
//
//   GET http://<spokenNoticeHost>/translate_tts?tl=en_us&q=<text>
//
// The text is percent-escaped as one query value (UTF-8 bytes as %XX, and "&", "=", "#", "+" too,
// so that no text can end the value or add a parameter).
//
// Main queue only: answers arrive there one at a time, so stopping the old sound and starting the
// new one never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio_device.h"
#include "platform/http_client.h"
#include "platform/settings.h"

namespace zarn::voice {

inline constexpr std::string_view kSpokenNoticeHostKey = "spokenNoticeHost";

// The request's URL.
std::string spokenNoticeUrl(std::string_view host, std::string_view text);

class SpokenNotices {
 public:
  SpokenNotices(platform::HttpClient& http, platform::AudioDevice& device, std::string endpointHost);
  static std::string hostFromSettings(const platform::Settings& settings);

  // Starts the fetch and returns at once.
  void serverAudioMessage(std::string_view text);

 private:
  void serverAudioReplyHandler(const platform::HttpResponse& response);

  platform::HttpClient& http_;
  platform::AudioDevice& device_;
  std::string host_;
  std::shared_ptr<SpokenNotices*> alive_ = std::make_shared<SpokenNotices*>(this);
};

}  // namespace zarn::voice
