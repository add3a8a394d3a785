// Two instances in one process, a host and a joiner, each with its own fake game, reaching each
// other through the fake relay server, with the fake web service listing the host's world. Every
// socket is on a loopback address and binds a free port.
//
// The host's world is found by the port watch, its fake player logs in, the world is listed
// ("insertServer") and the host registers with the relay server. The joiner joins with a ticket;
// its local game (a fake client) then talks to the host's game byte for byte, once over a punched
// path and once through the relay server when punch requests are dropped.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/core.h"
#include "desktop.h"
#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "fakes/fake_relay_server.h"
#include "fakes/fake_web_service.h"
#include "fakes/raknet_frames.h"
#include "hosted_world.h"
#include "platform/fake/fake_sign_in.h"
#include "platform/fake/null_audio_device.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"
#include "platform/linux/curl_http.h"
#include "platform/linux/linux_interfaces.h"
#include "platform/linux/proc_port_table.h"
#include "platform/linux/sdl_audio_device.h"
#include "platform/null_audio.h"
#include "platform/stderr_capture.h"
#include "platform/temp_dir.h"
#include "relay/raknet_datagrams.h"
#include "server/module_init.h"
#include "util/log.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClient;
using fakes::FakeGame;
using fakes::FakeRelayServer;
using util::Bytes;

constexpr std::string_view kApi = "relaye2eapisegment0000000000";
constexpr std::string_view kSalt = "relaye2esalt";
const std::string kHostId = "host-1";
const std::string kJoinerId = "join-1";

struct Script final : platform::ScriptSink {
  std::vector<std::string> scripts;
  void evaluateScript(std::string script) override { scripts.push_back(std::move(script)); }
  void answerCommand(std::int64_t, std::optional<std::string>) override {}
  std::size_t count(std::string_view s) const {
    return static_cast<std::size_t>(std::count(scripts.begin(), scripts.end(), s));
  }
};

struct Device final : platform::DeviceInfo {
  std::string machine() const override { return "x86_64"; }
  std::string modelText() const override { return "Test Box"; }
  std::string deviceName() const override { return "box"; }
  std::string vendorId() const override { return "vendor"; }
};

struct NoOpener final : platform::UrlOpener {
  bool open(const std::string&) override { return false; }
};

struct Person final : relay::SignedInPerson {
  explicit Person(players::OwnerIdentity who) : who(std::move(who)) {}
  std::optional<players::OwnerIdentity> signedIn() const override { return who; }
  players::OwnerIdentity who;
};

// The system's UDP table, read as a desktop user other than the test's own sees it: that user's
// sockets are the ones that can be the game's (none: the user the test runs as).
struct UserPortTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return proc.read(); }
  std::optional<std::uint32_t> ownUid() const override { return user ? user : proc.ownUid(); }
  platform::linux_impl::ProcPortTable proc;
  std::optional<std::uint32_t> user;
};

// One instance: a Core on the real loop and sockets, with a data folder of its own (the Core goes
// first, the folder last). Its voice unit is the test's to drive, or SDL's own device.
struct Instance {
  enum class Audio { driven, sdl };
  Instance(platform::linux_impl::AsioQueue& queue, nlohmann::json values, players::OwnerIdentity who,
           Audio kind = Audio::driven, std::optional<std::uint32_t> user = std::nullopt)
      : udp(queue),
        curl(queue),
        http(queue, curl),
        settings(std::move(values)),
        documents(dataDir.path()),
        person(std::move(who)) {
    portTable.user = user;
    if (kind == Audio::sdl) sdlAudio = std::make_unique<platform::linux_impl::SdlAudioDevice>();
    core = std::make_unique<app::Core>(
        app::PlatformServices{queue, udp, http, script, device, opener, player, settings, documents,
                              "/nonexistent-pages", [](int) {}, portTable, interfaces, dnssd, signInClient,
                              sdlAudio ? static_cast<platform::AudioDevice*>(sdlAudio.get()) : &audio},
        modules, app::Subsystems{.person = &person});
    core->initializeNativeCore();
    core->handleCommand({1, "backwardInit", nlohmann::json::array()});
  }

  platform::linux_impl::AsioUdpFactory udp;
  platform::linux_impl::CurlHttpClient curl;
  // Lets a test run the loop until the answers it waits for have been handled.
  test::AnswerWaiter http;
  Script script;
  Device device;
  NoOpener opener;
  platform::UnavailableDnsSd dnssd;
  platform::NullAudioPlayer player;
  platform::Settings settings;
  platform::test::TempDir dataDir;
  platform::Documents documents;
  UserPortTable portTable;
  platform::linux_impl::LinuxInterfaceAddresses interfaces;
  Person person;
  platform::fake::FakeSignInClient signInClient;
  server::ModuleObjects modules = server::initializeModule();
  // The test plays the audio threads: capture() and render() run the voice unit's callbacks.
  platform::fake::NullAudioDevice audio;
  std::unique_ptr<platform::linux_impl::SdlAudioDevice> sdlAudio;
  std::unique_ptr<app::Core> core;
};

// Runs fn on a thread of its own whose sockets belong to `user` (its file-system uid, which the
// kernel gives a socket as its owner), and waits for it.
template <typename Fn>
void asUser(uid_t user, Fn&& fn) {
  std::thread([&] {
    ::setfsuid(user);
    fn();
  }).join();
}

// The joiner's desktop user: one of this test process's own, so that the games of other tests
// running at the same time (as the test's user) are another user's to it, and its game's socket
// is nobody else's candidate.
uid_t desktopUser() {
  return static_cast<uid_t>(60000 + ::getpid() % 5000);
}

