// The players' port beside a game that listens as the real one does: its world on every address
// at 19132, SO_BROADCAST only, no address reuse. zarn runs with the game in one network namespace
// of the test's own, a friend's game in the other. A friend who joins at the host's address must
// meet zarn (the game hears him from zarn's side, on loopback) with the host's rules on him,
// whether the game opened its world before zarn started or after. Where zarn may not share the
// game's socket (the game runs as another user), the console and the page say that players reach
// the game directly, past the host's rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "fakes/raknet_frames.h"
#include "hosted_world.h"
#include "netns_lab.h"
#include "relay/raknet_datagrams.h"
#include "sharing_here.h"
#include "util/text.h"
#include "zarn_process.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using fakes::FakeGame;
using fakes::SeenDatagram;
using namespace std::chrono_literals;

constexpr std::uint16_t kWorldPort = 19132;
constexpr unsigned kNobody = 65534;

// The game packets of every frame `seen` holds, wrapper byte and all.
std::vector<Bytes> packetsIn(const std::vector<SeenDatagram>& seen) {
  std::vector<Bytes> out;
  for (const auto& d : seen)
    if (!d.data.empty() && d.data[0] >= 0x80 && d.data[0] <= 0x8F)
      if (const auto inner = fakes::parseFrame(d.data))
        for (const auto& p : *inner) out.push_back(p.payload);
  return out;
}

bool holds(const std::vector<SeenDatagram>& seen, std::string_view text) {
  const auto packets = packetsIn(seen);
  return std::any_of(packets.begin(), packets.end(),
                     [&](const Bytes& p) { return util::containsBytes(p, util::asBytes(text)); });
}

// zarn with the game in namespace a, the game on every address at the world's port.
struct HostSide {
  std::unique_ptr<FakeGame> game;
  std::unique_ptr<ZarnProcess> zarn;
  std::unique_ptr<BridgeClient> bridge;

  void openWorld(const NetnsLab& lab) {
    NetnsLab::runIn(lab.a(), [&] {
      game = std::make_unique<FakeGame>(FakeGame::Options{FakeGame::kEveryAddress, kWorldPort});
    });
  }
  void startZarn(const NetnsLab& lab, std::optional<unsigned> user = std::nullopt) {
    NetnsLab::runIn(lab.a(), [&] {
      zarn = std::make_unique<ZarnProcess>(
          hostingSettings(kWorldPort, lab.a().address, kWorldPort),
          ZarnProcess::Launch{.captureConsole = true,
                              .extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + lab.a().busAddress},
                              .dataFiles = {{"banlist", R"({"0123456789ABCDEF":"mallory"})"}},
                              .user = user});
      if (zarn->started()) bridge = BridgeClient::connect(zarn->port(), zarn->token(), zarn->origin());
    });
  }
};

// A friend's game in namespace b, aimed at the host's address.
std::unique_ptr<FakeClient> friendsGame(const NetnsLab& lab, const std::string& target) {
  std::unique_ptr<FakeClient> client;
  NetnsLab::runIn(lab.b(),
                  [&] { client = std::make_unique<FakeClient>(lab.b().address, target, kWorldPort); });
  return client;
}

// Connected to what answers at the host's address (the connection accepted in a frame).
::testing::AssertionResult connect(FakeClient& client) {
  client.ping();
  if (!client.waitFor([](const auto& s) { return hasId(s, relay::kIdUnconnectedPong); }, 20s))
    return ::testing::AssertionFailure() << "no pong";
  client.openConnectionRequest1();
  if (!client.waitFor([](const auto& s) { return hasId(s, relay::kIdOpenConnectionReply1); }, 20s))
    return ::testing::AssertionFailure() << "no open connection reply 1";
  client.openConnectionRequest2();
  if (!client.waitFor([](const auto& s) { return hasId(s, relay::kIdOpenConnectionReply2); }, 20s))
    return ::testing::AssertionFailure() << "no open connection reply 2";
  client.connectionRequest();
  if (!client.waitFor([](const auto& s) { return !packetsIn(s).empty(); }, 20s))
    return ::testing::AssertionFailure() << "the connection was not accepted";
  return ::testing::AssertionSuccess();
}

// The socket inodes among a process's descriptors.
std::set<std::string> socketsOf(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
    if (target.starts_with("socket:[")) out.insert(target);
  }
  return out;
}

class PlayersPortE2E : public ::testing::TestWithParam<bool> {};

