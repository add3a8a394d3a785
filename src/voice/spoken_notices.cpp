#include "voice/spoken_notices.h"

#include "util/text.h"
#include "voice/sound_decoder.h"

namespace zarn::voice {

std::string spokenNoticeUrl(std::string_view host, std::string_view text) {
  return "http://" + std::string(host) + "/translate_tts?tl=en_us&q=" + util::percentEscape(text, "-._~");
}

SpokenNotices::SpokenNotices(platform::HttpClient& http, platform::AudioDevice& device,
                             std::string endpointHost)
    : http_(http), device_(device), host_(std::move(endpointHost)) {}

std::string SpokenNotices::hostFromSettings(const platform::Settings& settings) {
  return settings.getString(kSpokenNoticeHostKey);
}

void SpokenNotices::serverAudioMessage(std::string_view text) {
  if (host_.empty()) return;
  platform::HttpRequest request;
  request.url = spokenNoticeUrl(host_, text);
  request.userAgent = "Mozilla/5.0";
  http_.get(std::move(request),
            [alive = std::weak_ptr<SpokenNotices*>(alive_)](platform::HttpResponse response) {
              if (const auto self = alive.lock()) (*self)->serverAudioReplyHandler(response);
            });
}

void SpokenNotices::serverAudioReplyHandler(const platform::HttpResponse& response) {
  // A failed fetch changes nothing: a notice that is playing goes on.
  if (!response.ok() || response.body.empty()) return;
  device_.stopSound();
  // A body that is no sound we know leaves nothing playing until the next notice.
  if (auto sound = decodeSound(util::asBytes(response.body))) device_.playSound(std::move(*sound));
}

}  // namespace zarn::voice
