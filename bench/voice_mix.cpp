// The host's voice work per audio cycle of 372 frames with N voice players: the audio thread's
// part (one frame taken from each jitter buffer, the owner's mix) and the main queue's part (the
// sum with the owner's microphone and one mix-minus frame per player, handed to the relay).
// An audio cycle lasts 46.5 ms; the figures say how small a share of it this takes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/fake/manual_queue.h"
#include "platform/fake/null_audio_device.h"
#include "platform/null_audio.h"
#include "players/registry.h"
#include "voice/voice_engine.h"

namespace {

namespace voice = zarn::voice;
namespace players = zarn::players;
using zarn::util::Bytes;
using zarn::util::ByteView;

class CountingRelay final : public voice::VoiceRelay {
 public:
  bool srvHostingActive() const override { return true; }
  std::optional<std::string> joinedHostPID() const override { return std::nullopt; }
  void sendtoSRV(const std::optional<std::string>&, ByteView data, std::uint8_t) override {
    bytes += data.size();
  }
  void sendToPlayer(const zarn::players::RelayLink&, ByteView data, std::uint8_t) override {
    bytes += data.size();
  }
  std::size_t bytes = 0;
};

void HostCycle(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  zarn::platform::fake::ManualQueue queue;
  zarn::platform::fake::NullAudioDevice device;
  zarn::platform::NullAudioPlayer keepAlive;
  players::PlayerRegistry registry;
  CountingRelay relay;
  voice::VoiceEngine engine(queue, device, keepAlive, registry);
  engine.setRelay(&relay);
  engine.initializeAudio();
  engine.vc_start(false);
  engine.startMicInput();
  device.capture(std::vector<std::int16_t>(372, 100));

  std::vector<players::PlayerPtr> voices;
  for (int i = 0; i < count; ++i) {
    players::PeerStart start;
    start.host = "127.0.0.2";
    start.port = static_cast<std::uint16_t>(40000 + i);
    start.relayId = "p" + std::to_string(i);
    start.key = players::srvKey(*start.relayId, start.host, start.port);
    start.relay = true;
    auto p = players::makePeerPlayer(std::move(start));
    p->voiceOn = true;
    registry.put(p->chp, p);
    voices.push_back(p);
  }
  Bytes payload(1 + 744);
  for (std::size_t i = 1; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t index = 0;
  const auto feed = [&] {
    ++index;
    payload[0] = index;
    for (const auto& p : voices) engine.voiceFrame(*p->pID, p->clientHost, p->clientPort, payload);
  };
  feed();
  feed();
  for (auto _ : state) {
    feed();  // one new frame each, as the network delivers them
    benchmark::DoNotOptimize(device.render(372));
    queue.runPending();
  }
  state.counters["mix_bytes_sent"] =
      benchmark::Counter(static_cast<double>(relay.bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(HostCycle)->Arg(1)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
