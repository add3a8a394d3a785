// Chat commands and position locks with the real executable on loopback: a WiFi client logs into
// the fake game's world through zarn and types ".h", or walks while the owner's world is locked;
// the owner kicks and bans a WiFi client.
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
  explicit World(std::string wifiHost, FakeGame::Options options = {})
      : HostedWorld(std::move(options), std::move(wifiHost)) {}

  void start() {
    ASSERT_TRUE(launch({{"storedDataKey", kKey}}));
    ASSERT_TRUE(answerBackwardInit(*bridge));
    ASSERT_TRUE(saveWifiOn(*bridge, true, 2));
    ASSERT_TRUE(sendToBackground(*bridge));
    ASSERT_TRUE(waitForLogin()) << "the fake player did not log in";
    fakePlayerPort = game.startedPorts().front();
  }

  // The owner types `line`: the game hands it to the fake player.
  void ownerSays(std::string_view line) {
    fakes::InnerPacket inner;
    inner.payload = chatPacket(kOwner, line);
    game.sendToClient(fakePlayerPort, {fakes::buildFrame(ownerFrames_++, inner)});
  }

  // Alex says `text`; true once the game has it from him. What he sent before has arrived then.
  bool lineReachesTheGame(FakeClient& client, std::uint16_t relayPort, std::string_view text) {
    return HostedWorld::lineReachesTheGame(client, "Alex", relayPort, text);
  }

  static constexpr std::string_view kOwner = "Bob";
  std::uint16_t fakePlayerPort = 0;

 private:
  std::uint32_t ownerFrames_ = 0x200;
};

FakeGame::Options ownedWorld() {
  FakeGame::Options options;
  options.ownerName = std::string(World::kOwner);
  return options;
}

// The messages of the DISCONNECT packets among `packets`.
std::vector<std::string> disconnectMessages(const std::vector<Bytes>& packets) {
  std::vector<std::string> out;
  for (const Bytes& p : packets) {
    util::ByteReader r(p);
    if (r.u8() != ids().DISCONNECT_PACKET) continue;
    const std::string text = util::asString(r.bytes(r.u16be()));
    if (r.ok()) out.push_back(text);
  }
  return out;
}

// Where in `packets` the first DISCONNECT and the first bare 0x15 stand (packets.size() when absent).
std::pair<std::size_t, std::size_t> disconnectAndNotification(const std::vector<Bytes>& packets) {
  std::size_t disconnect = packets.size(), notification = packets.size();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (disconnect == packets.size() && !packets[i].empty() && packets[i][0] == ids().DISCONNECT_PACKET)
      disconnect = i;
    if (notification == packets.size() && packets[i] == Bytes{0x15}) notification = i;
  }
  return {disconnect, notification};
}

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

TEST(CommandsE2E, OwnersKickSendsTheReasonThenEndsTheConnectionOnBothSides) {
  World world("127.0.0.11", ownedWorld());
  ASSERT_NO_FATAL_FAILURE(world.start());
  FakeClient client("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = world.join(client, "Alex");
  ASSERT_NE(relayPort, 0);

  world.ownerSays(".kick alex you  griefed");
  const std::string message = "You were kicked by Bob, Reason: you griefed";
  EXPECT_TRUE(client.waitFor(
      [](const auto& seen) {
        const auto packets = gamePackets(seen);
        return disconnectAndNotification(packets).second < packets.size();
      },
      5s));
  const auto packets = gamePackets(client.seen());
  EXPECT_EQ(disconnectMessages(packets), std::vector<std::string>{message});
  const auto [disconnect, notification] = disconnectAndNotification(packets);
  EXPECT_LT(disconnect, notification) << "the message comes first, the notification after it";
  // The game hears the notification as from Alex, and the owner hears the answer.
  EXPECT_TRUE(world.game.waitFor(
      [&](const auto&) {
        const auto got = world.game.packetsFrom(relayPort);
        return std::any_of(got.begin(), got.end(), [](const Bytes& p) { return p == Bytes{0x15}; });
      },
      5s));
  EXPECT_TRUE(world.game.waitFor(
      [&](const auto&) {
        std::vector<Bytes> unwrapped;
        for (const Bytes& p : world.game.packetsFrom(world.fakePlayerPort))
          if (!p.empty() && p[0] == ids().PACKET_ENCAP_PACKET) unwrapped.emplace_back(p.begin() + 1, p.end());
        const auto lines = noticeLines(unwrapped);
        return std::find(lines.begin(), lines.end(), "[Kick] Alex was kicked!") != lines.end();
      },
      5s));
}

TEST(CommandsE2E, OwnersBanKeepsTheClientOutOnItsNextLogin) {
  World world("127.0.0.12", ownedWorld());
  ASSERT_NO_FATAL_FAILURE(world.start());
  {
    FakeClient client("127.0.0.3", world.wifiHost, world.wifiPort);
    ASSERT_NE(world.join(client, "Alex"), 0);
    world.ownerSays(".ban Alex");
    EXPECT_TRUE(client.waitFor(
        [](const auto& seen) {
          return disconnectMessages(gamePackets(seen)) ==
                 std::vector<std::string>{"You were banned by Bob, Reason: none"};
        },
        5s));
  }
  // The same device (its RakNet GUID) from a new port: refused at its login, never started.
  FakeClient again("127.0.0.3", world.wifiHost, world.wifiPort);
  world.sendLogin(again, "Alex");
  EXPECT_TRUE(again.waitFor(
      [](const auto& seen) {
        return disconnectMessages(gamePackets(seen)) ==
               std::vector<std::string>{"Sorry, you are banned from this server"};
      },
      5s))
      << ::testing::PrintToString(noticeLines(gamePackets(again.seen())));
  const auto packets = gamePackets(again.seen());
  EXPECT_TRUE(std::none_of(packets.begin(), packets.end(),
                           [](const Bytes& p) { return !p.empty() && p[0] == ids().START_GAME_PACKET; }));
  EXPECT_EQ(world.game.startedPorts().size(), 2u) << "the fake player and Alex's first visit only";
  std::ifstream file(world.zarn->dir() / "data" / "banlist");
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, R"({"0000C11E47C11E47":"alex"})");
}

}  // namespace
}  // namespace zarn::e2e
