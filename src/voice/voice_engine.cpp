#include "voice/voice_engine.h"

#include <algorithm>

#include "util/log.h"
#include "voice/jitter_buffer.h"
#include "voice/voice_mix.h"

namespace zarn::voice {
namespace {

constexpr std::int8_t kUnityVolume = 7;

// A voice player's buffer, in his record's voice part; each step holds the part's lock. His first
// frame makes the buffer (waiting, at the initial target) and sets his volume to unity.
void storePlayerFrame(players::PlayerVoice& v, std::uint8_t index, util::ByteView pcm,
                      std::vector<util::Bytes>* spare) {
  const std::lock_guard lock(v.voiceRX_ArrayLock);
  if (!v.voiceRX_Array) {
    v.voiceVolume.store(kUnityVolume);
    v.voiceTX_FrameIndex = 0;
    v.voiceRX_FrameIndex = 0;
    v.voiceRX_WaitForBufferFill = true;
    v.voiceRX_BufferSize = kInitialTarget;
    v.voiceRX_Array = std::make_unique<players::VoiceSlots>();
  }
  JitterBuffer{*v.voiceRX_Array, v.voiceRX_FrameIndex, v.voiceRX_WaitForBufferFill, v.voiceRX_BufferSize,
               spare}
      .store(index, pcm);
}

// The frame the player's buffer plays this cycle; none before his first frame.
std::optional<util::Bytes> takePlayerFrame(players::PlayerVoice& v) {
  const std::lock_guard lock(v.voiceRX_ArrayLock);
  if (!v.voiceRX_Array) return std::nullopt;
  return JitterBuffer{*v.voiceRX_Array, v.voiceRX_FrameIndex, v.voiceRX_WaitForBufferFill,
                      v.voiceRX_BufferSize}
      .take();
}

}  // namespace

VoiceEngine::VoiceEngine(platform::MainQueue& queue, platform::AudioDevice& device,
                         platform::AudioPlayer& keepAlivePlayer, players::PlayerRegistry& players)
    : queue_(queue), device_(device), keepAlivePlayer_(keepAlivePlayer), players_(players) {
  spareFrames_.reserve(kMaxSpareFrames);
}

VoiceEngine::~VoiceEngine() {
  // No audio callback runs once the unit has stopped; work already posted finds the engine gone.
  device_.stopVoice();
}

void VoiceEngine::setRelay(VoiceRelay* relay) {
  relay_ = relay;
  srvHostingActive();
}

bool VoiceEngine::srvHostingActive() {
  const bool hosting = relay_ && relay_->srvHostingActive();
  hostMode_.store(hosting);
  return hosting;
}

void VoiceEngine::initializeAudio() {
  device_.initializeVoice(*this);
}

void VoiceEngine::switchMicrophone(bool on) {
  device_.stopVoice();
  micChunk_.store(nullptr);
  micOn_.store(on);
  device_.startVoice(on);
  const auto running = device_.voiceRunning();
  microphoneOpen_.store(on && (!running || running->capture));
}

// The owner's ".v on" and ".v off" (host mode): he hears the players while his switch is on; a
// microphone that could not be opened only keeps them from hearing him.
void VoiceEngine::startMicInput() {
  switchMicrophone(true);
  const auto running = device_.voiceRunning().value_or(platform::AudioDevice::VoiceRunning{true, true});
  if (!running.playback)
    util::log::warn(
        "the owner's voice chat on, but silent here: no sound device plays the players' voices and no "
        "microphone is heard (see the audio line above)");
  else if (running.capture)
    util::log::info("the owner's voice chat on: he hears the players and they hear his microphone");
  else
    util::log::warn(
        "the owner's voice chat on, listening only: he hears the players, but no microphone could be "
        "opened, so they do not hear him (see the line above)");
}

void VoiceEngine::stopMicInput() {
  switchMicrophone(false);
  util::log::info("the owner's voice chat off: the players who talk still hear each other");
}

void VoiceEngine::startVoiceChatAudio(std::string_view) {
  keepAlivePlayer_.stop();
  device_.setSessionCategory(platform::AudioSessionCategory::playAndRecord);
  keepAlivePlayer_.play();
  keepAlivePlayer_.setVolume(0.0f);
}

void VoiceEngine::stopVoiceChatAudio(std::string_view) {
  keepAlivePlayer_.stop();
  device_.setSessionCategory(platform::AudioSessionCategory::playback);
  keepAlivePlayer_.play();
  keepAlivePlayer_.setVolume(0.0f);
}

void VoiceEngine::vc_start(bool withMicrophone) {
  srvHostingActive();
  if (voiceChatActive_.load()) return;
  hostVoiceVolume_.store(kUnityVolume);
  {
    const std::lock_guard lock(voiceRxLock_);
    voiceRxWaitForFill_ = true;
    voiceRxTarget_ = kInitialTarget;
    voiceRxIndex_ = 0;
    voiceRxSlots_ = std::make_unique<players::VoiceSlots>();
  }
  voiceChatActive_.store(true);
  voiceTxIndex_.store(0);
  if (withMicrophone) {
    startVoiceChatAudio("Client");
  } else {
    stopVoiceChatAudio("Client");
  }
  switchMicrophone(withMicrophone);
  // What the sound card gave, not what was asked for.
  const auto running =
      device_.voiceRunning().value_or(platform::AudioDevice::VoiceRunning{true, withMicrophone});
  if (!running.playback)
    util::log::warn(
        "voice chat on, but silent here: no sound device plays the players' voices and no microphone "
        "is heard (see the audio line above)");
  else if (running.capture)
    util::log::info("voice chat on, with the microphone");
  else if (withMicrophone)
    util::log::warn("voice chat on, listening only: no microphone could be opened (see the line above)");
  else if (hostMode_.load())
    // The host's start: the owner hears nobody until he switches his own voice chat on.
    util::log::info("voice chat on: the players who talk hear each other; the owner joins in with .v on");
  else
    util::log::info("voice chat on, listening only");
}

void VoiceEngine::vc_stop() {
  srvHostingActive();
  if (!voiceChatActive_.load()) return;
  voiceChatActive_.store(false);
  micOn_.store(false);
  microphoneOpen_.store(false);
  device_.stopVoice();
  util::log::info("voice chat off");
}

void VoiceEngine::voiceFrame(std::string_view senderId, const std::string& host, std::uint16_t port,
                             util::ByteView payload) {
  if (payload.empty()) return;
  const std::uint8_t index = payload[0];
  const util::ByteView pcm = payload.subspan(1);
  if (!srvHostingActive()) {
    // A joiner listens while voice chat runs, with or without a microphone.
    if (!voiceChatActive_.load()) return;
    const std::lock_guard lock(voiceRxLock_);
    if (!voiceRxSlots_) return;
    JitterBuffer{*voiceRxSlots_, voiceRxIndex_, voiceRxWaitForFill_, voiceRxTarget_}.store(index, pcm);
    return;
  }
  // The record of this sender at this address: a relay id alone is not proof of who sent it. The
  // relay index finds it without building the record's text key (needed only for a host that is
  // no numeric address).
  const platform::PeerAddress from = platform::PeerAddress::fromText(host, port);
  const players::PlayerPtr p = from ? players_.findRelay(players::RelayKeyView{senderId, from})
                                    : players_.find(players::srvKey(senderId, host, port));
  if (!p || p->pID != senderId || !p->voiceOn.load()) return;
  storePlayerFrame(*p, index, pcm, &spareFrames_);
}

// --- audio thread ---------------------------------------------------------------------------------

void VoiceEngine::voiceCapture(const std::int16_t* samples, std::size_t frames) {
  if (frames > platform::kMaxFramesPerSlice) return;  // keeps the previous chunk
  auto chunk = std::make_shared<util::Bytes>(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) putSample(*chunk, i, samples[i]);
  micChunk_.store(std::move(chunk));
}

void VoiceEngine::voiceRender(std::int16_t* out, std::size_t frames) {
  std::fill(out, out + frames, std::int16_t{0});
  if (hostMode_.load()) {
    renderHost(out, frames);
  } else {
    renderJoiner(out, frames);
  }
}

void VoiceEngine::renderJoiner(std::int16_t* out, std::size_t frames) {
  const std::shared_ptr<const util::Bytes> mic = micChunk_.load();
  std::optional<util::Bytes> frame;
  {
    const std::lock_guard lock(voiceRxLock_);
    if (voiceRxSlots_)
      frame = JitterBuffer{*voiceRxSlots_, voiceRxIndex_, voiceRxWaitForFill_, voiceRxTarget_}.take();
  }
  if (frame) {
    const std::size_t n = std::min(frame->size() / 2, frames);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(sampleAt(*frame, i));
  }
  if (!micOn_.load()) return;
  // A frame goes out every cycle while the microphone is on, also when nothing played. Without a
  // microphone to capture it is a cycle of silence: the host mixes for a player only in cycles in
  // which it took a frame of his, so a joiner who sent nothing would hear nobody.
  const bool silent = !microphoneOpen_.load();
  if (!silent && (!mic || mic->empty())) return;
  util::Bytes message;
  message.reserve(1 + (silent ? 2 * frames : mic->size()));
  message.push_back(++voiceTxIndex_);
  if (silent) {
    message.resize(1 + 2 * frames, 0);
  } else {
    message.insert(message.end(), mic->begin(), mic->end());
  }
  postToMain([message = std::move(message)](VoiceEngine& engine) {
    if (!engine.relay_) return;
    if (const auto host = engine.relay_->joinedHostPID())
      engine.relay_->sendtoSRV(host, message, kVoiceFrameType);
  });
}

void VoiceEngine::renderHost(std::int16_t* out, std::size_t frames) {
  const std::size_t outBytes = 2 * frames;
  const players::PlayerRegistry::Snapshot snapshot = players_.snapshot();
  Taken taken;
  std::size_t mixBytes = 0;
  for (const players::PlayerPtr& p : *snapshot) {
    if (!p->voiceOn.load()) continue;
    std::optional<util::Bytes> frame = takePlayerFrame(*p);
    if (!frame) continue;
    frame->resize(std::min(frame->size() & ~std::size_t{1}, outBytes));
    mixBytes = std::max(mixBytes, frame->size());
    taken.emplace_back(p, std::move(*frame));
  }
  if (taken.empty()) return;  // nobody to mix for; the owner hears silence
  if (micOn_.load()) {
    // The owner hears the players only while his microphone is on.
    const std::int8_t volume = hostVoiceVolume_.load();
    for (std::size_t i = 0; i < mixBytes / 2; ++i) {
      std::int64_t sum = 0;
      for (const auto& [key, frame] : taken) sum += sampleAt(frame, i);
      out[i] = scaleVolume(sum, volume);
    }
  }
  postToMain([taken = std::move(taken), mixBytes](VoiceEngine& engine) mutable {
    engine.sendVoiceMixesToPlayers(taken, mixBytes);
  });
}

void VoiceEngine::postToMain(std::function<void(VoiceEngine&)> work) {
  queue_.post([alive = std::weak_ptr<VoiceEngine*>(alive_), work = std::move(work)] {
    const auto engine = alive.lock();
    if (!engine) return;
    (*engine)->srvHostingActive();  // the role as it is now, for the cycles to come
    work(**engine);
  });
}

// --- main queue -----------------------------------------------------------------------------------

void VoiceEngine::sendVoiceMixesToPlayers(Taken& taken, std::size_t mixBytes) {
  const std::shared_ptr<const util::Bytes> mic = micOn_.load() ? micChunk_.load() : nullptr;
  mixFrames_.clear();
  for (const auto& [record, frame] : taken) mixFrames_.emplace_back(frame);
  sumCycle(mixFrames_, mic ? util::ByteView(*mic) : util::ByteView{}, mixBytes / 2, mixSum_);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    // The record under the taker's key now: none when he has left since the cycle.
    const players::PlayerPtr p = players_.find(taken[i].first->chp);
    if (!p || !p->pID) continue;
    mixMinusFrame(mixSum_, mixFrames_[i], p->voiceVolume.load(), ++p->voiceTX_FrameIndex, mixMessage_);
    sendToPlayer(*p, mixMessage_, kVoiceFrameType);
  }
  // The frames' buffers serve the next frames stored, as far as the spares' room goes.
  for (auto& [record, frame] : taken) {
    if (spareFrames_.size() == spareFrames_.capacity()) break;
    spareFrames_.push_back(std::move(frame));
  }
}

void VoiceEngine::sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) {
  if (relay_) relay_->sendToPlayer(player, data, type);
}

}  // namespace zarn::voice
