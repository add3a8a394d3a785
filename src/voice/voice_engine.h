// The voice engine: voice chat between the world owner and the players who joined through the
// relay server, on the audio device's voice unit.
//
// Two modes, chosen afresh for every audio cycle and every received frame by whether the world is
// hosted through the relay server:
//   joiner: the microphone's chunk goes to the host each cycle (index byte, then PCM); the host's
//           frames play out of one jitter buffer.
//   host:   one jitter buffer per voice player (in his record); each cycle takes a frame from
//           each, plays their sum to the owner while his microphone is on, and sends every player
//           whose frame was taken the sum of the others and the owner's microphone (mix-minus).
// Frames travel as relay messages of type 15 through VoiceRelay::sendtoSRV.
//
// Listening and the microphone are told apart: a side hears the others while voice chat runs
// (joiner) or while the owner's voice chat is switched on (host, micOn), whether or not the sound
// card opened a microphone; a joiner without one sends cycles of silence, for the host to mix for
// him as for any player who talks. micOn is the switch (".v on", the
// host's voice start), microphoneOpen() what the sound card made of it.
//
// Threads:
//   main queue:   vc_start, vc_stop, the microphone and session switches, received frames, and
//                 every send (the audio thread hands its frames and mixes over with post()).
//   audio thread: voiceCapture and voiceRender (VoiceIo); capture and playback may be two threads.
//   micOn, microphoneOpen, the mode, the owner's volume, voiceChatActive and the joiner's send index
//   are atomics; the joiner's buffer is guarded by voiceRxLock_, a player's by his record's lock,
//   each held for one buffer step and never across a send. The registry is read through its snapshot. The
//   microphone chunk is replaced as a whole; readers keep the one they took.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio_device.h"
#include "platform/device.h"
#include "platform/main_queue.h"
#include "players/registry.h"
#include "util/bytes.h"

namespace zarn::voice {

inline constexpr std::uint8_t kVoiceFrameType = 15;  // srvVoiceFrame

// What the engine needs of the relay-server path (main queue).
class VoiceRelay {
 public:
  virtual ~VoiceRelay() = default;
  // The world is hosted through the relay server: host mode.
  virtual bool srvHostingActive() const = 0;
  // The joined host's relay id (joiner mode); none while no relay join is active.
  virtual std::optional<std::string> joinedHostPID() const = 0;
  virtual void sendtoSRV(const std::optional<std::string>& target, util::ByteView data,
                         std::uint8_t type) = 0;
  // Host mode: to one player's own connection (its record's id and address).
  virtual void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) = 0;
};

class VoiceEngine final : public platform::VoiceIo {
 public:
  VoiceEngine(platform::MainQueue& queue, platform::AudioDevice& device,
              platform::AudioPlayer& keepAlivePlayer, players::PlayerRegistry& players);
  ~VoiceEngine() override;
  VoiceEngine(const VoiceEngine&) = delete;
  VoiceEngine& operator=(const VoiceEngine&) = delete;

  // The relay-server path, which drives the engine as the engine sends through it: the two are
  // joined once both are made (none: joiner mode, nothing to send to). The object outlives the
  // engine or is taken off first.
  void setRelay(VoiceRelay* relay);
  // Host mode: a message to one player's own connection (none without a relay).
  void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type);

  // --- main queue ---
  // Start-up: the unit is set up and not started.
  void initializeAudio();
  void startMicInput();
  void stopMicInput();
  // The audio session records and plays, or only plays, around the keep-alive player. `who`
  // ("Client", "Server Owner") only says who asked.
  void startVoiceChatAudio(std::string_view who);
  void stopVoiceChatAudio(std::string_view who);
  // Starts voice chat unless it runs; with or without the microphone.
  void vc_start(bool withMicrophone);
  void vc_stop();
  // A relay message of type 15 from `senderId`, which arrived from host:port.
  void voiceFrame(std::string_view senderId, const std::string& host, std::uint16_t port,
                  util::ByteView payload);

  // The microphone switch: on from startMicInput (and a start with the microphone) to
  // stopMicInput or vc_stop, whatever the sound card opened.
  bool micOn() const { return micOn_.load(); }
  // The microphone is switched on and the sound card captures it (a device that does not tell
  // runs as asked).
  bool microphoneOpen() const { return microphoneOpen_.load(); }
  bool voiceChatActive() const { return voiceChatActive_.load(); }
  std::int8_t hostVoiceVolume() const { return hostVoiceVolume_.load(); }
  void setHostVoiceVolume(std::int8_t volume) { hostVoiceVolume_.store(volume); }
  // Takes the mode from the relay path. It is read at every main-queue entry and whenever the audio
  // thread hands work over, so the audio thread's copy is at most one cycle behind.
  bool srvHostingActive();

  // --- audio thread ---
  void voiceCapture(const std::int16_t* samples, std::size_t frames) override;
  void voiceRender(std::int16_t* out, std::size_t frames) override;

 private:
  // The records whose frames a host cycle took (held, not copied by key: the audio thread makes
  // no text), and the frames.
  using Taken = std::vector<std::pair<players::PlayerPtr, util::Bytes>>;

  // The switch itself, without a console line.
  void switchMicrophone(bool on);
  void renderJoiner(std::int16_t* out, std::size_t frames);
  void renderHost(std::int16_t* out, std::size_t frames);
  void postToMain(std::function<void(VoiceEngine&)> work);
  // Main queue: the mixes of one host cycle.
  void sendVoiceMixesToPlayers(Taken& taken, std::size_t mixBytes);

  platform::MainQueue& queue_;
  platform::AudioDevice& device_;
  platform::AudioPlayer& keepAlivePlayer_;
  players::PlayerRegistry& players_;
  VoiceRelay* relay_ = nullptr;

  std::atomic<bool> micOn_{false};
  std::atomic<bool> microphoneOpen_{false};
  std::atomic<bool> voiceChatActive_{false};
  std::atomic<bool> hostMode_{false};
  std::atomic<std::int8_t> hostVoiceVolume_{7};
  std::atomic<std::uint8_t> voiceTxIndex_{0};
  std::atomic<std::shared_ptr<const util::Bytes>> micChunk_;

  std::mutex voiceRxLock_;
  std::unique_ptr<players::VoiceSlots> voiceRxSlots_;
  std::uint8_t voiceRxIndex_ = 0;
  bool voiceRxWaitForFill_ = true;
  std::uint8_t voiceRxTarget_ = 2;

  // Main queue: the host's mixes are made in these, kept from cycle to cycle.
  std::vector<util::ByteView> mixFrames_;
  std::vector<std::int32_t> mixSum_;
  util::Bytes mixMessage_;
  // Main queue: the buffers of frames the host has mixed or cut, for the frames his players send
  // next (one a cycle from each who talks); room for kMaxSpareFrames, some 24 KiB.
  static constexpr std::size_t kMaxSpareFrames = 32;
  std::vector<util::Bytes> spareFrames_;

  std::shared_ptr<VoiceEngine*> alive_ = std::make_shared<VoiceEngine*>(this);
};

}  // namespace zarn::voice
