// The main road with the real executable on loopback: a world in the (fake) game is noticed, the
// fake player logs in with the built-in script, and a WiFi client is relayed into the game and
// back on a socket of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "hosted_world.h"
#include "relay/raknet_datagrams.h"
#include "sharing_here.h"
#include "zarn_process.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using fakes::FakeGame;
using fakes::SeenDatagram;
using namespace std::chrono_literals;

double secondsBetween(fakes::SteadyClock::time_point a, fakes::SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

bool isFrom(const SeenDatagram& d, std::uint16_t port, std::uint8_t id) {
  return d.port == port && !d.data.empty() && d.data[0] == id;
}

// zarn hosting the fake game's world, its WiFi listener on `wifiHost`, the page in the background.
class MainRoad : public HostedWorld {
 public:
  explicit MainRoad(FakeGame::Options options, std::string wifiHost = "127.0.0.2")
      : HostedWorld(std::move(options), std::move(wifiHost)) {}

  void start() {
    ASSERT_TRUE(launch());
    ASSERT_TRUE(startPageInBackground(*bridge));
  }

  void setWifiOn(bool on, int id) { ASSERT_TRUE(saveWifiOn(*bridge, on, id)); }

  // Waits for the n-th distinct port to ping the game (a session's fake player, or a relayed
  // client's socket); its port.
  std::optional<std::uint16_t> waitForPinger(std::size_t n, std::chrono::milliseconds limit) {
    if (!game.waitFor([&](const auto&) { return game.pingingPorts().size() >= n; }, limit))
      return std::nullopt;
    return game.pingingPorts()[n - 1];
  }
};

TEST(MainRoadE2E, FakePlayerLogsInWithTheBuiltInScriptAndStays) {
  MainRoad road(FakeGame::Options{});
  ASSERT_NO_FATAL_FAILURE(road.start());
  ASSERT_TRUE(road.waitForLogin()) << "no START_GAME was earned";
  const std::uint16_t fakePlayer = road.game.startedPorts().front();

  // Steps 0-2 unconnected, then frames numbered from 1 in order (15 of them for steps 3 to 17).
  std::vector<std::uint32_t> numbers;
  std::vector<std::uint8_t> unconnected;
  for (const SeenDatagram& d : road.game.seen()) {
    if (d.port != fakePlayer || d.data.empty()) continue;
    if (d.data[0] == 0x84) numbers.push_back(*relay::dataFrameSequence(d.data));
    if (d.data[0] < 0x80) unconnected.push_back(d.data[0]);
  }
  EXPECT_EQ(unconnected, (std::vector<std::uint8_t>{0x01, 0x05, 0x07}));
  // (Frames the fake player sends after the login go on counting.)
  ASSERT_GE(numbers.size(), 15u);
  std::vector<std::uint32_t> expected(numbers.size());
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(numbers, expected);

  // The game's frames are acknowledged by the fake player, START_GAME's included.
  ASSERT_TRUE(road.game.waitFor(
      [&](const auto& seen) {
        return std::count_if(seen.begin(), seen.end(),
                             [&](const auto& d) { return isFrom(d, fakePlayer, 0xC0); }) >= 4;
      },
      5s));
  // Logged in and pinged by the game every second, the session stays: no second session.
  EXPECT_FALSE(road.game.waitFor([&](const auto&) { return road.game.pingingPorts().size() > 1; }, 12s));
}

TEST(MainRoadE2E, TenSecondsOfSilenceAfterTheLoginEndTheSession) {
  MainRoad road(FakeGame::Options{.mode = FakeGame::Mode::stopAfterLogin});
  ASSERT_NO_FATAL_FAILURE(road.start());
  ASSERT_TRUE(road.waitForLogin());
  const auto loggedInAt = fakes::SteadyClock::now();
  // Logged in, the time-out is 10 s (4 s during the login); then the next pass starts anew.
  const auto second = road.waitForPinger(2, 20s);
  ASSERT_TRUE(second);
  SeenDatagram ping;
  for (const auto& d : road.game.seen())
    if (isFrom(d, *second, 0x01)) ping = d;
  const double after = secondsBetween(loggedInAt, ping.at);
  EXPECT_GE(after, 9.0);
  EXPECT_LE(after, 13.0);
}

TEST(MainRoadE2E, RefusingPongAndSilenceRepeatStepZero) {
  MainRoad road(FakeGame::Options{.mode = FakeGame::Mode::refusingPong});
  ASSERT_NO_FATAL_FAILURE(road.start());
  const auto port = road.waitForPinger(1, 10s);
  ASSERT_TRUE(port);
  // Predicates get the record as an argument (seen() would take the lock they run under).
  auto pingTimes = [&](const std::vector<SeenDatagram>& seen) {
    std::vector<fakes::SteadyClock::time_point> times;
    for (const auto& d : seen)
      if (isFrom(d, *port, 0x01)) times.push_back(d.at);
    return times;
  };
  ASSERT_TRUE(road.game.waitFor([&](const auto& seen) { return pingTimes(seen).size() >= 3; }, 10s));
  auto t = pingTimes(road.game.seen());
  EXPECT_NEAR(secondsBetween(t[1], t[2]), 1.0, 0.5);

  road.game.setMode(FakeGame::Mode::silent);
  const std::size_t before = pingTimes(road.game.seen()).size();
  ASSERT_TRUE(road.game.waitFor([&](const auto& seen) { return pingTimes(seen).size() >= before + 3; }, 16s));
  t = pingTimes(road.game.seen());
  EXPECT_NEAR(secondsBetween(t[t.size() - 2], t.back()), 4.0, 0.8);
  EXPECT_EQ(road.game.pingingPorts().size(), 1u);  // all in one session
}

TEST(MainRoadE2E, SilenceAtTheConnectionRequestStartsANewSession) {
  MainRoad road(FakeGame::Options{.mode = FakeGame::Mode::silentAtConnectionRequest});
  ASSERT_NO_FATAL_FAILURE(road.start());
  const auto first = road.waitForPinger(1, 10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(road.game.waitFor(
      [&](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& d) { return isFrom(d, *first, 0x84); });
      },
      10s));
  fakes::SteadyClock::time_point requestAt;
  for (const auto& d : road.game.seen())
    if (isFrom(d, *first, 0x84)) requestAt = d.at;
  // 4 s without an answer at step 3: next protocol entry; the next port-watch pass starts over.
  const auto second = road.waitForPinger(2, 10s);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  fakes::SteadyClock::time_point restartAt;
  for (const auto& d : road.game.seen())
    if (isFrom(d, *second, 0x01)) {
      restartAt = d.at;
      break;
    }
  const double after = secondsBetween(requestAt, restartAt);
  EXPECT_GE(after, 3.8);
  EXPECT_LE(after, 6.5);
}

