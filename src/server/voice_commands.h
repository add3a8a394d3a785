// The voice and friend commands: ".v" (ask for, switch on and off voice chat), ".vl" (everybody's
// voice status), the owner's ".va" and ".vd" (accept, decline or end a player's voice chat),
// ".vv" (volume), ".fr" and ".fa" (send and accept a friend request under the commanding player's
// own web identity). The interpreter runs their gates; the bodies answer under the command's
// header unless they name another recipient.
//
// A player's voice state lives in his record (voiceStatus, voiceOn, voiceRequested):
//   "Off" -> "Requested" (.v on) -> "On" (.va) -> "Off" (.v off, .vd); "Requested" -> "Off"
//   (.v off, .vd). The owner's record goes "Off" <-> "On" with his own microphone.
// A joiner's engine is switched with the relay messages srvVoiceStart (16) and srvVoiceStop (17),
// each sent three times: at once, 0.25 s and 0.5 s later.
//
// Main queue only, inside the chat rule; web answers arrive on the main queue too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_queue.h"
#include "players/player_game.h"
#include "players/relay_link.h"
#include "server/command_context.h"
#include "server/session_events.h"
#include "util/bytes.h"

namespace zarn::server {

inline constexpr std::uint8_t kSrvVoiceStart = 16;  // srvVoiceStart; srvVoiceStop is kSrvVoiceOff

// What the voice commands need of the voice engine and the relay-server path.
class VoiceControl {
 public:
  virtual ~VoiceControl() = default;
  virtual bool srvHostingActive() = 0;
  virtual bool micOn() const = 0;
  virtual std::int8_t hostVoiceVolume() const = 0;
  virtual void setHostVoiceVolume(std::int8_t volume) = 0;
  virtual void startVoiceChatAudio(std::string_view who) = 0;
  virtual void stopVoiceChatAudio(std::string_view who) = 0;
  virtual void startMicInput() = 0;
  virtual void stopMicInput() = 0;
  // A voice-control message to the player's own connection (its record's id and address).
  virtual void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) = 0;
};

// What the friend commands need of the web service: a signed request whose handler runs (on the
// main queue) only for an answer with the status "OK", with its "data" text (none when the
// answer carries no text there).
class FriendRequests {
 public:
  using Parameters = std::map<std::string, std::string>;
  virtual ~FriendRequests() = default;
  virtual void sendServerRequest(std::string_view action, const Parameters& parameters,
                                 std::function<void(const std::optional<std::string>& data)> onOk) = 0;
};

// The services of the voice and friend commands and the delayed voice-control sends they leave.
// Owned by the composition root; the interpreter's context points at it.
class VoiceCommands {
 public:
  static constexpr double kRepeatSeconds[] = {0.25, 0.5};

  // `voiceControlPayload` is the module's one-byte payload of the voice-control messages.
  VoiceCommands(VoiceControl& voice, FriendRequests& friends, platform::MainQueue& queue,
                const util::Bytes& voiceControlPayload)
      : voice(voice), friends(friends), queue_(queue), payload_(voiceControlPayload) {}

  // Sends `type` with the voice-control payload to `player` now and twice more; the later sends
  // read the record's relay id when they go.
  void sendVoiceControl(const players::PlayerPtr& player, std::uint8_t type);
  // A handler that runs `fn` only while this object lives.
  std::function<void(const std::optional<std::string>&)> whileAlive(
      std::function<void(const std::optional<std::string>&)> fn) const;

  VoiceControl& voice;
  FriendRequests& friends;

 private:
  platform::MainQueue& queue_;
  const util::Bytes& payload_;
  std::map<std::uint64_t, platform::TimerHandle> pending_;
  std::uint64_t nextPending_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void voiceChat(CommandContext& context, const CommandCall& call);
void voiceList(CommandContext& context, const CommandCall& call);
void voiceAccept(CommandContext& context, const CommandCall& call);
void voiceDecline(CommandContext& context, const CommandCall& call);
void voiceVolume(CommandContext& context, const CommandCall& call);
void friendRequest(CommandContext& context, const CommandCall& call);
void friendAccept(CommandContext& context, const CommandCall& call);

}  // namespace zarn::server
