// The joining side on a desktop: two network namespaces of the test's own joined by a veth link,
// each with its own avahi-daemon (NetnsLab), the host's world in namespace a and the joiner in b.
// Beside the joiner's game, namespace b holds what a desktop holds: an unconnected socket of another
// program opened after zarn started and before the game, name look-ups (a connected socket every
// 0.3 s that lives 0.2 s), and an unconnected socket of another user. The joiner's game looks for
// worlds as the game does, broadcasting unconnected pings from its client socket. Through the
// peer-to-peer pair and through the direct join of the host's WiFi listener, the game lists the
// host's world and carries its connection both ways; nothing of ours keeps the game from opening a
// world of its own afterwards. Nothing of it leaves the two namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "desktop.h"
#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "fakes/raknet_frames.h"
#include "hosted_world.h"
#include "netns_lab.h"
#include "relay/raknet_datagrams.h"
#include "zarn_process.h"

namespace zarn::e2e {
namespace {

using fakes::FakeClient;
using fakes::FakeGame;
using fakes::SeenDatagram;
using namespace std::chrono_literals;

constexpr std::uint16_t kWorldPort = 19132;
constexpr std::uint16_t kHostWifiPort = 19134;  // off the world port: the broadcasts are not answered there
bool hasDataFrame(const std::vector<SeenDatagram>& seen) {
  for (const auto& d : seen)
    if (!d.data.empty() && d.data[0] >= 0x80 && d.data[0] <= 0x8F) return true;
  return false;
}

enum class Path { peerToPeer, directJoin };

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::peerToPeer ? "PeerToPeer" : "DirectJoin";
}

class DesktopJoin : public ::testing::TestWithParam<Path> {};

TEST_P(DesktopJoin, TheGameListsTheWorldAndCarriesItsConnectionBothWays) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");
  const bool peerToPeer = GetParam() == Path::peerToPeer;

  // The host: its game's world on 127.0.0.1 inside namespace a; zarn hosts it over the one path.
  std::unique_ptr<FakeGame> game;
  NetnsLab::runIn(lab.a(), [&] {
    game = std::make_unique<FakeGame>(FakeGame::Options{"127.0.0.1", kWorldPort});
  });
  ASSERT_TRUE(game);
  // Listening on the namespace's link, at the usual peer-to-peer port.
  const nlohmann::json hostSettings = {{"webServiceHost", "127.0.0.1:9"},
                                       {"gameHost", "127.0.0.1"},
                                       {"gamePort", kWorldPort},
                                       {"wifiAddress", lab.a().address},
                                       {"wifiPort", kHostWifiPort}};
  LabZarn host = launchIn(lab.a(), hostSettings);
  ASSERT_TRUE(host.bridge) << "the host did not start";
  ASSERT_TRUE(answerBackwardInit(*host.bridge));
  ASSERT_TRUE(saveHostingSwitches(*host.bridge, !peerToPeer, peerToPeer, 2));
  ASSERT_TRUE(sendToBackground(*host.bridge));
  ASSERT_TRUE(game->waitFor([&](const auto&) { return !game->startedPorts().empty(); }, 20s))
      << "the host's fake player did not log in";

  // The joiner's desktop: another user's socket and the look-ups run before zarn starts.
  Desktop desktop(&lab.b());
  ASSERT_TRUE(desktop.otherUserRunning());
  const nlohmann::json joinerSettings = {{"webServiceHost", "127.0.0.1:9"}, {"wifiAddress", "127.0.0.2"}};
  LabZarn joiner = launchIn(lab.b(), joinerSettings);
  ASSERT_TRUE(joiner.bridge) << "the joiner did not start";
  ASSERT_TRUE(answerBackwardInit(*joiner.bridge));
  // Another program opens its socket after zarn's first passes, then the game opens its own.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(desktop.openLongLivedSocket());
  std::this_thread::sleep_for(1500ms);
  std::unique_ptr<FakeClient> client;
  NetnsLab::runIn(lab.b(), [&] { client = std::make_unique<FakeClient>("0.0.0.0", "127.0.0.1", 9); });
  ASSERT_TRUE(client);
  // The game's server list is open: it broadcasts its pings on the joiner's link.
  client->lookForWorlds("10.213.0.255", kWorldPort);
  if (!peerToPeer) {
    const std::string port = std::to_string(kHostWifiPort);
    ASSERT_TRUE(joiner.bridge->send({{"id", 3}, {"action", "joinPM"}, {"args", {lab.a().address, port}}}));
    ASSERT_TRUE(joiner.bridge->receiveUntilAnswer(3));
  }

