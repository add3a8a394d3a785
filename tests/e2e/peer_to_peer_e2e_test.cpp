// Peer-to-peer hosting and joining with the real avahi-daemon, in two network namespaces of the
// test's own joined by a veth link: the host advertises its world, the joiner finds and resolves it
// over multicast DNS on the link, and the joiner's game client reaches the host's world through the
// pair, its pongs included. Nothing of it leaves the two namespaces.
#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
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

TEST(PeerToPeerE2E, AJoinerFindsTheAdvertisedWorldAndItsGameReachesItThroughThePair) {
  if (const auto reason = NetnsLab::unavailable()) GTEST_SKIP() << *reason;
  NetnsLab lab;
  if (lab.refused()) GTEST_SKIP() << lab.error();
  ASSERT_EQ(lab.error(), "");

  // The host: its game's world on 127.0.0.1 inside namespace a, and zarn hosting it over the
  // peer-to-peer path alone.
  std::unique_ptr<FakeGame> game;
  NetnsLab::runIn(lab.a(), [&] {
    game = std::make_unique<FakeGame>(FakeGame::Options{"127.0.0.1", kWorldPort});
  });
  ASSERT_TRUE(game);
  // Advertised on the namespace's link at the usual port, not pinned to loopback as elsewhere.
  nlohmann::json hostSettings = hostingSettings(kWorldPort, "127.0.0.2", 19133);
  hostSettings.erase("peerToPeerAddress");
  hostSettings.erase("peerToPeerPort");
  LabZarn host = launchIn(lab.a(), hostSettings);
  ASSERT_TRUE(host.bridge) << "the host did not start";
  ASSERT_TRUE(answerBackwardInit(*host.bridge));
  ASSERT_TRUE(saveHostingSwitches(*host.bridge, false, true, 2));
  ASSERT_TRUE(sendToBackground(*host.bridge));
  ASSERT_TRUE(game->waitFor([&](const auto&) { return !game->startedPorts().empty(); }, 20s))
      << "the host's fake player did not log in";

  // The joiner: its game's client socket exists before zarn starts, so the port watch's first pass
  // takes its port for the game's.
  std::unique_ptr<FakeClient> client;
  NetnsLab::runIn(lab.b(), [&] { client = std::make_unique<FakeClient>("127.0.0.1", "127.0.0.1", 9); });
  ASSERT_TRUE(client);
  nlohmann::json joinerSettings = {{"webServiceHost", "127.0.0.1:9"}, {"wifiAddress", "127.0.0.2"}};
  LabZarn joiner = launchIn(lab.b(), joinerSettings);
  ASSERT_TRUE(joiner.bridge) << "the joiner did not start";
  ASSERT_TRUE(answerBackwardInit(*joiner.bridge));

  // The world is found under "_zarnpe._udp.", resolved to the host's address and port 19130, and
  // pinged through the pair: the host's game answers, and the pong reaches the joiner's game.
  ASSERT_TRUE(client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdUnconnectedPong); }, 60s))
      << lab.logs();
  SeenDatagram pong;
  for (const auto& d : client->seen())
    if (!d.data.empty() && d.data[0] == relay::kIdUnconnectedPong) pong = d;
  EXPECT_EQ(pong.host, "127.0.0.1");  // from the pair's local socket
  EXPECT_NE(std::string(pong.data.begin(), pong.data.end()).find("MCPE;Fake world"), std::string::npos);

  // The game connects to the server it saw: the pair's local socket carries it to the host's world.
  client->setTarget(pong.host, pong.port);
  client->openConnectionRequest1();
  ASSERT_TRUE(
      client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdOpenConnectionReply1); }, 20s));
  client->openConnectionRequest2();
  ASSERT_TRUE(
      client->waitFor([](const auto& seen) { return hasId(seen, relay::kIdOpenConnectionReply2); }, 20s));
  // The host's game heard it from a socket of the host's own, not from the joiner.
  for (const auto& d : game->seen()) EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_TRUE(hasId(game->seen(), relay::kIdOpenConnectionRequest2));

  joiner.bridge.reset();
  host.bridge.reset();
  joiner.zarn->stop();
  host.zarn->stop();
}

}  // namespace
}  // namespace zarn::e2e