// Why the joiner's game cannot have a user of its own here, if it cannot: another file-system uid
// needs root (CAP_SETUID). Without it the game's sockets stay the test's user's, which the joiner
// rightly takes for another user's and does not answer; the tests in which the game plays skip.
std::optional<std::string> noDesktopUser() {
  bool taken = false;
  std::thread([&] {
    ::setfsuid(desktopUser());
    // An invalid uid changes nothing and answers the one in force.
    taken = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == desktopUser();
  }).join();
  if (taken) return std::nullopt;
  return "making the joiner's game another user's (setfsuid) needs root";
}

class RelayE2E : public ::testing::Test {
 protected:
  RelayE2E() {
    web.setConfiguration(std::nullopt);
    web.setScript([this](const test::FakeWebService::Request& r) -> test::FakeWebService::Reply {
      if (!r.digestOk) return {403, R"({"status":"BADMD"})"};
      if (r.path.ends_with("/insertServer"))
        return {200, R"({"status":"OK","data":"eu1,)" + std::to_string(relay.port()) + R"("})"};
      if (r.path.ends_with("/ping")) {
        std::lock_guard lock(mutex);
        return {200, R"({"status":"OK","data":")" + pingAnswer + R"("})"};
      }
      return {200, R"({"status":"OK"})"};
    });
  }

  nlohmann::json settingsFor(std::uint16_t gamePort) const {
    return {{"webServiceHost", web.host()}, {"webServiceScheme", "http"},          {"apiPathSegment", kApi},
            {"relayDigestSalt", kSalt},     {"relayAddress", "127.0.0.1"},         {"gameHost", "127.0.0.1"},
            {"gamePort", gamePort},         {"wifiInterface", "no-such-interface"}};
  }

  // Runs the loop until pred holds; false after `limit`.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      queue.runFor(platform::seconds(0.02));
    }
    return true;
  }

  std::vector<test::FakeWebService::Request> requestsFor(std::string_view action) const {
    std::vector<test::FakeWebService::Request> out;
    for (auto& r : web.requests())
      if (r.path.ends_with("/" + std::string(action))) out.push_back(r);
    return out;
  }

  // The host's world is up, listed and registered with the relay server.
  void startHost(const nlohmann::json& extraSettings = nlohmann::json::object(),
                 Instance::Audio audio = Instance::Audio::driven) {
    nlohmann::json settings = settingsFor(hostGame.port());
    settings.update(extraSettings);
    host = std::make_unique<Instance>(queue, settings, players::OwnerIdentity{kHostId, "Hosty", std::nullopt},
                                      audio);
    const nlohmann::json configs = nlohmann::json::array({{{"name", "t"},
                                                           {"selected", 0},
                                                           {"internet_on", true},
                                                           {"localWiFi_on", false},
                                                           {"title", "Relay world"}}});
    host->core->handleCommand({2, "saveHostingConfig", {configs.dump()}});
    host->core->setActive(false);
    ASSERT_TRUE(runUntil([&] { return relay.registered(kHostId).has_value(); }))
        << "the host never registered";
    const auto listing = requestsFor("insertServer");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_TRUE(listing[0].digestOk);
    EXPECT_EQ(listing[0].param("playerId"), kHostId);
    EXPECT_EQ(listing[0].param("_title"), "Relay world");
    EXPECT_EQ(listing[0].param("_alias"), "Hosty");
  }

  // The joiner, for the desktop user, joins the host's world; its game's socket is that user's
  // (the test's own where noDesktopUser() says why not: enough for a game that only speaks).
  void startJoiner(Instance::Audio audio = Instance::Audio::driven) {
    joiner = std::make_unique<Instance>(queue, settingsFor(freeUdpPort("127.0.0.1")),
                                        players::OwnerIdentity{kJoinerId, "Joey", "joey-session"}, audio,
                                        desktopUser());
    joiner->core->handleCommand({3, "joinSRV", {"eu1," + std::to_string(relay.port()) + "," + kHostId}});
    ASSERT_NE(joiner->core->relayServer().relayLocalSocket(), nullptr);
    const std::uint16_t localPort = joiner->core->relayServer().relayLocalSocket()->localPort();
    asUser(desktopUser(),
           [&] { client = std::make_unique<FakeClient>("127.0.0.1", "127.0.0.1", localPort); });
  }

  // The joiner's game connects to the host's world and both carry frames unchanged. `gameCameLater`:
  // the game opened its socket after the host's game had answered the joiner's keep-alive pings, so
  // what the game got is compared with what the host's game sent from then on.
  void playByteForByte(bool gameCameLater = false) {
    client->ping();
    // The host's game sees the joiner on a socket of its own (not the fake player's).
    std::optional<std::uint16_t> joinerPort;
    ASSERT_TRUE(runUntil([&] {
      const auto pingers = hostGame.pingingPorts();
      if (pingers.size() >= 2) joinerPort = pingers[1];
      return joinerPort && !client->receivedWithId(0x1C).empty();
    })) << "no pong reached the joiner's game";

    client->openConnectionRequest1();
    client->openConnectionRequest2();
    client->connectionRequest();
    ASSERT_TRUE(runUntil([&] { return !client->receivedWithId(0x84).empty(); }));

    Bytes small = {0x8E, 0xA0, 1, 2, 3};
    Bytes big(2600);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
    big[0] = 0x8E;
    big[1] = 0xA1;
    std::vector<Bytes> frames = {client->sendPacket(small)};
    for (Bytes& f : client->sendSplit(big, 1000)) frames.push_back(std::move(f));
    ASSERT_TRUE(runUntil([&] {
      const auto packets = hostGame.packetsFrom(*joinerPort);
      return std::find(packets.begin(), packets.end(), big) != packets.end();
    }));
    std::vector<Bytes> arrived;
    for (const auto& d : hostGame.seen())
      if (d.port == *joinerPort && d.data[0] == 0x84) arrived.push_back(d.data);
    ASSERT_GE(arrived.size(), frames.size());
    EXPECT_TRUE(
        std::equal(frames.begin(), frames.end(), arrived.end() - static_cast<std::ptrdiff_t>(frames.size())));

    const auto gameFrames = fakes::buildSplitFrames(100, 50, 7, 3, big, 900);
    hostGame.sendToClient(*joinerPort, gameFrames);
    // Everything the joiner's game got is what the host's game sent to the joiner's socket.
    ASSERT_TRUE(runUntil([&] {
      std::vector<Bytes> gameSent;
      for (const auto& d : hostGame.sent())
        if (d.port == *joinerPort) gameSent.push_back(d.data);
      std::vector<Bytes> clientGot;
      for (const auto& d : client->seen()) clientGot.push_back(d.data);
      if (gameCameLater && gameSent.size() > clientGot.size())
        gameSent.erase(gameSent.begin(), gameSent.end() - static_cast<std::ptrdiff_t>(clientGot.size()));
      return gameSent.size() >= gameFrames.size() && clientGot == gameSent;
    })) << "the joiner's game did not get exactly what the host's game sent";
    EXPECT_EQ(joiner->script.count("connectedToServer()"), 1u);
  }

  // A chat line typed on the host's side, as its frame processor gets it: one wrapped TEXT packet in
  // a data frame, from the remote player towards the game, or from the owner's game to the fake player.
  void typeOnHost(const players::PlayerPtr& who, std::string_view line) {
    app::Core& core = *host->core;
    const config::ProtocolPacketIds& ids = core.protocol().packetIds();
    util::ByteWriter text;
    text.u8(ids.TEXT_PACKET).u8(1).u16be(static_cast<std::uint16_t>(who->name.size())).text(who->name);
    text.u16be(static_cast<std::uint16_t>(line.size())).text(line);
    const Bytes packet = text.take();
    util::ByteWriter frame;
    frame.u8(0x84).u24le(chatSequence++).u8(0x00).u16be(static_cast<std::uint16_t>((packet.size() + 1) * 8));
    frame.u8(ids.PACKET_ENCAP_PACKET).bytes(packet);
    players::PlayerRegistry& registry = core.relay().players();
    const bool owner = who == registry.hostPlayer;
    core.relay().codec().decode84(frame.take(), owner ? registry.fakePlayer : who,
                                  owner ? codec::DirectionToFakePlayer : codec::DirectionToServer);
  }

  platform::linux_impl::AsioQueue queue;
  std::uint32_t chatSequence = 1;
  test::FakeWebService web{std::string(kApi), std::string(kSalt)};
  FakeRelayServer relay{"127.0.0.1", std::string(kSalt)};
  FakeGame hostGame;
  std::mutex mutex;
  std::string pingAnswer = "OK";
  std::unique_ptr<Instance> host;
  std::unique_ptr<Instance> joiner;
  std::unique_ptr<FakeClient> client;
};

