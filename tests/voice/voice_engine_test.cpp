// The voice engine on the null device and a manual clock: the test plays the audio thread
// (render and capture slices) and the main queue (runPending), and a recording relay path takes
// what the engine sends.
#include "voice/voice_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/manual_queue.h"
#include "platform/fake/null_audio_device.h"
#include "platform/null_audio.h"
#include "players/registry.h"
#include "util/log.h"
#include "voice/voice_mix.h"

namespace zarn::voice {
namespace {

using Samples = std::vector<std::int16_t>;

class RecordingRelay final : public VoiceRelay {
 public:
  struct Sent {
    std::optional<std::string> target;
    util::Bytes data;
    std::uint8_t type;
  };
  bool srvHostingActive() const override { return hosting; }
  std::optional<std::string> joinedHostPID() const override { return joinedHost; }
  void sendtoSRV(const std::optional<std::string>& target, util::ByteView data, std::uint8_t type) override {
    sent.push_back({target, util::Bytes(data.begin(), data.end()), type});
  }
  void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) override {
    sent.push_back({player.pID, util::Bytes(data.begin(), data.end()), type});
  }
  bool hosting = false;
  std::optional<std::string> joinedHost;
  std::vector<Sent> sent;
};

util::Bytes pcm(const Samples& samples) {
  util::Bytes b(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) putSample(b, i, samples[i]);
  return b;
}

util::Bytes voiceFramePayload(std::uint8_t index, const Samples& samples) {
  util::Bytes b{index};
  const util::Bytes p = pcm(samples);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

class VoiceEngineTest : public ::testing::Test {
 protected:
  VoiceEngineTest() {
    engine.setRelay(&relay);
    engine.initializeAudio();
  }

  // A voice player on the relay path, reached at 127.0.0.<n>:5000<n>.
  players::PlayerPtr addVoicePlayer(const std::string& id, int n) {
    players::PeerStart start;
    start.host = "127.0.0." + std::to_string(n);
    start.port = static_cast<std::uint16_t>(50000 + n);
    start.key = players::srvKey(id, start.host, start.port);
    start.relay = true;
    start.relayId = id;
    players::PlayerPtr p = players::makePeerPlayer(std::move(start));
    p->gotInfo = true;
    p->voiceOn = true;
    players.put(p->chp, p);
    return p;
  }
  void sendFrame(const players::PlayerPtr& from, std::uint8_t index, const Samples& samples) {
    engine.voiceFrame(*from->pID, from->clientHost, from->clientPort, voiceFramePayload(index, samples));
  }
  // The frames sent to `target` since the last call, as (index, samples).
  std::vector<std::pair<int, Samples>> sentTo(const std::string& target) {
    std::vector<std::pair<int, Samples>> out;
    for (const auto& s : relay.sent) {
      if (s.target != target) continue;
      EXPECT_EQ(s.type, 15);
      Samples samples;
      for (std::size_t i = 0; i + 2 < s.data.size() + 1; i += 2)
        samples.push_back(static_cast<std::int16_t>(sampleAt(util::ByteView(s.data).subspan(1), i / 2)));
      out.emplace_back(s.data.at(0), samples);
    }
    return out;
  }

  platform::fake::ManualQueue queue;
  platform::fake::NullAudioDevice device;
  platform::NullAudioPlayer keepAlive;
  players::PlayerRegistry players;
  RecordingRelay relay;
  VoiceEngine engine{queue, device, keepAlive, players};
};

TEST_F(VoiceEngineTest, HostMixesWithAndWithoutTheOwnersMicrophone) {
  relay.hosting = true;
  engine.vc_start(false);
  EXPECT_TRUE(device.running());
  EXPECT_FALSE(device.microphone());
  EXPECT_EQ(device.category(), platform::AudioSessionCategory::playback);

  const auto a = addVoicePlayer("pa", 5);
  const auto b = addVoicePlayer("pb", 6);
  const auto frames = [&](std::uint8_t i) {
    sendFrame(a, i, {1000, 1000, 1000, 1000});
    sendFrame(b, i, {-300, -300});  // shorter than the slice
  };
  frames(1), frames(2);

  // Microphone off: the owner hears nothing, the players still hear each other.
  EXPECT_EQ(device.render(4), Samples(4, 0));
  queue.runPending();
  EXPECT_EQ(sentTo("pa"), (std::vector<std::pair<int, Samples>>{{1, {-300, -300, 0, 0}}}));
  EXPECT_EQ(sentTo("pb"), (std::vector<std::pair<int, Samples>>{{1, {1000, 1000, 1000, 1000}}}));

  // The owner's microphone on: he hears both, each player the other and the owner.
  relay.sent.clear();
  frames(3);
  engine.startMicInput();
  device.capture({50, 50, 50, 50});
  EXPECT_EQ(device.render(4), (Samples{700, 700, 1000, 1000}));
  queue.runPending();
  EXPECT_EQ(sentTo("pa"), (std::vector<std::pair<int, Samples>>{{2, {-250, -250, 50, 50}}}));
  EXPECT_EQ(sentTo("pb"), (std::vector<std::pair<int, Samples>>{{2, {1050, 1050, 1050, 1050}}}));

  // Volumes: the owner's halves what he hears, b's doubles what b gets.
  relay.sent.clear();
  frames(4);
  engine.setHostVoiceVolume(5);
  b->voiceVolume = 9;
  EXPECT_EQ(device.render(4), (Samples{350, 350, 500, 500}));
  queue.runPending();
  EXPECT_EQ(sentTo("pa"), (std::vector<std::pair<int, Samples>>{{3, {-250, -250, 50, 50}}}));
  EXPECT_EQ(sentTo("pb"), (std::vector<std::pair<int, Samples>>{{3, {2100, 2100, 2100, 2100}}}));
}

TEST_F(VoiceEngineTest, LoudVoicesClipInTheMixInsteadOfWrapping) {
  relay.hosting = true;
  engine.vc_start(false);
  engine.startMicInput();
  const auto a = addVoicePlayer("pa", 5);
  const auto b = addVoicePlayer("pb", 6);
  for (std::uint8_t i = 1; i <= 2; ++i) {
    sendFrame(a, i, {30000, -30000});
    sendFrame(b, i, {30000, -30000});
  }
  device.capture({30000, -30000});
  EXPECT_EQ(device.render(2), (Samples{32767, -32768}));
  queue.runPending();
  EXPECT_EQ(sentTo("pa"), (std::vector<std::pair<int, Samples>>{{1, {32767, -32768}}}));
}

TEST_F(VoiceEngineTest, HostTakesAFrameOnlyFromItsSendersOwnAddressAndVoice) {
  relay.hosting = true;
  engine.vc_start(false);
  const auto a = addVoicePlayer("pa", 5);
  const auto quiet = addVoicePlayer("pq", 7);
  quiet->voiceOn = false;

  engine.voiceFrame("pa", "127.0.0.9", a->clientPort, voiceFramePayload(1, {1}));  // a's id, another address
  engine.voiceFrame("pa", a->clientHost, 1, voiceFramePayload(1, {1}));            // another port
  engine.voiceFrame("px", a->clientHost, a->clientPort, voiceFramePayload(1, {1}));  // another id
  sendFrame(quiet, 1, {1});
  engine.voiceFrame("pa", a->clientHost, a->clientPort, {});  // empty
  EXPECT_FALSE(a->voiceRX_Array);
  EXPECT_FALSE(quiet->voiceRX_Array);

  a->voiceVolume = 3;
  sendFrame(a, 1, {1});
  ASSERT_TRUE(a->voiceRX_Array);
  EXPECT_EQ(a->voiceVolume, 7) << "a new buffer starts at unity";
  EXPECT_TRUE(a->voiceRX_WaitForBufferFill);
  EXPECT_EQ(a->voiceRX_BufferSize, 2);
}

TEST_F(VoiceEngineTest, NoMixForAPlayerWhoLeftOrWhoseBufferIsWaiting) {
  relay.hosting = true;
  engine.vc_start(false);
  const auto a = addVoicePlayer("pa", 5);
  const auto b = addVoicePlayer("pb", 6);
  const auto c = addVoicePlayer("pc", 7);
  for (std::uint8_t i = 1; i <= 2; ++i) {
    sendFrame(a, i, {10});
    sendFrame(b, i, {20});
  }
  sendFrame(c, 1, {30});  // still filling
  device.render(1);
  players.remove(b->chp);  // between the cycle and the main queue's turn
  queue.runPending();
  EXPECT_EQ(sentTo("pa"), (std::vector<std::pair<int, Samples>>{{1, {20}}}));
  EXPECT_TRUE(sentTo("pb").empty());
  EXPECT_TRUE(sentTo("pc").empty());
}

TEST_F(VoiceEngineTest, JoinerSendsItsMicrophoneAndPlaysTheHostsFrames) {
  relay.joinedHost = "host";
  engine.vc_start(true);
  EXPECT_TRUE(engine.micOn());
  EXPECT_TRUE(device.microphone());
  EXPECT_EQ(device.category(), platform::AudioSessionCategory::playAndRecord);
  EXPECT_EQ(keepAlive.volume(), 0.0f);

  // Nothing captured yet: nothing to send.
  device.render(2);
  queue.runPending();
  EXPECT_TRUE(relay.sent.empty());

  device.capture({7, -7});
  for (int cycle = 0; cycle < 2; ++cycle) device.render(2);
  queue.runPending();
  EXPECT_EQ(sentTo("host"), (std::vector<std::pair<int, Samples>>{{1, {7, -7}}, {2, {7, -7}}}));

  engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(8, {100, 101}));
  EXPECT_EQ(device.render(3), Samples(3, 0)) << "waiting for the second frame";
  engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(9, {200}));
  EXPECT_EQ(device.render(3), (Samples{100, 101, 0}));
  EXPECT_EQ(device.render(3), (Samples{200, 0, 0})) << "a short frame, then silence";
}

