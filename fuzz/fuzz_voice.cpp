// libFuzzer target for what reaches the voice engine and the spoken notices from outside: voice
// frames from the relay (on a host with two voice players, and on a joiner) between audio cycles,
// and the audio body of a text-to-speech answer. Nothing may crash, hang or grow without bound.
//
// Input: | selector u8 | rest |
//   selector % 3: 0 the rest is a sound body; 1 host, 2 joiner: the rest is a list of
//   | u8 length | payload | records, each a voice frame (the low bit of its first byte picks the
//   sender on a host), with one render of 372 frames after every record.
#include <cstddef>
#include <cstdint>

#include "platform/fake/manual_queue.h"
#include "platform/fake/null_audio_device.h"
#include "platform/null_audio.h"
#include "players/registry.h"
#include "voice/sound_decoder.h"
#include "voice/voice_engine.h"

namespace {

using namespace zarn;

class Relay final : public voice::VoiceRelay {
 public:
  explicit Relay(bool hosting) : hosting_(hosting) {}
  bool srvHostingActive() const override { return hosting_; }
  std::optional<std::string> joinedHostPID() const override { return "host"; }
  void sendtoSRV(const std::optional<std::string>&, util::ByteView, std::uint8_t) override {}
  void sendToPlayer(const players::RelayLink&, util::ByteView, std::uint8_t) override {}

 private:
  bool hosting_;
};

void frames(bool hosting, util::ByteView data) {
  platform::fake::ManualQueue queue;
  platform::fake::NullAudioDevice device;
  platform::NullAudioPlayer keepAlive;
  players::PlayerRegistry registry;
  Relay relay(hosting);
  voice::VoiceEngine engine(queue, device, keepAlive, registry);
  engine.setRelay(&relay);
  engine.initializeAudio();
  engine.vc_start(!hosting);
  players::PlayerPtr senders[2];
  for (int i = 0; i < 2; ++i) {
    players::PeerStart start;
    start.host = "127.0.0.1";
    start.port = static_cast<std::uint16_t>(5000 + i);
    start.relayId = "p" + std::to_string(i);
    start.key = players::srvKey(*start.relayId, start.host, start.port);
    start.relay = true;
    senders[i] = players::makePeerPlayer(std::move(start));
    senders[i]->voiceOn = true;
    registry.put(senders[i]->chp, senders[i]);
  }
  device.capture(std::vector<std::int16_t>(372, 12345));
  util::ByteReader r(data);
  while (r.remaining() > 0) {
    const std::uint8_t length = r.u8();
    const util::ByteView payload = r.bytes(std::min<std::size_t>(length, r.remaining()));
    const players::PlayerPtr& from = senders[payload.empty() ? 0 : payload[0] & 1];
    engine.voiceFrame(hosting ? *from->pID : "host", from->clientHost, from->clientPort, payload);
    device.render(372);
    queue.runPending();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const util::ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      voice::decodeSound(rest);
      break;
    case 1:
      frames(true, rest);
      break;
    default:
      frames(false, rest);
      break;
  }
  return 0;
}