TEST_F(RelayE2E, JoinerPlaysOverAPunchedPath) {
  if (const auto reason = noDesktopUser()) GTEST_SKIP() << *reason;
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(startJoiner());
  ASSERT_TRUE(runUntil([&] { return joiner->core->relayServer().srvDirect(); })) << "no probe came";
  ASSERT_NO_FATAL_FAILURE(playByteForByte());
  // The joiner's connection request made two players in the listed world.
  ASSERT_TRUE(runUntil([&] { return !requestsFor("noPlayers").empty(); })) << "no player count reported";
  EXPECT_EQ(requestsFor("noPlayers")[0].param("playerId"), kHostId);
  EXPECT_EQ(requestsFor("noPlayers")[0].param("_noPlayers"), "2");
  // Over the punched path the joiner never registered and the host answered it directly.
  EXPECT_FALSE(relay.registered(kJoinerId));
  EXPECT_EQ(relay.forwarded(relay::kSrvGameData), 0u);
  EXPECT_EQ(relay.refused(), 0u);
}

TEST_F(RelayE2E, JoinerPlaysThroughTheRelayWhenPunchRequestsAreDropped) {
  if (const auto reason = noDesktopUser()) GTEST_SKIP() << *reason;
  relay.setDropPunchRequests(true);
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(startJoiner());
  ASSERT_TRUE(runUntil([&] { return joiner->core->relayServer().holePunchDone(); }))
      << "punching never ended";
  EXPECT_FALSE(joiner->core->relayServer().srvDirect());
  // The registration leaves with the last request; the relay server's thread may not have read it yet.
  ASSERT_TRUE(runUntil([&] { return relay.registered(kJoinerId).has_value(); }));
  ASSERT_NO_FATAL_FAILURE(playByteForByte());
  EXPECT_GT(relay.forwarded(relay::kSrvGameData), 0u);
  // Both registrations are kept alive every 10 s.
  EXPECT_TRUE(
      runUntil([&] { return relay.controlsFrom(kHostId) >= 2 && relay.controlsFrom(kJoinerId) >= 2; }, 25s));
  EXPECT_EQ(relay.refused(), 0u);
}