// The first console line of `lines` that begins with `text`, or none.
std::optional<util::log::Record> lineStartingWith(const util::log::RecordingSink& lines,
                                                  const std::string& text) {
  for (const util::log::Record& r : lines.records())
    if (r.text.starts_with(text)) return r;
  return std::nullopt;
}

// A joiner's start as the sound card allows it. The console says what the card gave (no
// microphone is not "with the microphone", no playback is not "listening"); the switch and the
// card's microphone are told apart; and what the line says holds: without a microphone the joiner
// still plays the host's frames, and sends cycles of silence so that the host mixes for him.
TEST_F(VoiceEngineTest, AJoinersStartIsHeardAsItsLineSays) {
  using Running = platform::AudioDevice::VoiceRunning;
  using Sent = std::vector<std::pair<int, Samples>>;
  struct Case {
    std::optional<Running> opens;
    bool withMicrophone;
    util::log::Level level;
    std::string line;
    std::vector<std::string> absent;
    bool microphoneOpen;
    std::optional<Samples> heard;  // the first slice played of the host's frames; none: no playback
    Sent sent;                     // what goes to the host in that cycle
  };
  const Samples host = {100, 101};
  const std::vector<Case> cases = {
      {Running{true, true},
       true,
       util::log::Level::info,
       "voice chat on, with the microphone",
       {},
       true,
       host,
       Sent{{1, {7, -7}}}},
      {Running{true, false},
       true,
       util::log::Level::warn,
       "voice chat on, listening only: no microphone could be opened",
       {"with the microphone"},
       false,
       host,
       Sent{{1, {0, 0}}}},
      {Running{false, false},
       true,
       util::log::Level::warn,
       "voice chat on, but silent here: no sound device plays the players' voices",
       {"with the microphone", "listening only"},
       false,
       std::nullopt,
       Sent{}},
      {Running{false, false},
       false,
       util::log::Level::warn,
       "voice chat on, but silent here",
       {"listening only"},
       false,
       std::nullopt,
       Sent{}},
      {Running{true, true},
       false,
       util::log::Level::info,
       "voice chat on, listening only",
       {},
       false,
       host,
       Sent{}},
      {std::nullopt,
       true,
       util::log::Level::info,
       "voice chat on, with the microphone",
       {},
       true,
       host,
       Sent{{1, {7, -7}}}},
  };
  relay.joinedHost = "host";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    relay.sent.clear();
    util::log::RecordingSink lines;
    {
      util::log::ScopedSink sink(lines.sink());
      device.setOpens(c.opens);
      engine.vc_start(c.withMicrophone);
    }
    const auto found = lineStartingWith(lines, c.line);
    ASSERT_TRUE(found) << lines.allText();
    EXPECT_EQ(found->level, c.level);
    for (const std::string& text : c.absent) EXPECT_EQ(lines.allText().find(text), std::string::npos) << text;
    EXPECT_EQ(engine.micOn(), c.withMicrophone) << "the switch is what was asked";
    EXPECT_EQ(engine.microphoneOpen(), c.microphoneOpen);

    engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(1, host));
    engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(2, {200}));
    device.capture({7, -7});
    EXPECT_EQ(device.render(2), c.heard);
    queue.runPending();
    EXPECT_EQ(sentTo("host"), c.sent);
    engine.vc_stop();
  }
}