  // The host's pong reaches the game from the join's local socket: the game lists the world.
  ASSERT_TRUE(client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdUnconnectedPong); }, 60s))
      << lab.logs();
  SeenDatagram pong;
  for (const auto& d : client->seen())
    if (!d.data.empty() && d.data[0] == relay::kIdUnconnectedPong) pong = d;
  EXPECT_EQ(pong.host, "127.0.0.1");
  EXPECT_NE(std::string(pong.data.begin(), pong.data.end()).find("MCPE;Fake world"), std::string::npos);

  // The game connects to the world it saw, and the world answers through the join both ways.
  client->setTarget(pong.host, pong.port);
  client->openConnectionRequest1();
  ASSERT_TRUE(
      client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdOpenConnectionReply1); }, 20s));
  client->openConnectionRequest2();
  ASSERT_TRUE(
      client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdOpenConnectionReply2); }, 20s));
  client->connectionRequest();
  ASSERT_TRUE(client->waitFor([](const auto& seen) { return hasDataFrame(seen); }, 20s))
      << "the world's acceptance did not come back";
  EXPECT_TRUE(hasId(game->seen(), relay::kIdOpenConnectionRequest2));
  for (const auto& d : game->seen()) EXPECT_EQ(d.host, "127.0.0.1");

  // Nothing of ours sits on the world port: the game can still open a world of its own, binding
  // all addresses without address reuse.
  NetnsLab::runIn(lab.b(), [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in world{};
    world.sin_family = AF_INET;
    world.sin_port = htons(kWorldPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&world), sizeof world), 0) << std::strerror(errno);
    ::close(fd);
  });

  client.reset();
  joiner.bridge.reset();
  host.bridge.reset();
  joiner.zarn->stop();
  host.zarn->stop();
}

INSTANTIATE_TEST_SUITE_P(E2E, DesktopJoin, ::testing::Values(Path::peerToPeer, Path::directJoin), pathName);

// Another user's program on the world port, as a stolen join uses it: a plain unconnected socket
// of nobody's on 0.0.0.0 at the world's port, made by a thread that takes nobody's file-system
// identity (which the kernel gives the socket as its owner), and read and sent from by the test.
class AnotherUsersWorldPort {
 public:
  explicit AnotherUsersWorldPort(const NetnsLab::Host& host) {
    NetnsLab::runIn(host, [&] {
      ::setfsuid(kNobody);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(kWorldPort);
      struct stat status {};
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
          ::fstat(fd, &status) == 0 && status.st_uid == kNobody)
        fd_ = fd;
      else if (fd >= 0)
        ::close(fd);
    });
  }
  ~AnotherUsersWorldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  void sendTo(const fakes::Bytes& data, const std::string& host, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // What reached the socket so far (the first bytes of each datagram; empty: nothing).
  std::vector<std::uint8_t> drain() const {
    std::vector<std::uint8_t> ids;
    std::uint8_t buffer[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      ids.push_back(n > 0 ? buffer[0] : 0);
    }
    return ids;
  }

 private:
  static constexpr uid_t kNobody = 65534;
  int fd_ = -1;
};

// Who runs the joining side: zarn and the game as root, or zarn started with sudo (root, with
// SUDO_UID) by the user whose game joins.
struct Joiner {
  Path path;
  bool sudo;
};

std::string joinerName(const ::testing::TestParamInfo<Joiner>& info) {
  return std::string(info.param.path == Path::peerToPeer ? "PeerToPeer" : "DirectJoin") +
         (info.param.sudo ? "UnderSudo" : "");
}

class StolenJoin : public ::testing::TestWithParam<Joiner> {};