// The joiner on a desktop: another user's socket and name look-ups (connected sockets coming and
// going) from before the join, and another program's socket opened after the joiner started and
// before its game opened its client socket. The game lists the world from the pongs alone, before
// it has sent anything, and then plays; over a punched path and through the relay server.
// The desktop's user is one of its own, so that the sockets of whatever else runs on the machine
// as the test's user (other tests' games among them) count as another user's.
class RelayDesktopE2E : public RelayE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayDesktopE2E, TheGameListsTheWorldFromThePongsAndPlays) {
  if (const auto reason = noDesktopUser()) GTEST_SKIP() << *reason;
  const bool punched = GetParam();
  const uid_t user = desktopUser();
  relay.setDropPunchRequests(!punched);
  ASSERT_NO_FATAL_FAILURE(startHost());
  Desktop desktop;
  ASSERT_TRUE(desktop.otherUserRunning());
  joiner = std::make_unique<Instance>(queue, settingsFor(freeUdpPort("127.0.0.1")),
                                      players::OwnerIdentity{kJoinerId, "Joey", "joey-session"},
                                      Instance::Audio::driven, user);
  joiner->core->handleCommand({3, "joinSRV", {"eu1," + std::to_string(relay.port()) + "," + kHostId}});
  ASSERT_NE(joiner->core->relayServer().relayLocalSocket(), nullptr);
  const std::uint16_t localPort = joiner->core->relayServer().relayLocalSocket()->localPort();
  queue.runFor(platform::seconds(1.5));
  bool opened = false;
  asUser(user, [&] { opened = desktop.openLongLivedSocket(); });
  ASSERT_TRUE(opened);
  queue.runFor(platform::seconds(1.5));
  asUser(user, [&] { client = std::make_unique<FakeClient>("127.0.0.1", "127.0.0.1", localPort); });
  ASSERT_TRUE(runUntil([&] { return !client->receivedWithId(relay::kIdUnconnectedPong).empty(); }, 30s))
      << "the world's pong never reached the joiner's game";
  EXPECT_TRUE(client->sent().empty());
  EXPECT_EQ(joiner->core->relayServer().srvDirect(), punched);
  ASSERT_NO_FATAL_FAILURE(playByteForByte(true));
  // The host knows the joiner by its nickname under one connection; the web session only when the
  // relay server carried it.
  players::PlayerRegistry& registry = host->core->relay().players();
  std::size_t joiners = 0;
  ASSERT_TRUE(runUntil([&] {
    joiners = 0;
    bool named = false;
    registry.forEachWithRelayId(kJoinerId, [&](const players::PlayerPtr& record) {
      ++joiners;
      named = named || record->srvClientNick == "Joey";
    });
    return named;
  })) << "the host never heard the joiner's nickname";
  EXPECT_EQ(joiners, 1u);
  registry.forEachWithRelayId(kJoinerId, [&](const players::PlayerPtr& record) {
    EXPECT_EQ(record->srvSes, punched ? "" : "joey-session");
  });
}

INSTANTIATE_TEST_SUITE_P(E2E, RelayDesktopE2E, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Punched") : std::string("Relayed");
                         });

TEST_F(RelayE2E, ListingIsKeptAliveAndBannedEndsTheWorld) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto& server = host->core->relayServer();
  {
    std::lock_guard lock(mutex);
    pingAnswer = "banned";
  }
  const std::size_t answered = host->http.answered();
  server.hostingHTMLRefresh();
  ASSERT_TRUE(host->http.waitForAnswers(answered + 1));
  ASSERT_EQ(requestsFor("ping").size(), 1u);
  EXPECT_TRUE(host->core->relay().sessions().worldActive());
  EXPECT_TRUE(requestsFor("deleteServer").empty());
  EXPECT_EQ(requestsFor("ping")[0].param("playerId"), kHostId);

  {
    std::lock_guard lock(mutex);
    pingAnswer = "BANNED";
  }
  server.hostingHTMLRefresh();
  ASSERT_TRUE(runUntil([&] { return !requestsFor("deleteServer").empty(); }))
      << "the listing was not removed";
  EXPECT_EQ(requestsFor("deleteServer")[0].param("playerId"), kHostId);
  EXPECT_EQ(server.relaySocket(), nullptr);
  EXPECT_FALSE(server.keepAliveRunning());
}

std::vector<std::int16_t> slice(std::int16_t value) {
  return std::vector<std::int16_t>(platform::kMaxFramesPerSlice, value);
}

// Slots of a player's jitter buffer that hold a frame.
std::size_t bufferedFrames(players::MCPlayer& p) {
  const std::lock_guard lock(p.voiceRX_ArrayLock);
  if (!p.voiceRX_Array) return 0;
  return static_cast<std::size_t>(std::count_if(p.voiceRX_Array->begin(), p.voiceRX_Array->end(),
                                                [](const Bytes& f) { return !f.empty(); }));
}

TEST_F(RelayE2E, VoiceChatThroughTheRelayServer) {
  relay.setDropPunchRequests(true);  // every voice message goes through the relay server
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(startJoiner());
  ASSERT_TRUE(runUntil([&] { return joiner->core->relayServer().holePunchDone(); }));
  // The joiner's game speaks first: the host makes the joiner's record, which the test marks as in
  // the world under the name Joey (the fake game logs nobody in).
  client->ping();
  players::PlayerRegistry& hostPlayers = host->core->relay().players();
  ASSERT_TRUE(runUntil([&] { return hostPlayers.getPlayerBySRVpID(kJoinerId) != nullptr; }));
  const players::PlayerPtr joey = hostPlayers.getPlayerBySRVpID(kJoinerId);
  EXPECT_TRUE(joey->voiceSupported);
  hostPlayers.setName(joey, "Joey"), hostPlayers.setPlayerNumber(joey, 1), hostPlayers.setEid(joey, 77);
  hostPlayers.setGotInfo(joey, true);
  const players::PlayerPtr owner = hostPlayers.hostPlayer;
  voice::VoiceEngine& joinerVoice = joiner->core->voice().engine();

  // Joey asks, the owner switches his own microphone on and accepts: three start messages.
  typeOnHost(joey, ".v on");
  EXPECT_EQ(joey->voiceStatus, "Requested");
  typeOnHost(owner, ".v on");
  EXPECT_TRUE(host->audio.microphone());
  typeOnHost(owner, ".va joey");
  ASSERT_TRUE(runUntil([&] { return relay.forwarded(relay::kSrvVoiceStart) == 3 && joinerVoice.micOn(); }));
  EXPECT_TRUE(joiner->audio.running());
  EXPECT_TRUE(joiner->audio.microphone());

  // Joey's microphone frames reach the host's buffer for him.
  joiner->audio.capture(slice(1000));
  for (int cycle = 0; cycle < 2; ++cycle) joiner->audio.render();
  ASSERT_TRUE(runUntil([&] { return bufferedFrames(*joey) == 2; })) << "Joey's frames never reached the host";

  // The owner hears Joey; Joey gets the mix without himself: the owner's microphone.
  host->audio.capture(slice(500));
  EXPECT_EQ(host->audio.render(), slice(1000));
  EXPECT_EQ(host->audio.render(), slice(1000));
  ASSERT_TRUE(runUntil([&] {
    const auto heard = joiner->audio.render();
    return heard && heard->front() != 0;
  })) << "no mix came back";
  EXPECT_EQ(joiner->audio.render(), slice(500));

  // The owner ends Joey's voice chat: three stop messages, and the joiner's unit stops.
  typeOnHost(owner, ".vd joey enough");
  ASSERT_TRUE(
      runUntil([&] { return relay.forwarded(relay::kSrvVoiceStop) == 3 && !joiner->audio.running(); }));
  EXPECT_FALSE(joinerVoice.micOn());
  EXPECT_EQ(joey->voiceStatus, "Off");
  EXPECT_EQ(relay.refused(), 0u);
}