TEST_P(PlayersPortE2E, FriendsMeetZarnAndItsRulesWhicheverStartedFirst) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");
  const bool gameFirst = GetParam();

  HostSide host;
  if (gameFirst) host.openWorld(lab);
  host.startZarn(lab);
  ASSERT_TRUE(host.bridge) << "zarn did not start";
  ASSERT_TRUE(startPageInBackground(*host.bridge));
  if (!gameFirst) {
    // A pass or two of the port watch without a world, then the game opens it on every address:
    // nothing of zarn's stands on the port meanwhile, so its bind goes through.
    std::this_thread::sleep_for(2500ms);
    host.openWorld(lab);
  }
  ASSERT_TRUE(host.game);
  FakeGame& game = *host.game;
  ZarnProcess& zarn = *host.zarn;

  // The fake player logs in, on loopback, and the game's socket now shares its port, where this
  // machine's ptrace_scope lets zarn take the socket of a game it did not start.
  ASSERT_TRUE(game.waitFor([&](const auto&) { return !game.startedPorts().empty(); }, 20s))
      << "the fake player did not log in\n"
      << zarn.console();
  const auto sharing = sharingWithTheTestsGame();
  ASSERT_TRUE(sharing) << "cannot read " << platform::linux_impl::kPtraceScopeFile;
  if (*sharing != platform::SharingRefusal::none) {
    EXPECT_TRUE(zarn.waitForConsole("players on the network reach the game directly")) << zarn.console();
    auto stranger = friendsGame(lab, lab.a().address);
    ASSERT_TRUE(stranger);
    stranger->ping();
    EXPECT_TRUE(game.waitFor(
        [&](const auto& seen) {
          return std::any_of(seen.begin(), seen.end(),
                             [&](const auto& d) { return d.host == lab.b().address; });
        },
        10s));
    host.bridge.reset();
    zarn.stop();
    return;
  }
  ASSERT_TRUE(zarn.waitForConsole("now shares its port")) << zarn.console();
  // The copy of the game's socket is gone from zarn: it holds none of this process's sockets.
  const auto ours = socketsOf("self");
  for (const std::string& socket : socketsOf(std::to_string(zarn.pid())))
    EXPECT_FALSE(ours.contains(socket)) << socket << " is held by zarn too";
  const std::string joinAt = lab.a().address + ":" + std::to_string(kWorldPort);
  EXPECT_TRUE(zarn.waitForConsole("session started: players on the network join at " + joinAt))
      << zarn.console();

  // A LAN discovery broadcast, in both forms, is answered from the host's address at the world's port.
  for (const std::string broadcast : {"10.213.0.255", "255.255.255.255"}) {
    SCOPED_TRACE(broadcast);
    auto looking = friendsGame(lab, broadcast);
    ASSERT_TRUE(looking);
    looking->ping();
    ASSERT_TRUE(looking->waitFor([](const auto& s) { return hasId(s, relay::kIdUnconnectedPong); }, 20s));
    const SeenDatagram pong = *firstWithId(looking->seen(), relay::kIdUnconnectedPong);
    EXPECT_EQ(pong.host, lab.a().address);
    EXPECT_EQ(pong.port, kWorldPort);
  }

  // A friend joins at the host's address: zarn takes him to the game and back.
  auto alex = friendsGame(lab, lab.a().address);
  ASSERT_TRUE(alex);
  ASSERT_TRUE(connect(*alex));
  alex->sendPacket(loginBatch("alex"));
  const auto started = [](const std::vector<SeenDatagram>& seen) {
    const auto packets = packetsIn(seen);
    return std::any_of(packets.begin(), packets.end(), [](const Bytes& p) {
      return p.size() >= 2 && p[0] == builtinIds().PACKET_ENCAP_PACKET &&
             p[1] == builtinIds().START_GAME_PACKET;
    });
  };
  ASSERT_TRUE(alex->waitFor(started, 20s)) << "alex is not in the world\n" << zarn.console();
  EXPECT_TRUE(zarn.waitForConsole("alex joined (" + lab.b().address)) << zarn.console();
  for (const SeenDatagram& d : alex->seen()) {
    EXPECT_EQ(d.host, lab.a().address);
    EXPECT_EQ(d.port, kWorldPort);
  }

  // A prevented item is refused: its owner is told, the game never gets it.
  const Bytes flintAndSteel = useItemPacket(259);
  alex->sendPacket(flintAndSteel);
  EXPECT_TRUE(
      alex->waitFor([](const auto& s) { return holds(s, "not allowed to use Flint And Steel"); }, 10s));

  // A banned name is refused.
  auto mallory = friendsGame(lab, lab.a().address);
  ASSERT_TRUE(mallory);
  const std::size_t portsBefore = game.pingingPorts().size();
  ASSERT_TRUE(connect(*mallory));
  ASSERT_GT(game.pingingPorts().size(), portsBefore);
  const std::uint16_t malloryAtTheGame = game.pingingPorts().back();
  const Bytes malloryLogin = loginBatch("mallory");
  mallory->sendPacket(malloryLogin);
  EXPECT_TRUE(mallory->waitFor(
      [](const auto& s) { return holds(s, "Sorry, you are banned from this server"); }, 10s));

  // What the game heard, it heard from zarn's side: on loopback. The friends' own address reaches
  // it only with the broadcast ping, which every socket on the port hears.
  const auto heard = game.seen();
  for (const SeenDatagram& d : heard) {
    if (d.host == "127.0.0.1") continue;
    EXPECT_EQ(d.host, lab.b().address);
    EXPECT_EQ(d.data.empty() ? -1 : d.data[0], relay::kIdUnconnectedPing)
        << "the friend reached the game directly";
  }
  for (const std::uint16_t port : game.startedPorts())
    for (const Bytes& p : game.packetsFrom(port))
      EXPECT_NE(p, flintAndSteel) << "a prevented item reached the game";
  for (const Bytes& p : game.packetsFrom(malloryAtTheGame))
    EXPECT_NE(p, malloryLogin) << "a banned login reached it";

  // Closing the world ends the session (the port watch sees it gone, or the fake player's next
  // datagram is refused first).
  game.refuse();
  EXPECT_TRUE(sessionEndsAsTheWorldCloses(zarn));

  host.bridge.reset();
  zarn.stop();
}

