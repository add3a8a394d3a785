// The voice engine and the web service as the voice and friend commands see them, and the voice
// engine as the session sees it: adapters between the in-game server's small interfaces and the
// subsystems beside it.
//
// Main queue only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/web_request.h"
#include "server/voice_commands.h"
#include "voice/voice_engine.h"

namespace zarn::relay {

// ".fr" and ".fa" through the signed web requests: the handler hears only answers with "OK".
class WebFriendRequests final : public server::FriendRequests {
 public:
  explicit WebFriendRequests(account::WebRequests& web) : web_(web) {}
  void sendServerRequest(std::string_view action, const Parameters& parameters,
                         std::function<void(const std::optional<std::string>& data)> onOk) override;

 private:
  account::WebRequests& web_;
};

// The voice commands' switches on the engine; sends go through the engine's relay path.
class EngineVoiceControl final : public server::VoiceControl {
 public:
  explicit EngineVoiceControl(voice::VoiceEngine& engine) : engine_(engine) {}
  bool srvHostingActive() override { return engine_.srvHostingActive(); }
  // The owner's voice chat switch (".v on" answers "already ON" while it is on, microphone or not).
  bool micOn() const override { return engine_.micOn(); }
  std::int8_t hostVoiceVolume() const override { return engine_.hostVoiceVolume(); }
  void setHostVoiceVolume(std::int8_t volume) override { engine_.setHostVoiceVolume(volume); }
  void startVoiceChatAudio(std::string_view who) override { engine_.startVoiceChatAudio(who); }
  void stopVoiceChatAudio(std::string_view who) override { engine_.stopVoiceChatAudio(who); }
  void startMicInput() override { engine_.startMicInput(); }
  void stopMicInput() override { engine_.stopMicInput(); }
  void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) override {
    engine_.sendToPlayer(player, data, type);
  }

 private:
  voice::VoiceEngine& engine_;
};

}  // namespace zarn::relay
