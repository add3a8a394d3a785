// The give commands and the catalogue's page commands with the real executable on loopback: a
// WiFi client gives himself dirt in the fake game's world, and the pages look items up.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "hosted_world.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using fakes::FakeGame;
using namespace std::chrono_literals;

// The next script the pages are sent, skipping answers; nothing when none comes.
std::optional<std::string> nextScript(BridgeClient& bridge) {
  for (int i = 0; i < 20; ++i) {
    const auto message = bridge.receive(5s);
    if (!message) return std::nullopt;
    if (message->contains("js") && (*message)["js"].is_string()) return (*message)["js"].get<std::string>();
  }
  return std::nullopt;
}

TEST(GiveE2E, RemotePlayersGiveTurnsHimThenDropsAsHim) {
  HostedWorld world({}, "127.0.0.10");
  ASSERT_TRUE(world.launch());
  ASSERT_TRUE(answerBackwardInit(*world.bridge));
  // Players of the default group may give.
  ASSERT_TRUE(world.bridge->send({{"id", 3},
                                  {"action", "updatePermissionsGroup"},
                                  {"args", {"Default", " L  I  C  G  MSG  CHAT  V  VL "}}}));
  ASSERT_TRUE(world.bridge->receiveUntilAnswer(3));
  ASSERT_TRUE(saveWifiOn(*world.bridge, true, 4));
  ASSERT_TRUE(sendToBackground(*world.bridge));
  ASSERT_TRUE(world.waitForLogin()) << "the fake player did not log in";

  FakeClient client("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = world.join(client, "Alex");
  ASSERT_NE(relayPort, 0);
  const std::uint64_t eid = FakeGame::kFirstEntityId + 1;
  const config::ProtocolPacketIds& ids = builtinIds();

  client.sendPacket(chatPacket("Alex", ".g dirt 64"));

  // | wrapper | MOVE_PLAYER | eid | x y z yaw body-yaw | pitch -90.0 | 00 01 |
  const auto isLookingDown = [&](const Bytes& p) {
    util::ByteReader r(p);
    r.u8();
    const bool move = r.u8() == ids.MOVE_PLAYER_PACKET && r.u64be() == eid;
    r.skip(20);
    return move && r.f32be() == -90.0f && r.ok() && p.size() == 36;
  };
  // | wrapper | DROP_ITEM | 00 | 0003 dirt | 40 | 0000 | 0000 |
  const Bytes drop = {
      ids.PACKET_ENCAP_PACKET, ids.DROP_ITEM_PACKET, 0x00, 0x00, 0x03, 0x40, 0x00, 0x00, 0x00, 0x00};
  const auto given = [&] {
    const auto got = world.game.packetsFrom(relayPort);
    return std::find(got.begin(), got.end(), drop) != got.end();
  };
  ASSERT_TRUE(world.game.waitFor([&](const auto&) { return given(); }, 10s));

  // The move as him came first, and the chat line never reached the game.
  const auto got = world.game.packetsFrom(relayPort);
  const auto dropAt = std::find(got.begin(), got.end(), drop);
  EXPECT_NE(std::find_if(got.begin(), dropAt, isLookingDown), dropAt);
  for (const Bytes& p : got)
    EXPECT_FALSE(util::containsBytes(p, util::asBytes(".g dirt"))) << util::asString(p);

  // The greeting notices of the join may still be arriving around the line's echo, so only the
  // answer's own two lines must stand together, after the echo.
  const std::vector<std::string> answer = {"[Give] Given 64 Dirt to Alex (Enchantments: ", "[Give] None)"};
  EXPECT_TRUE(client.waitFor(
      [&](const auto& seen) {
        const auto lines = noticeLines(gamePackets(seen));
        const auto echo = std::find(lines.begin(), lines.end(), ".g dirt 64");
        return echo != lines.end() &&
               std::search(echo, lines.end(), answer.begin(), answer.end()) != lines.end();
      },
      5s))
      << ::testing::PrintToString(noticeLines(gamePackets(client.seen())));
}

TEST(GiveE2E, PagesLookItemsUpThroughTheBridge) {
  ZarnProcess zarn(nlohmann::json{{"webServiceHost", "127.0.0.1:9"}});
  ASSERT_TRUE(zarn.started()) << "first line: " << zarn.firstLine();
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);

  // Answered at once, then the page function is called.
  ASSERT_TRUE(bridge->send({{"id", 5}, {"action", "checkItemValid"}, {"args", {"Diamond Sword"}}}));
  const auto answered = bridge->receiveUntilAnswer(5);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->back(), (nlohmann::json{{"id", 5}, {"status", "OK"}, {"message", nullptr}}));
  EXPECT_EQ(nextScript(*bridge), "checkItemValid_cb( 'diamondsword', '276' )");

  // Never answered: only the page function is called.
  ASSERT_TRUE(bridge->send({{"id", 6}, {"action", "getItemData"}, {"args", {"35", "3"}}}));
  EXPECT_EQ(nextScript(*bridge), "updatePreventList( '35', '3', 'Wool:Light Blue', 'img/35_3.png' );");
  ASSERT_TRUE(bridge->send({{"id", 7}, {"action", "jslog"}, {"args", {"after"}}}));
  const auto rest = bridge->receiveUntilAnswer(7);
  ASSERT_TRUE(rest);
  for (const auto& m : *rest) EXPECT_FALSE(m.contains("id") && m["id"] == 6) << m.dump();
}

}  // namespace
}  // namespace zarn::e2e
