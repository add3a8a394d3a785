// Chat commands and position locks with the real executable on loopback: a WiFi client logs into
// the fake game's world through zarn and types ".h", or walks while the owner's world is locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/protocol.h"
#include "config/stored_data.h"
#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "fakes/raknet_frames.h"
#include "hosted_world.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using fakes::FakeGame;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "e2ekeyfortheplayerfilesofthistest01234567";

const config::ProtocolPacketIds& ids() {
  return builtinIds();
}

// zarn hosting the fake game's world over WiFi, the page in the background.
class World : public HostedWorld {
 public:
  explicit World(std::string wifiHost) : HostedWorld({}, std::move(wifiHost)) {}

  void start() {
    ASSERT_TRUE(launch({{"storedDataKey", kKey}}));
    ASSERT_TRUE(answerBackwardInit(*bridge));
    ASSERT_TRUE(saveWifiOn(*bridge, true, 2));
    ASSERT_TRUE(sendToBackground(*bridge));
    ASSERT_TRUE(waitForLogin()) << "the fake player did not log in";
    fakePlayerPort = game.startedPorts().front();
  }

  // Alex says `text`; true once the game has it from him. What he sent before has arrived then.
  bool lineReachesTheGame(FakeClient& client, std::uint16_t relayPort, std::string_view text) {
    return HostedWorld::lineReachesTheGame(client, "Alex", relayPort, text);
  }

  std::uint16_t fakePlayerPort = 0;
};

TEST(CommandsE2E, ClientsHelpWordIsAnsweredAndNeverReachesTheGame) {
  World world("127.0.0.7");
  ASSERT_NO_FATAL_FAILURE(world.start());
  FakeClient client("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = world.join(client, "Alex");
  ASSERT_NE(relayPort, 0);

  client.sendPacket(chatPacket("Alex", ".h"));
  const std::vector<std::string> expected = {".h",
                                             "[Help] List of available commands:",
                                             "[Help] .sp Set player permissions.",
                                             "[Help] .k Kill a player.",
                                             "[Help] .l List players and roles.",
                                             "[Help] .i Show game/world information.",
                                             "[Help] For page 2 type: .h 2"};
  auto answered = [&](const std::vector<fakes::SeenDatagram>& seen) {
    const auto lines = noticeLines(gamePackets(seen));
    return std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end();
  };
  EXPECT_TRUE(client.waitFor(answered, 5s))
      << ::testing::PrintToString(noticeLines(gamePackets(client.seen())));

  // An ordinary line afterwards goes through, so the ".h" had its chance to arrive as well.
  ASSERT_TRUE(world.lineReachesTheGame(client, relayPort, "hello"));
  for (const Bytes& p : world.game.packetsFrom(relayPort))
    EXPECT_FALSE(util::containsBytes(p, util::asBytes(".h"))) << util::asString(p);
}

TEST(CommandsE2E, ClientsMoveUnderTheOwnersLockComesBackAsAMoveToHisOldPosition) {
  World world("127.0.0.8");
  ASSERT_NO_FATAL_FAILURE(world.start());
  // The owner's file of this world (seed 12345) locks everybody in place; the game's player
  // list tells zarn who the owner is, and that reads the file.
  const std::string file =
      nlohmann::json{{"permissions", "Default"}, {"gPositionLocked", "ON"}, {"playerLimit", 0}}.dump();
  std::ofstream(world.zarn->dir() / "data" / "_00003039", std::ios::binary) << config::odata(file, kKey);
  util::ByteWriter list;
  list.u8(ids().PACKET_ENCAP_PACKET).u8(ids().PLAYER_LIST_PACKET).u8(0).u32be(1);
  for (int i = 0; i < 16; ++i) list.u8(0x11);
  list.u64be(0xFFFFFFFF00000001ULL).u16be(3).text("Bob").u8(0).u16be(0);
  fakes::InnerPacket inner;
  inner.payload = list.take();
  world.game.sendToClient(world.fakePlayerPort, {fakes::buildFrame(0x100, inner)});

  FakeClient client("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = world.join(client, "Alex");
  ASSERT_NE(relayPort, 0);
  const std::uint64_t eid = FakeGame::kFirstEntityId + 1;

  util::ByteWriter move;
  move.u8(ids().PACKET_ENCAP_PACKET).u8(ids().MOVE_PLAYER_PACKET).u64be(eid);
  move.f32be(300.0f).f32be(70.0f).f32be(300.0f).f32be(45.0f).f32be(45.0f).f32be(10.0f).u8(0).u8(1);
  client.sendPacket(move.data());

  // Back to where the game started him: x, y, z cut to whole numbers (128.5, 64, -3.25).
  util::ByteWriter back;
  back.u8(ids().MOVE_PLAYER_PACKET).u64be(eid).f32be(128.0f).f32be(64.0f).f32be(0.0f);
  const Bytes expected = back.take();
  EXPECT_TRUE(client.waitFor(
      [&](const auto& seen) {
        const auto packets = gamePackets(seen);
        return std::any_of(packets.begin(), packets.end(), [&](const Bytes& p) {
          return p.size() == 35 && std::equal(expected.begin(), expected.end(), p.begin());
        });
      },
      5s));
  // The game never saw him move.
  ASSERT_TRUE(world.lineReachesTheGame(client, relayPort, "after"));
  for (const Bytes& p : world.game.packetsFrom(relayPort))
    EXPECT_FALSE(p.size() >= 2 && p[1] == ids().MOVE_PLAYER_PACKET);
}

}  // namespace
}  // namespace zarn::e2e
