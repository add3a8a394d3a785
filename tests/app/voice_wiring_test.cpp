// The voice subsystem inside a whole Core: the start-up sets the audio device up, a session's end
// stops voice chat, and the play-status rule's spoken notice reaches the text-to-speech endpoint.
#include <gtest/gtest.h>

#include "app/core.h"
#include "core_fixture.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/null_audio_device.h"

namespace zarn::app {
namespace {

// Reports one UDP socket on port 19132 at every read, which is the world that portCheck starts a
// session on.
struct WorldTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override {
    return std::vector<platform::UdpTableEntry>{{"0.0.0.0", 19132, 1, false}};
  }
};
struct NoInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

// Builds a whole Core on fakes, with the audio device handed over as the last of the platform
// services. The constructor stops short of "backwardInit", so a test can look at the device before
// the pages start it up.
class VoiceWiring : public ::testing::Test {
 protected:
  VoiceWiring() {
    core = std::make_unique<Core>(
        PlatformServices{queue, udp, http, script, device, opener, player, settings, documents, "/pages",
                         [](int) {}, table, interfaces, dnssd, signInClient, &audio},
        modules);
    core->initializeNativeCore();
  }
  ~VoiceWiring() override {
    // The Core goes before its data folder is deleted and while the fakes it was given are still
    // alive.
    core.reset();
    // With an error code, remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  // The script sink, the URL opener and the audio player write to this one log, so it must be
  // declared before them.
  testing::Log log;
  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  platform::fake::FakeHttpClient http;
  testing::LogScriptSink script{log};
  testing::StubDevice device;
  testing::LogUrlOpener opener{log};
  testing::LogAudioPlayer player{log};
  platform::Settings settings{nlohmann::json{{"spokenNoticeHost", "127.0.0.1:8125"}}};
  std::filesystem::path dataDir = testing::CoreFixture::makeDataDir();
  platform::Documents documents{dataDir};
  server::ModuleObjects modules = server::initializeModule();
  WorldTable table;
  platform::fake::FakeSignInClient signInClient;
  NoInterfaces interfaces;
  platform::UnavailableDnsSd dnssd;
  platform::fake::NullAudioDevice audio;
  std::unique_ptr<Core> core;
};

TEST_F(VoiceWiring, StartUpSetsTheUnitUpAndASessionEndStopsVoice) {
  EXPECT_FALSE(audio.initialized());
  core->handleCommand({1, "backwardInit", nlohmann::json::array()});
  EXPECT_TRUE(audio.initialized());
  EXPECT_FALSE(audio.running()) << "set up, not started";

  // A session needs the hosting configuration loaded and the page out of the foreground before the
  // port check looks for a world.
  core->hosting().loadHostingConfig();
  core->setActive(false);
  core->portCheck();
  ASSERT_TRUE(core->relay().sessions().worldActive());
  core->voice().engine().vc_start(false);
  EXPECT_TRUE(audio.running());
  // Only the session is ended here. That voice chat and the device stop as well shows that the
  // Core passes the end on to the voice engine.
  core->relay().sessions().worldEnd(relay::SessionEndReason::worldClosed);
  EXPECT_FALSE(core->voice().engine().voiceChatActive());
  EXPECT_FALSE(audio.running());
}

// The page's status tells the owner's voice chat switch (he hears the players) from the microphone
// the sound card opened for it (they hear him).
TEST_F(VoiceWiring, TheStatusTellsTheSwitchFromTheMicrophone) {
  // captureOpens is what the device will grant, switchOn what the owner asks for; microphoneOpen
  // is the expected outcome of both.
  struct Case {
    std::string name;
    bool captureOpens;
    bool switchOn;
    bool microphoneOpen;
  };
  // The second row is the one that separates the two values: the switch is on, yet the device
  // opens no capture, so micOn is true and microphoneOpen false.
  const std::vector<Case> cases = {
      {"on with a microphone", true, true, true},
      {"on without a microphone", false, true, false},
      {"off", false, false, false},
  };
  core->handleCommand({1, "backwardInit", nlohmann::json::array()});
  core->voice().engine().vc_start(false);
  std::int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the switch is moved, so that the device already knows what to grant when the
    // engine asks. Playback, the first value, opens in every case.
    audio.setOpens(platform::AudioDevice::VoiceRunning{true, c.captureOpens});
    if (c.switchOn) {
      core->voice().engine().startMicInput();
    } else {
      core->voice().engine().stopMicInput();
    }
    // Drops what earlier cases logged, leaving this status request's output to search.
    log.clear();
    core->handleCommand({++id, "shellStatus", nlohmann::json::array()});
    // The id is raised before use, so the first case looks for "answer 11 ". The closing space
    // keeps it from matching a longer id such as 110, and what follows it is the JSON text parsed
    // below.
    const std::string prefix = "answer " + std::to_string(id) + " ";
    const auto answer =
        std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    // Has to be an ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(answer, log.end());
    const auto voice = nlohmann::json::parse(answer->substr(prefix.size()))["voice"];
    EXPECT_EQ(voice["micOn"], c.switchOn);
    EXPECT_EQ(voice["microphoneOpen"], c.microphoneOpen);
  }
}

TEST_F(VoiceWiring, AnOutdatedNoticeIsSpoken) {
  core->sessionEvents().session().serverAudioMessage("Please update your game");
  // The fake client keeps the request pending, so it can be examined without an answer. Its host
  // and port come from the spokenNoticeHost setting, and each space of the notice is sent as %20.
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(http.pending(0).url,
            "http://127.0.0.1:8125/translate_tts?tl=en_us&q=Please%20update%20your%20game");
  EXPECT_EQ(http.pending(0).userAgent, "Mozilla/5.0");
}

}  // namespace
}  // namespace zarn::app