TEST(MainRoadE2E, GameClosingItsPortEndsTheSession) {
  // The game's port is closed and opened again: keep it where no port-0 bind can take it meanwhile.
  auto road = std::make_unique<MainRoad>(FakeGame::Options{.port = freeUdpPortBelowEphemeral("127.0.0.1")});
  ASSERT_NO_FATAL_FAILURE(road->start());
  ASSERT_TRUE(road->waitForLogin());
  const std::uint16_t port = road->game.port();
  road->game.refuse();
  // A new world on the same port later gets a new session: the old one has ended.
  std::this_thread::sleep_for(3s);
  FakeGame again(FakeGame::Options{.port = port});
  EXPECT_TRUE(again.waitFor([&](const auto&) { return !again.pingingPorts().empty(); }, 8s));
}

TEST(MainRoadE2E, WifiClientIsRelayedOnItsOwnSocketByteForByte) {
  MainRoad road(FakeGame::Options{}, "127.0.0.4");
  ASSERT_NO_FATAL_FAILURE(road.start());
  ASSERT_TRUE(road.waitForLogin());
  const std::uint16_t fakePlayer = road.game.startedPorts().front();

  FakeClient client("127.0.0.3", road.wifiHost, road.wifiPort);
  client.ping();
  const auto relayPort = road.waitForPinger(2, 5s);
  ASSERT_TRUE(relayPort);
  EXPECT_NE(*relayPort, fakePlayer);
  ASSERT_TRUE(client.waitFor([](const auto& s) { return !s.empty(); }, 5s));

  client.openConnectionRequest1();
  client.openConnectionRequest2();
  client.connectionRequest();
  ASSERT_TRUE(client.waitFor(
      [](const auto& s) {
        return std::any_of(s.begin(), s.end(), [](const auto& d) { return d.data[0] == 0x84; });
      },
      5s));

  // Client -> game: a plain frame and a split packet arrive as they were sent.
  Bytes small = {0x8E, 0xA0, 1, 2, 3};
  Bytes big(2600);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  big[0] = 0x8E;
  big[1] = 0xA1;
  std::vector<Bytes> frames = {client.sendPacket(small)};
  for (Bytes& f : client.sendSplit(big, 1000)) frames.push_back(std::move(f));
  ASSERT_TRUE(road.game.waitFor(
      [&](const auto&) {
        const auto packets = road.game.packetsFrom(*relayPort);
        return std::find(packets.begin(), packets.end(), big) != packets.end();
      },
      5s));
  std::vector<Bytes> arrived;
  for (const auto& d : road.game.seen())
    if (d.port == *relayPort && d.data[0] == 0x84) arrived.push_back(d.data);
  ASSERT_GE(arrived.size(), frames.size());
  EXPECT_TRUE(
      std::equal(frames.begin(), frames.end(), arrived.end() - static_cast<std::ptrdiff_t>(frames.size())));

  // Game -> client: split frames of the game come back unchanged.
  const auto gameFrames = fakes::buildSplitFrames(100, 50, 7, 3, big, 900);
  road.game.sendToClient(*relayPort, gameFrames);
  ASSERT_TRUE(client.waitFor(
      [&](const auto& seen) {
        return std::count_if(seen.begin(), seen.end(), [&](const auto& d) {
                 return std::find(gameFrames.begin(), gameFrames.end(), d.data) != gameFrames.end();
               }) == static_cast<std::ptrdiff_t>(gameFrames.size());
      },
      5s));
  // And everything the client got is exactly what the game sent to the relayed port.
  std::vector<Bytes> gameSent;
  for (const auto& d : road.game.sent())
    if (d.port == *relayPort) gameSent.push_back(d.data);
  std::vector<Bytes> clientGot;
  for (const auto& d : client.seen()) {
    EXPECT_EQ(d.host, road.wifiHost);
    EXPECT_EQ(d.port, road.wifiPort);
    clientGot.push_back(d.data);
  }
  EXPECT_EQ(clientGot, gameSent);
}