// The lines of `console` that are not ours (the log's "date time level text"): what a library below
// printed.
std::vector<std::string> foreignLines(const std::string& console) {
  static const std::regex ours(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (error|warn |info |debug) .*)");
  std::vector<std::string> foreign;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);)
    if (!std::regex_match(line, ours)) foreign.push_back(line);
  return foreign;
}

// The same voice chat with the joiner on SDL's own device (its dummy driver: a playback and a
// capture thread paced like a sound card's): Joey's microphone runs through the echo canceller for
// dozens of slices, and the console holds only our own lines, none from ALSA or speexdsp.
TEST_F(RelayE2E, VoiceOnSdlsDeviceLeavesTheConsoleToUs) {
  relay.setDropPunchRequests(true);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  platform::test::StderrCapture console;
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(startJoiner(Instance::Audio::sdl));
  ASSERT_TRUE(runUntil([&] { return joiner->core->relayServer().holePunchDone(); }));
  client->ping();
  players::PlayerRegistry& hostPlayers = host->core->relay().players();
  ASSERT_TRUE(runUntil([&] { return hostPlayers.getPlayerBySRVpID(kJoinerId) != nullptr; }));
  const players::PlayerPtr joey = hostPlayers.getPlayerBySRVpID(kJoinerId);
  hostPlayers.setName(joey, "Joey"), hostPlayers.setPlayerNumber(joey, 1), hostPlayers.setEid(joey, 77);
  hostPlayers.setGotInfo(joey, true);
  const players::PlayerPtr owner = hostPlayers.hostPlayer;
  voice::VoiceEngine& joinerVoice = joiner->core->voice().engine();

  typeOnHost(joey, ".v on");
  typeOnHost(owner, ".v on");
  typeOnHost(owner, ".va joey");
  ASSERT_TRUE(runUntil([&] { return joinerVoice.micOn(); }));
  // Every slice the joiner's capture thread takes goes to the host as one frame.
  EXPECT_TRUE(runUntil([&] { return relay.forwarded(voice::kVoiceFrameType) >= 40; }))
      << relay.forwarded(voice::kVoiceFrameType) << " voice frames";
  typeOnHost(owner, ".vd joey enough");
  ASSERT_TRUE(runUntil([&] { return !joinerVoice.micOn(); }));
  joiner.reset();  // the device closes: its threads have said all they will

  const std::string text = console.text();
  EXPECT_EQ(foreignLines(text), std::vector<std::string>{}) << text;
  EXPECT_EQ(text.find("ALSA"), std::string::npos) << text;
}

// Voice chat with both instances on SDL's disk driver: each plays into a file and captures from
// one, named by SDL_DISKAUDIOFILE and SDL_DISKAUDIOFILEIN when a device opens. A capture file that
// is not there makes SDL's own open of the capture device fail, as on a machine without a
// microphone. First the joiner's, then the owner's microphone is missing: the side without one
// hears the other (the other's voice is in its playback file), the console, the switches and the
// owner's ".v" answers say what holds, and the joiner obeys the host's voice stop.
struct NoMicrophoneCase {
  std::string name;
  bool ownerHasMicrophone;
  bool joinerHasMicrophone;
  std::vector<std::string> lines;   // console lines that begin so
  std::vector<std::string> absent;  // no console line holds these
};

void PrintTo(const NoMicrophoneCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayVoiceWithoutMicrophone : public RelayE2E,
                                    public ::testing::WithParamInterface<NoMicrophoneCase> {};

// A voice of `seconds` at 8000 Hz: a 400 Hz tone at a quarter of full scale, as SDL reads it.
void writeVoice(const std::filesystem::path& file, int seconds) {
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < 8000 * seconds; ++i) {
    const auto s = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * 3.14159265358979 * 400.0 * i / 8000.0));
    out.put(static_cast<char>(s & 0xFF)).put(static_cast<char>((s >> 8) & 0xFF));
  }
}

// Samples played into `file` so far that are louder than a whisper.
std::size_t loudSamplesPlayed(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t loud = 0;
  for (char b[2]; in.read(b, 2);) {
    const auto s =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(b[0]) | (static_cast<std::uint8_t>(b[1]) << 8));
    loud += std::abs(static_cast<int>(s)) > 1000 ? 1 : 0;
  }
  return loud;
}