INSTANTIATE_TEST_SUITE_P(GameStarted, PlayersPortE2E, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BeforeZarn" : "AfterZarn"; });

// The page's messages: the next alert of a problem, skipping everything else (warnings of other
// parts reach the page too); nothing when none came.
std::optional<std::string> nextProblemAlert(BridgeClient& bridge, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = bridge.receive(1s);
    if (!message || !message->contains("js") || !(*message)["js"].is_string()) continue;
    const std::string js = (*message)["js"].get<std::string>();
    if (js.starts_with("consoleAlert('error', ")) return js;
  }
  return std::nullopt;
}

TEST(PlayersPortRefusedE2E, WhereTheGameRunsAsAnotherUserTheHostIsToldPlayersPassZarnBy) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");

  // The game runs as root (this test's user), zarn as nobody: nobody may not reach root's sockets.
  HostSide host;
  host.openWorld(lab);
  host.startZarn(lab, kNobody);
  ASSERT_TRUE(host.bridge) << "zarn did not start as nobody";
  ASSERT_TRUE(startPageInBackground(*host.bridge));
  ZarnProcess& zarn = *host.zarn;

  const std::string joinAt = lab.a().address + ":" + std::to_string(kWorldPort);
  const std::string expected =
      "players on the network reach the game directly, past the host's rules (bans, prevented items, "
      "adventure mode, chat commands, hidden players, the player limit): the game listens on every address "
      "(0.0.0.0:19132) and zarn cannot listen beside it on " +
      joinAt +
      ", because zarn may not look into the game's process (it runs as another user, or is closed to other "
      "programs). Run zarn as the user who "
      "runs the game, or set gameCommand to the game's command (a JSON array: the program, then its "
      "arguments), close the game and start zarn again: zarn then starts the game itself";
  // The fake player's login may be told first, with what players on the network meet.
  const auto line = zarn.waitForConsole(" error players on the network reach the game directly");
  ASSERT_TRUE(line) << zarn.console();
  EXPECT_TRUE(line->ends_with(" error " + expected)) << *line;
  EXPECT_EQ(zarn.console().find("cannot join"), std::string::npos) << zarn.console();

  const auto alert = nextProblemAlert(*host.bridge, 10s);
  ASSERT_TRUE(alert);
  // The line as text, with its time, as the state of the players' port, whose end takes it away.
  EXPECT_TRUE(alert->starts_with("consoleAlert('error', '")) << *alert;
  EXPECT_TRUE(alert->ends_with("', '" + util::js_escape(expected) + "', 'playersPort')")) << *alert;

  // The status page names no address for players, and says where they do go.
  ASSERT_TRUE(host.bridge->send({{"id", 9}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}}));
  const auto answers = host.bridge->receiveUntilAnswer(9);
  ASSERT_TRUE(answers);
  const nlohmann::json status = nlohmann::json::parse(answers->back()["message"].get<std::string>());
  EXPECT_TRUE(status["session"]["joinAddress"].is_null()) << status.dump();
  EXPECT_EQ(status["session"]["gameTakesPlayersAt"], joinAt) << status.dump();

  // And it is so: a friend at the host's address reaches the game itself.
  auto stranger = friendsGame(lab, lab.a().address);
  ASSERT_TRUE(stranger);
  stranger->ping();
  ASSERT_TRUE(host.game->waitFor(
      [&](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const auto& d) { return d.host == lab.b().address; });
      },
      10s));

  host.bridge.reset();
  zarn.stop();
}