// The owner's own voice chat (".v on", ".v off") in host mode as the sound card allows it: with the
// switch on he hears the players, with or without a microphone; the players hear him only when one
// opened. The line says which.
TEST_F(VoiceEngineTest, TheOwnersSwitchIsHeardAsItsLineSays) {
  using Running = platform::AudioDevice::VoiceRunning;
  struct Case {
    std::optional<Running> opens;
    util::log::Level level;
    std::string line;
    bool microphoneOpen;
    std::optional<Samples> ownerHears;           // none: no playback at all
    std::vector<std::pair<int, Samples>> aGets;  // the mix sent to the player who talked
  };
  const std::vector<Case> cases = {
      {Running{true, true},
       util::log::Level::info,
       "the owner's voice chat on: he hears the players and they hear his microphone",
       true,
       Samples{1000, 1000},
       {{1, {50, 50}}}},
      {Running{true, false},
       util::log::Level::warn,
       "the owner's voice chat on, listening only: he hears the players, but no microphone could be opened",
       false,
       Samples{1000, 1000},
       {{1, {0, 0}}}},
      {Running{false, false},
       util::log::Level::warn,
       "the owner's voice chat on, but silent here",
       false,
       std::nullopt,
       {}},
  };
  relay.hosting = true;
  int n = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    relay.sent.clear();
    device.setOpens(c.opens);
    engine.vc_start(false);
    const auto a = addVoicePlayer("pa" + std::to_string(n), n);
    ++n;
    for (std::uint8_t i = 1; i <= 3; ++i) sendFrame(a, i, {1000, 1000});

    util::log::RecordingSink lines;
    {
      util::log::ScopedSink sink(lines.sink());
      engine.startMicInput();
    }
    const auto found = lineStartingWith(lines, c.line);
    ASSERT_TRUE(found) << lines.allText();
    EXPECT_EQ(found->level, c.level);
    EXPECT_TRUE(engine.micOn());
    EXPECT_EQ(engine.microphoneOpen(), c.microphoneOpen);
    device.capture({50, 50});
    EXPECT_EQ(device.render(2), c.ownerHears);
    queue.runPending();
    EXPECT_EQ(sentTo(*a->pID), c.aGets);

    {
      util::log::ScopedSink sink(lines.sink());
      engine.stopMicInput();
    }
    ASSERT_TRUE(lineStartingWith(lines, "the owner's voice chat off")) << lines.allText();
    EXPECT_FALSE(engine.micOn());
    EXPECT_FALSE(engine.microphoneOpen());
    if (c.ownerHears) {
      EXPECT_EQ(device.render(2), Samples(2, 0)) << "switched off, he hears nobody";
    }
    engine.vc_stop();
    players.remove(a->chp);
  }
}

TEST_F(VoiceEngineTest, StartAndStopOnlyChangeWhatTheyShould) {
  relay.joinedHost = "host";
  engine.vc_start(true);
  engine.setHostVoiceVolume(9);
  engine.vc_start(false);
  EXPECT_EQ(engine.hostVoiceVolume(), 9) << "a second start changes nothing";
  EXPECT_TRUE(engine.micOn());

  engine.vc_stop();
  EXPECT_FALSE(engine.micOn());
  EXPECT_FALSE(engine.voiceChatActive());
  EXPECT_FALSE(device.running());
  EXPECT_EQ(device.category(), platform::AudioSessionCategory::playAndRecord) << "left as it was";

  // With voice chat off a joiner drops the host's frames.
  engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(1, {5}));
  engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(2, {5}));
  engine.vc_start(true);
  engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(3, {6}));
  engine.voiceFrame("host", "127.0.0.1", 1, voiceFramePayload(4, {7}));
  EXPECT_EQ(device.render(1), (Samples{6})) << "a new buffer, without the dropped frames";
}

}  // namespace
}  // namespace zarn::voice
