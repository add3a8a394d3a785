/*
 * Builds the voice parts in member order: control_ wraps the finished engine_, and commands_ comes
 * last because it takes control_ and friends_.
 */
#include "app/voice_subsystem.h"

namespace zarn::app {

VoiceSubsystem::VoiceSubsystem(Parts parts)
    : engine_(parts.queue, parts.device, parts.keepAlivePlayer, parts.players),
      notices_(parts.http, parts.device, voice::SpokenNotices::hostFromSettings(parts.settings)),
      friends_(parts.web),
      commands_(control_, friends_, parts.queue, parts.voiceControlPayload) {}

}  // namespace zarn::app