TEST(MainRoadE2E, PingOnlyClientIsRemovedAndAConnectingOneStays) {
  MainRoad road(FakeGame::Options{}, "127.0.0.5");
  ASSERT_NO_FATAL_FAILURE(road.start());
  ASSERT_TRUE(road.waitForLogin());
  FakeClient pinger("127.0.0.3", road.wifiHost, road.wifiPort);
  FakeClient connecting("127.0.0.3", road.wifiHost, road.wifiPort);
  pinger.ping();
  connecting.ping();
  connecting.openConnectionRequest1();
  connecting.openConnectionRequest2();  // the game takes its connection
  ASSERT_TRUE(road.waitForPinger(3, 5s));
  std::this_thread::sleep_for(11s);
  pinger.ping();
  connecting.ping();
  // The pinger's record went: its ping comes from a new socket. The connecting one's did not.
  ASSERT_TRUE(road.waitForPinger(4, 5s));
  EXPECT_FALSE(road.waitForPinger(5, 1500ms));
}

TEST(MainRoadE2E, WifiSwitchOffDropsAndOnRelaysAgain) {
  MainRoad road(FakeGame::Options{}, "127.0.0.6");
  ASSERT_NO_FATAL_FAILURE(road.start());
  ASSERT_TRUE(road.waitForLogin());
  ASSERT_NO_FATAL_FAILURE(road.setWifiOn(false, 2));
  FakeClient client("127.0.0.3", road.wifiHost, road.wifiPort);
  client.ping();
  EXPECT_FALSE(road.waitForPinger(2, 1500ms));
  ASSERT_NO_FATAL_FAILURE(road.setWifiOn(true, 3));
  client.ping();
  EXPECT_TRUE(road.waitForPinger(2, 5s));
  EXPECT_TRUE(client.waitFor([](const auto& s) { return !s.empty(); }, 5s));
}

