// A friend's game on the network finds the hosted world the way the game looks for local worlds:
// an unconnected ping broadcast to the players' port. zarn runs in one network namespace of the
// test's own with the game's world on that namespace's loopback (127.0.0.1:19132, as a game holds
// it), the friend's game in the other; both broadcast forms (the subnet's and 255.255.255.255) must
// reach the game through zarn and bring its pong back from the address the friend then joins.
#include <gtest/gtest.h>

#include <memory>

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

bool acceptedInAFrame(const std::vector<SeenDatagram>& seen) {
  for (const auto& d : seen) {
    if (d.data.empty() || d.data[0] < 0x80 || d.data[0] > 0x8F) continue;
    if (const auto inner = fakes::parseFrame(d.data))
      for (const auto& p : *inner)
        if (!p.payload.empty() && p.payload[0] == relay::kIdConnectionRequestAccepted) return true;
  }
  return false;
}

TEST(DiscoveryE2E, ABroadcastPingOnTheNetworkGetsTheGamesPongThroughZarnAndTheFriendJoins) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");

  std::unique_ptr<FakeGame> game;
  std::unique_ptr<ZarnProcess> zarn;
  std::unique_ptr<BridgeClient> bridge;
  NetnsLab::runIn(lab.a(), [&] {
    game = std::make_unique<FakeGame>(FakeGame::Options{"127.0.0.1", kWorldPort});
    zarn = std::make_unique<ZarnProcess>(
        hostingSettings(kWorldPort, lab.a().address, kWorldPort),
        ZarnProcess::Launch{.captureConsole = true,
                            .extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + lab.a().busAddress}});
    if (zarn->started()) bridge = BridgeClient::connect(zarn->port(), zarn->token(), zarn->origin());
  });
  ASSERT_TRUE(game);
  ASSERT_TRUE(bridge) << "zarn did not start";
  ASSERT_TRUE(answerBackwardInit(*bridge));
  ASSERT_TRUE(game->waitFor([&](const auto&) { return !game->startedPorts().empty(); }, 20s))
      << "the fake player did not log in\n"
      << zarn->console();
  // The console gives a friend the way in.
  EXPECT_TRUE(zarn->waitForConsole("Their game lists the world among its local worlds")) << zarn->console();

  const std::string subnetBroadcast = "10.213.0.255";
  ASSERT_TRUE(lab.b().address.starts_with("10.213.0.")) << lab.b().address;
  for (const std::string& broadcast : {subnetBroadcast, std::string("255.255.255.255")}) {
    SCOPED_TRACE(broadcast);
    std::unique_ptr<FakeClient> friendsGame;
    NetnsLab::runIn(
        lab.b(), [&] { friendsGame = std::make_unique<FakeClient>(lab.b().address, broadcast, kWorldPort); });
    ASSERT_TRUE(friendsGame);
    friendsGame->ping();
    ASSERT_TRUE(friendsGame->waitFor(
        [](const auto& seen) { return firstWithId(seen, relay::kIdUnconnectedPong).has_value(); }, 20s))
        << zarn->console();
    const SeenDatagram pong = *firstWithId(friendsGame->seen(), relay::kIdUnconnectedPong);
    // From zarn's address on the network, not from the game, which only listens on loopback.
    EXPECT_EQ(pong.host, lab.a().address);
    EXPECT_EQ(pong.port, kWorldPort);
    EXPECT_NE(std::string(pong.data.begin(), pong.data.end()).find("MCPE;Fake world"), std::string::npos);

    // The friend joins at the address the pong came from.
    friendsGame->setTarget(pong.host, pong.port);
    friendsGame->openConnectionRequest1();
    ASSERT_TRUE(friendsGame->waitFor(
        [](const auto& seen) { return firstWithId(seen, relay::kIdOpenConnectionReply1).has_value(); }, 20s));
    friendsGame->openConnectionRequest2();
    ASSERT_TRUE(friendsGame->waitFor(
        [](const auto& seen) { return firstWithId(seen, relay::kIdOpenConnectionReply2).has_value(); }, 20s));
    friendsGame->connectionRequest();
    EXPECT_TRUE(friendsGame->waitFor(acceptedInAFrame, 20s)) << "the game did not accept the connection";
  }
  // Everything reached the game from zarn on its own loopback.
  for (const auto& d : game->seen()) EXPECT_EQ(d.host, "127.0.0.1");

  bridge.reset();
  zarn->stop();
}

}  // namespace
}  // namespace zarn::e2e