TEST_P(RelayVoiceWithoutMicrophone, TheSideWithoutOneHearsTheOther) {
  const NoMicrophoneCase& c = GetParam();
  relay.setDropPunchRequests(true);
  platform::test::TempDir files;
  const std::filesystem::path hostPlays = files.path() / "host-plays.raw";
  const std::filesystem::path joinerPlays = files.path() / "joiner-plays.raw";
  const std::filesystem::path ownerVoice = files.path() / "owner-voice.raw";
  const std::filesystem::path joeyVoice = files.path() / "joey-voice.raw";
  const std::filesystem::path noMicrophone = files.path() / "no-microphone.raw";
  writeVoice(ownerVoice, 30);
  writeVoice(joeyVoice, 30);
  util::log::RecordingSink console;
  const util::log::ScopedSink sink(console.sink());

  // The host's devices open with its files: at the start of hosting and at the owner's ".v on".
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", hostPlays.c_str(), 1);
  ::setenv("SDL_DISKAUDIOFILEIN", (c.ownerHasMicrophone ? ownerVoice : noMicrophone).c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(startHost(nlohmann::json::object(), Instance::Audio::sdl));
  ASSERT_NO_FATAL_FAILURE(startJoiner(Instance::Audio::sdl));
  ASSERT_TRUE(runUntil([&] { return joiner->core->relayServer().holePunchDone(); }));
  client->ping();
  players::PlayerRegistry& hostPlayers = host->core->relay().players();
  ASSERT_TRUE(runUntil([&] { return hostPlayers.getPlayerBySRVpID(kJoinerId) != nullptr; }));
  const players::PlayerPtr joey = hostPlayers.getPlayerBySRVpID(kJoinerId);
  hostPlayers.setName(joey, "Joey"), hostPlayers.setPlayerNumber(joey, 1), hostPlayers.setEid(joey, 77);
  hostPlayers.setGotInfo(joey, true);
  const players::PlayerPtr owner = hostPlayers.hostPlayer;
  voice::VoiceEngine& hostVoice = host->core->voice().engine();
  voice::VoiceEngine& joinerVoice = joiner->core->voice().engine();

  typeOnHost(joey, ".v on");
  // Each twice; the second in capitals, as the chat drops a line repeated word for word.
  typeOnHost(owner, ".v on");
  typeOnHost(owner, ".v ON");
  EXPECT_TRUE(hostVoice.micOn());
  EXPECT_EQ(hostVoice.microphoneOpen(), c.ownerHasMicrophone);

  // The joiner's devices open with its files when the host's voice start arrives.
  ::setenv("SDL_DISKAUDIOFILE", joinerPlays.c_str(), 1);
  ::setenv("SDL_DISKAUDIOFILEIN", (c.joinerHasMicrophone ? joeyVoice : noMicrophone).c_str(), 1);
  typeOnHost(owner, ".va joey");
  ASSERT_TRUE(runUntil([&] { return joinerVoice.voiceChatActive(); })) << "the voice start never came";
  EXPECT_TRUE(joinerVoice.micOn());
  EXPECT_EQ(joinerVoice.microphoneOpen(), c.joinerHasMicrophone);

  // A second of the other's voice reaches the playback of the side without a microphone.
  const std::filesystem::path heardBy = c.ownerHasMicrophone ? joinerPlays : hostPlays;
  EXPECT_TRUE(runUntil([&] { return loudSamplesPlayed(heardBy) >= 8000; }, 30s))
      << loudSamplesPlayed(heardBy) << " loud samples played, " << relay.forwarded(voice::kVoiceFrameType)
      << " voice frames through the relay server";

  // The owner's switch off, twice; then the host ends Joey's voice chat.
  typeOnHost(owner, ".v off");
  typeOnHost(owner, ".v OFF");
  EXPECT_FALSE(hostVoice.micOn());
  EXPECT_FALSE(hostVoice.microphoneOpen());
  typeOnHost(owner, ".vd joey enough");
  EXPECT_TRUE(runUntil([&] {
    return relay.forwarded(relay::kSrvVoiceStop) == 3 && !joinerVoice.voiceChatActive();
  })) << "the joiner did not obey the host's voice stop";
  EXPECT_FALSE(joinerVoice.micOn());

  // The owner's answers, in his game.
  const std::vector<std::string> answers = {
      "[VoiceChat] Your Voice Chat is now ON.", "[VoiceChat] Your Voice Chat is already ON.",
      "[VoiceChat] Your Voice Chat is now OFF.", "[VoiceChat] Your Voice Chat is already OFF."};
  std::vector<std::string> told;
  EXPECT_TRUE(runUntil([&] {
    told.clear();
    for (const std::string& line : noticeLines(gamePackets(hostGame.seen())))
      if (line.starts_with("[VoiceChat] Your")) told.push_back(line);
    return told.size() >= answers.size();
  }));
  EXPECT_EQ(told, answers);

  const std::string text = console.allText();
  for (const std::string& line : c.lines) {
    const auto records = console.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const util::log::Record& r) { return r.text.starts_with(line); }))
        << line << " missing in:\n"
        << text;
  }
  for (const std::string& words : c.absent) EXPECT_EQ(text.find(words), std::string::npos) << words;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, RelayVoiceWithoutMicrophone,
    ::testing::Values(
        NoMicrophoneCase{
            "JoinersMicrophoneMissing",
            true,
            false,
            {"microphone unavailable (", "voice chat on, listening only: no microphone could be opened",
             "the owner's voice chat on: he hears the players and they hear his microphone",
             "the owner's voice chat off", "voice chat off"},
            {"voice chat on, with the microphone", "the owner's voice chat on, listening only"}},
        NoMicrophoneCase{
            "OwnersMicrophoneMissing",
            false,
            true,
            {"microphone unavailable (", "voice chat on, with the microphone",
             "the owner's voice chat on, listening only: he hears the players, but no microphone could "
             "be opened, so they do not hear him",
             "the owner's voice chat off", "voice chat off"},
            {"voice chat on, listening only: no microphone", "he hears the players and they hear his"}}),
    [](const ::testing::TestParamInfo<NoMicrophoneCase>& info) { return info.param.name; });