// The road with the game's world on loopback only and as the real game binds it (every address,
// SO_BROADCAST only, no address reuse), opened before zarn starts and after it. The players' port
// is the world's port, as by default: a client at the players' address meets zarn, and the game
// hears him on loopback only, from his own socket of zarn's. The game here is the test's, not
// zarn's child: where this machine's ptrace_scope keeps zarn from sharing its socket on every
// address, the host is told that players reach the game directly, and they do.
TEST(MainRoadE2E, TheRoadHoldsWhereverTheGameListensAndWhicheverStartsFirst) {
  const auto sharing = sharingWithTheTestsGame();
  ASSERT_TRUE(sharing) << "cannot read " << platform::linux_impl::kPtraceScopeFile;
  struct Case {
    const char* name;
    std::string gameAddress;
    bool gameFirst;
    std::string wifiHost;
  };
  const Case cases[] = {
      {"loopback only, the game first", "127.0.0.1", true, "127.0.0.21"},
      {"loopback only, zarn first", "127.0.0.1", false, "127.0.0.22"},
      {"every address, the game first", FakeGame::kEveryAddress, true, "127.0.0.23"},
      {"every address, zarn first", FakeGame::kEveryAddress, false, "127.0.0.24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = freeUdpPortBelowEphemeral(FakeGame::kEveryAddress);
    std::optional<FakeGame> game;
    if (c.gameFirst) game.emplace(FakeGame::Options{.address = c.gameAddress, .port = port});
    ZarnProcess zarn(hostingSettings(port, c.wifiHost, port), ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(startPageInBackground(*bridge));
    if (!c.gameFirst) {
      // Passes of the port watch without a world; the game's bind then finds the port free.
      std::this_thread::sleep_for(2500ms);
      game.emplace(FakeGame::Options{.address = c.gameAddress, .port = port});
    }
    ASSERT_TRUE(game->waitFor([&](const auto&) { return !game->startedPorts().empty(); }, 20s))
        << "the fake player did not log in\n"
        << zarn.console();
    const std::string joinAt = c.wifiHost + ":" + std::to_string(port);
    if (c.gameAddress == FakeGame::kEveryAddress && *sharing != platform::SharingRefusal::none) {
      EXPECT_TRUE(zarn.waitForConsole("players on the network reach the game directly")) << zarn.console();
      FakeClient client("127.0.0.3", c.wifiHost, port);
      client.ping();
      EXPECT_TRUE(game->waitFor(
          [](const auto& seen) {
            return std::any_of(seen.begin(), seen.end(), [](const auto& d) { return d.host == "127.0.0.3"; });
          },
          5s))
          << "the client did not reach the game";
      EXPECT_EQ(zarn.console().find("session started: players on the network join at"), std::string::npos);
      game->refuse();
      EXPECT_TRUE(sessionEndsAsTheWorldCloses(zarn));
      continue;
    }
    ASSERT_TRUE(zarn.waitForConsole("session started: players on the network join at " + joinAt))
        << zarn.console();

    FakeClient client("127.0.0.3", c.wifiHost, port);
    client.ping();
    ASSERT_TRUE(game->waitFor([&](const auto&) { return game->pingingPorts().size() >= 2; }, 5s));
    const std::uint16_t relayPort = game->pingingPorts()[1];
    ASSERT_TRUE(client.waitFor([](const auto& s) { return !s.empty(); }, 5s));
    client.openConnectionRequest1();
    client.openConnectionRequest2();
    client.connectionRequest();
    const Bytes hello = {0x8E, 0xA0, 1, 2, 3};
    client.sendPacket(hello);
    EXPECT_TRUE(game->waitFor(
        [&](const auto&) {
          const auto packets = game->packetsFrom(relayPort);
          return std::find(packets.begin(), packets.end(), hello) != packets.end();
        },
        5s));
    for (const SeenDatagram& d : client.seen()) {
      EXPECT_EQ(d.host, c.wifiHost);
      EXPECT_EQ(d.port, port);
    }
    for (const SeenDatagram& d : game->seen()) EXPECT_EQ(d.host, "127.0.0.1");

    // Closing the world ends the session.
    game->refuse();
    EXPECT_TRUE(sessionEndsAsTheWorldCloses(zarn));
  }
}

}  // namespace
}  // namespace zarn::e2e