// While the user's game joins a world, another user's socket on the world port (where the game's
// own world would be) is not the game's: it gets none of the joined world's pongs, and what it
// sends through the join (a ping, a connection start) goes nowhere, which the console says once;
// the user's game still lists the world and connects. Under sudo, the game is the user's who ran
// sudo, not root's.
TEST_P(StolenJoin, AnotherUsersSocketOnTheWorldPortCannotStealTheJoin) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");
  const bool peerToPeer = GetParam().path == Path::peerToPeer;
  const bool sudo = GetParam().sudo;
  constexpr uid_t kUser = 1000;  // who ran sudo

  std::unique_ptr<FakeGame> game;
  NetnsLab::runIn(lab.a(), [&] {
    game = std::make_unique<FakeGame>(FakeGame::Options{"127.0.0.1", kWorldPort});
  });
  ASSERT_TRUE(game);
  const nlohmann::json hostSettings = {{"webServiceHost", "127.0.0.1:9"},
                                       {"gameHost", "127.0.0.1"},
                                       {"gamePort", kWorldPort},
                                       {"wifiAddress", lab.a().address},
                                       {"wifiPort", kHostWifiPort}};
  LabZarn host = launchIn(lab.a(), hostSettings);
  ASSERT_TRUE(host.bridge) << "the host did not start";
  ASSERT_TRUE(answerBackwardInit(*host.bridge));
  ASSERT_TRUE(saveHostingSwitches(*host.bridge, !peerToPeer, peerToPeer, 2));
  ASSERT_TRUE(sendToBackground(*host.bridge));
  ASSERT_TRUE(game->waitFor([&](const auto&) { return !game->startedPorts().empty(); }, 20s))
      << "the host's fake player did not log in";

  // The thief's socket is there before the joiner's zarn starts.
  AnotherUsersWorldPort thief(lab.b());
  ASSERT_TRUE(thief.open());
  const nlohmann::json joinerSettings = {{"webServiceHost", "127.0.0.1:9"}, {"wifiAddress", "127.0.0.2"}};
  LabZarn joiner;
  NetnsLab::runIn(lab.b(), [&] {
    std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + lab.b().busAddress};
    if (sudo) env.push_back("SUDO_UID=" + std::to_string(kUser));
    joiner.zarn = std::make_unique<ZarnProcess>(joinerSettings,
                                                ZarnProcess::Launch{.captureConsole = true, .extraEnv = env});
    if (joiner.zarn->started())
      joiner.bridge = BridgeClient::connect(joiner.zarn->port(), joiner.zarn->token(), joiner.zarn->origin());
  });
  ASSERT_TRUE(joiner.bridge) << "the joiner did not start";
  ASSERT_TRUE(answerBackwardInit(*joiner.bridge));
  std::this_thread::sleep_for(1500ms);
  // The user's game: its socket is made as the user who ran sudo, or as root.
  std::unique_ptr<FakeClient> client;
  NetnsLab::runIn(lab.b(), [&] {
    if (sudo) ::setfsuid(kUser);
    client = std::make_unique<FakeClient>("0.0.0.0", "127.0.0.1", 9);
  });
  ASSERT_TRUE(client);
  client->lookForWorlds("10.213.0.255", kWorldPort);
  if (!peerToPeer) {
    const std::string port = std::to_string(kHostWifiPort);
    ASSERT_TRUE(joiner.bridge->send({{"id", 3}, {"action", "joinPM"}, {"args", {lab.a().address, port}}}));
    ASSERT_TRUE(joiner.bridge->receiveUntilAnswer(3));
  }
  ASSERT_TRUE(client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdUnconnectedPong); }, 60s))
      << lab.logs();
  const SeenDatagram pong = *firstWithId(client->seen(), relay::kIdUnconnectedPong);
  // A few more rounds of pongs to the game, none of them to the thief.
  std::this_thread::sleep_for(3s);
  for (const std::uint8_t id : thief.drain())
    EXPECT_EQ(id, relay::kIdUnconnectedPing) << "another user's socket got what the join sends the game";

  // The thief speaks to the join's local socket as the game would: nothing answers, and the world
  // hears no connection start. (The socket hears the user's game's broadcast pings, as every
  // socket on the port does.)
  const auto connectionStarts = [&] {
    const auto seen = game->seen();
    return std::count_if(seen.begin(), seen.end(), [](const SeenDatagram& d) {
      return !d.data.empty() && d.data[0] == relay::kIdOpenConnectionRequest1;
    });
  };
  const auto startsBefore = connectionStarts();
  thief.sendTo(relay::UnconnectedPing::build(relay::kIdUnconnectedPing, 7), pong.host, pong.port);
  thief.sendTo(fakes::buildOpenConnectionRequest1(), pong.host, pong.port);
  std::this_thread::sleep_for(3s);
  for (const std::uint8_t id : thief.drain())
    EXPECT_EQ(id, relay::kIdUnconnectedPing) << "the join answered another user's socket";
  EXPECT_EQ(connectionStarts(), startsBefore) << "the thief's connection start reached the world";
  const std::string told = "speaks to the join from 127.0.0.1:19132";
  const auto line = joiner.zarn->waitForConsole(told);
  ASSERT_TRUE(line) << joiner.zarn->console();
  EXPECT_NE(line->find(" warn  a program of another user (uid 65534, test_e2e (pid "), std::string::npos)
      << *line;
  EXPECT_NE(line->find(std::string(told) + ", and no socket of user " + (sudo ? "1000" : "0") +
                       " (the user zarn runs for) has yet"),
            std::string::npos)
      << *line;

  // The user's game still connects through the join.
  client->setTarget(pong.host, pong.port);
  client->openConnectionRequest1();
  ASSERT_TRUE(
      client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdOpenConnectionReply1); }, 20s));
  client->openConnectionRequest2();
  ASSERT_TRUE(
      client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdOpenConnectionReply2); }, 20s));
  client->connectionRequest();
  ASSERT_TRUE(client->waitFor([](const auto& seen) { return hasDataFrame(seen); }, 20s))
      << "the world's acceptance did not come back";
  // The thief's line came once, however much it sent.
  thief.sendTo(fakes::buildOpenConnectionRequest1(), pong.host, pong.port);
  (void)joiner.zarn->waitForConsole("(a line that never comes)", 2s);
  const std::string console = joiner.zarn->console();
  std::size_t lines = 0;
  for (auto at = console.find(told); at != std::string::npos; at = console.find(told, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << console;

  client.reset();
  joiner.bridge.reset();
  host.bridge.reset();
  joiner.zarn->stop();
  host.zarn->stop();
}

INSTANTIATE_TEST_SUITE_P(E2E, StolenJoin,
                         ::testing::Values(Joiner{Path::peerToPeer, false}, Joiner{Path::directJoin, false},
                                           Joiner{Path::peerToPeer, true}, Joiner{Path::directJoin, true}),
                         joinerName);

}  // namespace
}  // namespace zarn::e2e