// The parent's pid in /proc/<pid>/status, or -1.
pid_t parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  return -1;
}

// Whether the process runs (a zombie that nobody has reaped yet does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// zarn starts the game itself (the gameCommand setting): the game is its child, of its user, and
// its socket on every address shares the players' port (unless this machine's ptrace_scope, 2 or
// 3, refuses even that: then the host is told); when zarn ends, the game stays.
TEST(PlayersPortLaunchE2E, AGameThatZarnStartsSharesThePlayersPortAndOutlivesZarn) {
  const std::uint16_t port = freeUdpPortBelowEphemeral(FakeGame::kEveryAddress);
  const std::string wifiHost = "127.0.0.26";
  nlohmann::json settings = hostingSettings(port, wifiHost, port);
  settings["gameCommand"] = {ZARN_STAND_IN_GAME, "--address",          FakeGame::kEveryAddress,
                             "--port",           std::to_string(port), "--stay"};
  // As root, zarn runs as nobody: what works for it works for any user.
  const std::optional<unsigned> user = ::geteuid() == 0 ? std::optional<unsigned>(kNobody) : std::nullopt;
  const auto sharing = sharingHere({!user && ::geteuid() == 0, true, true});
  ASSERT_TRUE(sharing) << "cannot read " << platform::linux_impl::kPtraceScopeFile;
  ZarnProcess zarn(settings, ZarnProcess::Launch{.captureConsole = true, .user = user});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  const auto started = zarn.waitForConsole("started the game: ");
  ASSERT_TRUE(started) << zarn.console();
  const auto at = started->find("(pid ");
  ASSERT_NE(at, std::string::npos);
  const pid_t game = static_cast<pid_t>(std::stol(started->substr(at + 5)));
  EXPECT_EQ(parentOf(game), zarn.pid());

  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(startPageInBackground(*bridge));
  if (*sharing == platform::SharingRefusal::none) {
    EXPECT_TRUE(zarn.waitForConsole("now shares its port")) << zarn.console();
    const std::string joinAt = wifiHost + ":" + std::to_string(port);
    EXPECT_TRUE(zarn.waitForConsole("session started: players on the network join at " + joinAt))
        << zarn.console();
    FakeClient client("127.0.0.3", wifiHost, port);
    client.ping();
    ASSERT_TRUE(client.waitFor([](const auto& s) { return hasId(s, relay::kIdUnconnectedPong); }, 10s))
        << zarn.console();
    const SeenDatagram pong = *firstWithId(client.seen(), relay::kIdUnconnectedPong);
    EXPECT_EQ(pong.host, wifiHost);
    EXPECT_EQ(pong.port, port);
  } else {
    EXPECT_TRUE(zarn.waitForConsole("players on the network reach the game directly")) << zarn.console();
  }

  bridge.reset();
  EXPECT_EQ(zarn.stop(), 0);
  EXPECT_TRUE(running(game)) << "the game ended with zarn";
  // The game zarn started for this test ends with it.
  ::kill(game, SIGTERM);
  for (int i = 0; i < 100 && running(game); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(running(game));
}

// A game command that cannot run is said, with what to do; zarn goes on without it.
TEST(PlayersPortLaunchE2E, AGameCommandThatCannotRunIsTold) {
  struct Case {
    const char* name;
    nlohmann::json command;
    std::string line;
  };
  const Case cases[] = {
      {"not a list", "/opt/mcpe/run",
       "the gameCommand setting is not a JSON array of texts (the program, then its arguments), like "
       "[\"/opt/game/run\", \"--fullscreen\"]: zarn starts no game"},
      {"no such program", nlohmann::json::array({"/nonexistent/zarn-test-game", "--port", "1"}),
       "cannot start the game /nonexistent/zarn-test-game (the gameCommand setting): No such file or "
       "directory. "
       "Check the program's path in gameCommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnProcess zarn({{"webServiceHost", "127.0.0.1:9"}, {"gameCommand", c.command}},
                     ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    const auto line = zarn.waitForConsole(c.line.substr(0, 30));
    ASSERT_TRUE(line) << zarn.console();
    EXPECT_TRUE(line->ends_with(c.line)) << *line;
    EXPECT_TRUE(zarn.running());
  }
}

}  // namespace
}  // namespace zarn::e2e
