// Voice chat and spoken notices put together: the voice engine on the audio device, the spoken
// notices, and what the voice and friend commands act through. The Core makes one with the relay's
// other paths, before the relay, whose session end stops it (RelayServerVoice), and points the
// start-up's audio step and the interpreter's voice commands at it.
//
// Main queue only (the engine's audio callbacks run on the device's threads).
#pragma once

#include "account/web_request.h"
#include "app/subsystems.h"
#include "platform/audio_device.h"
#include "platform/device.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "players/registry.h"
#include "relay/paths.h"
#include "relay/relay_server.h"
#include "relay/voice_services.h"
#include "server/voice_commands.h"
#include "voice/spoken_notices.h"
#include "voice/voice_engine.h"

namespace zarn::app {

class VoiceSubsystem final : public Audio {
 public:
  struct Parts {
    platform::MainQueue& queue;
    platform::AudioDevice& device;
    platform::AudioPlayer& keepAlivePlayer;
    players::PlayerRegistry& players;
    platform::HttpClient& http;
    const platform::Settings& settings;
    account::WebRequests& web;
    const util::Bytes& voiceControlPayload;
  };
  explicit VoiceSubsystem(Parts parts);

  void initializeAudio() override { engine_.initializeAudio(); }

  voice::VoiceEngine& engine() { return engine_; }
  const voice::VoiceEngine& engine() const { return engine_; }
  voice::SpokenNotices& notices() { return notices_; }
  server::VoiceCommands& commands() { return commands_; }

 private:
  voice::VoiceEngine engine_;
  voice::SpokenNotices notices_;
  relay::EngineVoiceControl control_{engine_};
  relay::WebFriendRequests friends_;
  server::VoiceCommands commands_;
};

// The relay server's view of the engine (frames and voice-control messages in), the engine's view
// of the relay server (its role, the joined host, frames out) and the relay's view of voice chat
// (it stops with the session). The relay server and the engine drive each other: this joins them
// once both are made, and takes itself off both when it goes.
class RelayServerVoice final : public relay::RelayVoice, public voice::VoiceRelay, public relay::VoiceChat {
 public:
  RelayServerVoice(relay::RelayServer& server, voice::VoiceEngine& engine)
      : server_(server), engine_(engine) {
    server_.setVoice(this);
    engine_.setRelay(this);
  }
  ~RelayServerVoice() override {
    server_.setVoice(nullptr);
    engine_.setRelay(nullptr);
  }
  RelayServerVoice(const RelayServerVoice&) = delete;
  RelayServerVoice& operator=(const RelayServerVoice&) = delete;

  void vc_start(bool withMicrophone) override { engine_.vc_start(withMicrophone); }
  void vc_stop() override { engine_.vc_stop(); }
  // The switch, not what the sound card opened: a joiner without a microphone is still in voice
  // chat, and the host's voice stop ends it.
  bool micOn() const override { return engine_.micOn(); }
  void voiceFrame(const relay::RelayMessageView& message, const std::string& host,
                  std::uint16_t port) override {
    engine_.voiceFrame(message.senderId, host, port, message.payload);
  }

  bool srvHostingActive() const override { return server_.hostingActive(); }
  std::optional<std::string> joinedHostPID() const override {
    if (!server_.joined()) return std::nullopt;
    return server_.joinedHostPID();
  }
  void sendtoSRV(const std::optional<std::string>& target, util::ByteView data, std::uint8_t type) override {
    server_.sendtoSRV(target, data, type);
  }
  void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) override {
    server_.sendToPlayer(player, data, type);
  }

 private:
  relay::RelayServer& server_;
  voice::VoiceEngine& engine_;
};

}  // namespace zarn::app
