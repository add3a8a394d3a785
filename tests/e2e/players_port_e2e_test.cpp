// The players' port beside a game that listens as the real one does: its world on every address
// at 19132, SO_BROADCAST only, no address reuse. zarn runs with the game in one network namespace
// of the test's own, a friend's game in the other. A friend who joins at the host's address must
// meet zarn (the game hears him from zarn's side, on loopback) with the host's rules on him,
// whether the game opened its world before zarn started or after. Another user's program binds
// beside neither, before zarn, while it runs or after. A world of another user is not hosted, and
// the console and the page say why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

  // `owner`: the user the game's socket is made as (none: the test's).
  void openWorld(const NetnsLab& lab, std::optional<unsigned> owner = std::nullopt) {
    NetnsLab::runIn(lab.a(), [&] {
      if (owner) ::setfsuid(*owner);
      game = std::make_unique<FakeGame>(FakeGame::Options{FakeGame::kEveryAddress, kWorldPort});
    });
  }
  void startZarn(const NetnsLab& lab, std::optional<unsigned> user = std::nullopt,
                 std::vector<std::string> env = {}) {
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + lab.a().busAddress);
    NetnsLab::runIn(lab.a(), [&] {
      zarn = std::make_unique<ZarnProcess>(
          hostingSettings(kWorldPort, lab.a().address, kWorldPort),
          ZarnProcess::Launch{.captureConsole = true,
                              .extraEnv = env,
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
  // A broadcast reaches every socket on the port: the game's too, beside zarn's.
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const SeenDatagram& d) {
    return d.host == lab.b().address && !d.data.empty() && d.data[0] == relay::kIdUnconnectedPing;
  })) << "the game did not hear the broadcast ping";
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

// The error of a bind at address:port with `option` (0: none) by a program of `uid` in `host`'s
// namespace: 0 where it went through, -1 where the program could not run as that user.
int bindAs(const NetnsLab::Host& host, unsigned uid, const std::string& address, std::uint16_t port,
           int option) {
  int error = -1;
  NetnsLab::runIn(host, [&] {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only calls that are safe after a fork in a process with threads.
      int result = -1;
      if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        if (option != 0) ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
      }
      (void)!::write(report[1], &result, sizeof result);
      ::_exit(0);
    }
    ::close(report[1]);
    if (pid > 0 && ::read(report[0], &error, sizeof error) != sizeof error) error = -1;
    ::close(report[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  });
  return error;
}

// Another user's program tries the world's port where it would hear players or the game's
// loopback traffic: every address, loopback and the players' address, with no option, address
// reuse and port reuse. Each bind must be refused.
void expectNoOtherUserBindsBeside(const NetnsLab& lab) {
  struct Option {
    const char* name;
    int option;
  };
  const Option options[] = {{"no option", 0}, {"SO_REUSEADDR", SO_REUSEADDR}, {"SO_REUSEPORT", SO_REUSEPORT}};
  for (const std::string& address : {std::string("0.0.0.0"), std::string("127.0.0.1"), lab.a().address}) {
    for (const Option& o : options) {
      SCOPED_TRACE(address + " with " + o.name);
      EXPECT_EQ(bindAs(lab.a(), kNobody, address, kWorldPort, o.option), EADDRINUSE);
    }
  }
}

// The game's world as its loopback users see it: a ping to 127.0.0.1 at the world's port is
// answered by the game itself.
::testing::AssertionResult gameAnswersOnLoopback(const NetnsLab& lab, FakeGame& game) {
  std::unique_ptr<FakeClient> local;
  NetnsLab::runIn(lab.a(),
                  [&] { local = std::make_unique<FakeClient>("127.0.0.1", "127.0.0.1", kWorldPort); });
  if (!local) return ::testing::AssertionFailure() << "no client";
  const std::size_t heardBefore = game.seen().size();
  local->ping();
  if (!local->waitFor([](const auto& s) { return hasId(s, relay::kIdUnconnectedPong); }, 10s))
    return ::testing::AssertionFailure() << "no pong on loopback";
  const auto heard = game.seen();
  for (std::size_t i = heardBefore; i < heard.size(); ++i)
    if (heard[i].host == "127.0.0.1" && heard[i].port == local->port()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the game did not hear the ping itself";
}

class PlayersPortSharedE2E : public ::testing::TestWithParam<bool> {};

// Sharing the port leaves no way in for another user's program, while zarn runs and after it
// ended (the option stays on the game's socket), and the game keeps what it hears on loopback.
// Zarn runs as the game's user, or as root started with sudo by the game's user (1000): then its
// sockets beside the game's are made as that user, or Linux would not let them share the port.
TEST_P(PlayersPortSharedE2E, AnotherUserBindsBesideTheWorldNeitherWhileZarnRunsNorAfter) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another user needs root";
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");
  const bool sudo = GetParam();
  constexpr unsigned kUser = 1000;

  HostSide host;
  host.openWorld(lab, sudo ? std::optional(kUser) : std::nullopt);
  ASSERT_TRUE(host.game);
  {
    SCOPED_TRACE("before zarn");
    expectNoOtherUserBindsBeside(lab);
  }
  host.startZarn(
      lab, std::nullopt,
      sudo ? std::vector<std::string>{"SUDO_UID=" + std::to_string(kUser)} : std::vector<std::string>{});
  ASSERT_TRUE(host.bridge) << "zarn did not start";
  ASSERT_TRUE(startPageInBackground(*host.bridge));
  ZarnProcess& zarn = *host.zarn;
  ASSERT_TRUE(zarn.waitForConsole("now shares its port")) << zarn.console();
  ASSERT_TRUE(zarn.waitForConsole("session started: players on the network join at")) << zarn.console();
  {
    SCOPED_TRACE("while zarn runs");
    expectNoOtherUserBindsBeside(lab);
    EXPECT_TRUE(gameAnswersOnLoopback(lab, *host.game));
  }
  host.bridge.reset();
  zarn.stop();
  {
    SCOPED_TRACE("after zarn ended");
    expectNoOtherUserBindsBeside(lab);
    EXPECT_TRUE(gameAnswersOnLoopback(lab, *host.game));
  }
}

INSTANTIATE_TEST_SUITE_P(ZarnAs, PlayersPortSharedE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RootBySudo" : "TheGamesUser"; });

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

// A world of another user is not the game's: zarn hosts nothing there (that program would get the
// players), and says so once, on the console and on the page.
TEST(PlayersPortRefusedE2E, WhereTheWorldIsAnotherUsersZarnHostsNothingAndSaysSoOnce) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");

  // The game runs as root (this test's user), zarn as nobody.
  HostSide host;
  host.openWorld(lab);
  host.startZarn(lab, kNobody);
  ASSERT_TRUE(host.bridge) << "zarn did not start as nobody";
  ASSERT_TRUE(startPageInBackground(*host.bridge));
  ZarnProcess& zarn = *host.zarn;

  const std::string expected =
      "a program of another user (uid 0) holds the world's port 0.0.0.0:19132: zarn takes only sockets of "
      "user 65534 (the user it runs for) as the game's, so it hosts no world there (another user's program "
      "would get the players). Close that program, or run zarn as the user who runs the game";
  const auto line = zarn.waitForConsole("a program of another user");
  ASSERT_TRUE(line) << zarn.console();
  EXPECT_TRUE(line->ends_with(" error " + expected)) << *line;
  const auto alert = nextProblemAlert(*host.bridge, 10s);
  ASSERT_TRUE(alert);
  // The line as text, with its time, as the state of the world's port, whose end takes it away.
  EXPECT_TRUE(alert->starts_with("consoleAlert('error', '")) << *alert;
  EXPECT_TRUE(alert->ends_with("', '" + util::js_escape(expected) + "', 'anotherUsersWorld')")) << *alert;

  // Further passes of the port watch say it no more, and no session starts on that world.
  std::this_thread::sleep_for(3s);
  const std::string console = zarn.console();
  std::size_t told = 0;
  for (auto at = console.find(expected); at != std::string::npos; at = console.find(expected, at + 1)) ++told;
  EXPECT_EQ(told, 1u) << console;
  EXPECT_EQ(console.find("session started"), std::string::npos) << console;
  EXPECT_TRUE(host.game->startedPorts().empty()) << "the fake player logged into another user's world";

  // The page's status names that world and where players on the network meet it, past the host's
  // rules: a friend's game there is answered by that world itself.
  ASSERT_TRUE(host.bridge->send({{"id", 50}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}}));
  const auto answers = host.bridge->receiveUntilAnswer(50);
  ASSERT_TRUE(answers && !answers->empty());
  const nlohmann::json status =
      nlohmann::json::parse(answers->back().value("message", "null"), nullptr, false);
  EXPECT_EQ(status["session"], nullptr);
  EXPECT_EQ(status["anotherUsersWorld"]["at"], "0.0.0.0:19132") << status.dump();
  EXPECT_EQ(status["anotherUsersWorld"]["uid"], 0) << status.dump();
  EXPECT_EQ(status["anotherUsersWorld"]["playersReachItAt"], lab.a().address + ":19132") << status.dump();
  const auto friendClient = friendsGame(lab, lab.a().address);
  friendClient->ping();
  EXPECT_TRUE(
      friendClient->waitFor([](const auto& seen) { return hasId(seen, relay::kIdUnconnectedPong); }, 10s));
  const auto heard = host.game->seen();
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const SeenDatagram& d) {
    return d.host == lab.b().address;
  })) << "the friend's ping did not reach that world itself";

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