// A stranger on another loopback address, not the relay server's, who knows the host's relay
// socket, the joiner's and both relay ids (the listing makes them public).
TEST_F(RelayE2E, FinishedHandshakesFromTheRelayServersForgedAddressKeepNobodyOut) {
  if (const auto reason = noDesktopUser()) GTEST_SKIP() << *reason;
  // A small host (32 players and a margin of 16), so that the forged records take every place.
  ASSERT_NO_FATAL_FAILURE(startHost({{"maxPlayers", 32}, {"handshakeMargin", 16}}));
  const std::uint16_t hostPort = host->core->relayServer().relaySocket()->localPort();
  // 48 made-up ids, sent from the relay server's own address and port (what a forger of that
  // address sends): each finishes its handshake, then sends a stray byte every 20 s.
  const auto underEveryId = [&](const Bytes& payload) {
    for (int i = 0; i < 48; ++i)
      relay.sendTo(relay::receivedForm(relay::kSrvGameData, "forged-" + std::to_string(i), payload),
                   "127.0.0.1", hostPort);
  };
  const Bytes request1 = fakes::buildOpenConnectionRequest1();
  underEveryId(request1);
  underEveryId(request1);
  underEveryId(fakes::buildOpenConnectionRequest2(hostPort, 0xBAD0BAD0ULL));
  players::PlayerRegistry& hostPlayers = host->core->relay().players();
  const auto forgedRecords = [&] {
    std::size_t n = 0;
    for (const auto& [key, record] : hostPlayers.records()) n += key.starts_with("SRV:forged-") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(runUntil([&] { return forgedRecords() >= 47; }, 5s)) << forgedRecords();

  const std::size_t forgedBefore = forgedRecords();
  // The real player joins at once: from its first ping to its connection's first data frame.
  ASSERT_NO_FATAL_FAILURE(startJoiner());
  joiner->core->relay().sessions().setGamePort(client->port());
  ASSERT_TRUE(runUntil([&] { return joiner->core->relayServer().holePunchDone(); }))
      << "punching never ended";
  const auto joinStart = fakes::SteadyClock::now();
  ASSERT_NO_FATAL_FAILURE(playByteForByte());
  std::optional<fakes::SteadyClock::time_point> joinedAt;
  for (const auto& d : client->seen())
    if (!joinedAt && !d.data.empty() && d.data[0] == 0x84) joinedAt = d.at;
  ASSERT_TRUE(joinedAt);
  const auto joinMs = std::chrono::duration_cast<std::chrono::milliseconds>(*joinedAt - joinStart).count();
  std::printf(
      "figures forged relay address: %zu forged records before the join, %zu after it, join %lld ms\n",
      forgedBefore, forgedRecords(), static_cast<long long>(joinMs));
  EXPECT_LE(joinMs, 2000);
  // He logs in, as a real player does: a connection that is not in the world 10 s after the game
  // accepted it gives way.
  client->sendPacket(loginBatch("joiner"));
  ASSERT_TRUE(runUntil([&] {
    for (const auto& [key, record] : hostPlayers.records())
      if (record->gotInfo && key.starts_with("SRV:") && !key.starts_with("SRV:forged-")) return true;
    return false;
  })) << "the player did not get into the world";

  // The strays keep none of them: 20 s after the game's last word to them they are gone, while
  // the player plays on.
  for (int round = 0; round < 2; ++round) {
    runUntil([] { return false; }, 10s);
    underEveryId(Bytes{0x42});
  }
  runUntil([] { return false; }, 2s);
  EXPECT_EQ(forgedRecords(), 0u);
  const std::size_t before = client->receivedWithId(0x84).size();
  client->sendPacket(Bytes{0x8E, 0xA0, 9});
  fakes::InnerPacket line;
  line.payload = {0x8E, 0xA1, 7};
  hostGame.sendToClient(hostGame.pingingPorts()[1], {fakes::buildFrame(500, line)});
  EXPECT_TRUE(runUntil([&] { return client->receivedWithId(0x84).size() > before; }, 5s));
}

struct StrangerCase {
  const char* name;
  bool punching;                 // the relay server passes punch requests on
  std::vector<std::string> ids;  // sent as game data (10, 13) and player information (14) to the host
  bool probesJoiner;             // forged probes, then a world of its own, at the joiner
};

void PrintTo(const StrangerCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::string> forgedIds() {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("forged-" + std::to_string(i));
  return ids;
}

const StrangerCase kStrangerCases[] = {
    {"c_forged_ids_punched", true, forgedIds(), false},
    {"c_forged_ids_relayed", false, forgedIds(), false},
    {"c_real_ids_punched", true, {kJoinerId, kHostId}, false},
    {"c_real_ids_relayed", false, {kJoinerId, kHostId}, false},
    {"d_probe_after_the_relayed_fallback", false, {}, true},
    {"d_probe_after_the_hosts_own", true, {}, true},
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class RelayStrangerE2E : public RelayE2E, public ::testing::WithParamInterface<StrangerCase> {
 protected:
  static constexpr std::string_view kStrangerAddress = "127.0.0.2";

  // RakNet's connection start, marked so that the test can tell it at the host's game.
  static Bytes connectionStart(std::uint8_t id) {
    util::ByteWriter w;
    w.u8(id).bytes(relay::kOfflineMessageMagic).u8(7);
    while (w.size() < 200) w.u8(0x5A);
    return w.take();
  }

  // Game data, direct game data and player information under each id, at the host's relay socket.
  void floodHost(const std::vector<std::string>& ids) {
    const std::uint16_t port = host->core->relayServer().relaySocket()->localPort();
    for (const std::string& id : ids) {
      for (const Bytes& d : {connectionStart(relay::kIdOpenConnectionRequest1),
                             connectionStart(relay::kIdOpenConnectionRequest1),
                             connectionStart(relay::kIdOpenConnectionRequest2)}) {
        stranger.sendTo(relay::receivedForm(relay::kSrvGameData, id, d), "127.0.0.1", port);
        stranger.sendTo(relay::receivedForm(relay::kSrvHoleData, id, d), "127.0.0.1", port);
      }
      stranger.sendTo(relay::receivedForm(relay::kSrvPlayerInfo, id, util::toBytes("Evil,evil-session")),
                      "127.0.0.1", port);
    }
  }

  // Probes under the host's id, then a world of the stranger's own and a voice start.
  void probeJoiner() {
    const std::uint16_t port = joiner->core->relayServer().relaySocket()->localPort();
    for (int i = 0; i < 3; ++i) {
      stranger.sendTo(relay::receivedForm(relay::kSrvPunchProbe, kHostId, {}), "127.0.0.1", port);
      stranger.sendTo(relay::receivedForm(relay::kSrvHoleData, kHostId,
                                          fakes::buildPong("MCPE;Stranger world;70;0.14.0;1;8")),
                      "127.0.0.1", port);
      stranger.sendTo(relay::receivedForm(relay::kSrvVoiceStart, kHostId, Bytes{0x00}), "127.0.0.1", port);
    }
  }

  void settle() {
    runUntil([] { return false; }, 400ms);
  }

  bool strangerReachedTheGame() const {
    for (const auto& d : hostGame.seen())
      if (d.data.size() == 200 && d.data.back() == 0x5A) return true;
    return false;
  }

  fakes::UdpPeer stranger{std::string(kStrangerAddress), 0};
};

TEST_P(RelayStrangerE2E, NobodyButTheRelayServerAndThePunchedPeerSpeaksForAPlayer) {
  if (const auto reason = noDesktopUser()) GTEST_SKIP() << *reason;
  const StrangerCase& c = GetParam();
  relay.setDropPunchRequests(!c.punching);
  ASSERT_NO_FATAL_FAILURE(startHost());
  floodHost(c.ids);
  settle();
  ASSERT_NO_FATAL_FAILURE(startJoiner());
  // The joiner's port watch would read its game's port from the kernel's table, which leaves out
  // this process's own sockets: without it, the host's first pongs would find no game to go to.
  joiner->core->relay().sessions().setGamePort(client->port());
  auto& joined = joiner->core->relayServer();
  ASSERT_TRUE(runUntil([&] { return joined.holePunchDone(); })) << "punching never ended";
  ASSERT_EQ(joined.srvDirect(), c.punching);
  if (c.probesJoiner) probeJoiner();
  floodHost(c.ids);
  settle();

  // Figures: what the stranger holds at the host, and how long the real player's game takes from
  // its first ping to its connection's first data frame. Told also when the player never gets in.
  players::PlayerRegistry& hostPlayers = host->core->relay().players();
  struct Figures {
    const char* name;
    std::size_t records = 0;
    std::set<std::uint16_t> gameSockets;
    const FakeClient* client = nullptr;
    fakes::SteadyClock::time_point joinStart{};
    ~Figures() {
      std::string join = "never";
      for (const auto& d : client ? client->seen() : std::vector<fakes::SeenDatagram>{}) {
        if (d.data.empty() || d.data[0] != 0x84) continue;
        join =
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d.at - joinStart).count()) +
            " ms";
        break;
      }
      std::printf("figures %s: records %zu, sockets towards the game %zu, RSS %ld KiB, join %s\n", name,
                  records, gameSockets.size(), residentKiB(), join.c_str());
    }
  } figures{c.name};
  figures.records = hostPlayers.size();
  for (const auto& d : hostGame.seen()) figures.gameSockets.insert(d.port);
  figures.client = client.get();
  figures.joinStart = fakes::SteadyClock::now();
  ASSERT_NO_FATAL_FAILURE(playByteForByte());

  // (c) No record, no socket towards the game, nothing of the game's for the stranger; the real
  // player got every answer (playByteForByte).
  for (const auto& [key, record] : hostPlayers.records()) {
    SCOPED_TRACE(key);
    EXPECT_NE(record->clientHost, kStrangerAddress);
    EXPECT_TRUE(record == hostPlayers.hostPlayer || record->pID == kJoinerId);
  }
  EXPECT_FALSE(strangerReachedTheGame());
  EXPECT_TRUE(stranger.seen().empty()) << stranger.seen().size() << " datagrams reached the stranger";
  if (!c.ids.empty()) {
    EXPECT_GT(host->core->relay().sessions().drops().count(util::DropReason::untrustedSender), 0u);
  }

  // (d) The joiner's game never lists the stranger's world, and its join stays on its path: the
  // punched host, or the relay server.
  for (const auto& d : client->seen())
    EXPECT_EQ(util::asString(d.data).find("Stranger world"), std::string::npos);
  EXPECT_EQ(joined.srvDirect(), c.punching);
  if (c.punching) {
    EXPECT_NE(joined.srvDirectHost(), kStrangerAddress);
  } else {
    EXPECT_GT(relay.forwarded(relay::kSrvGameData), 0u);
  }
  EXPECT_FALSE(joiner->core->voice().engine().micOn());
  if (c.probesJoiner) {
    EXPECT_GT(joiner->core->relay().sessions().drops().count(util::DropReason::badProbe), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Strangers, RelayStrangerE2E, ::testing::ValuesIn(kStrangerCases),
                         [](const ::testing::TestParamInfo<StrangerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zarn::e2e
