// Login admission with the real executable on loopback: a WiFi client whose name the owner
// already has plays under a name of its own and is welcomed; a banned client is told so and sent
// away; a login the game refuses as outdated is tried again without a new session.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "hosted_world.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using fakes::FakeGame;
using namespace std::chrono_literals;

constexpr std::uint8_t kWrapper = 0x8E;
constexpr std::uint8_t kLogin = 0x8F;
constexpr std::uint8_t kDisconnect = 0x91;
constexpr std::uint8_t kText = 0x93;
constexpr std::uint8_t kBatch = 0x92;

Bytes loginPacket(std::string_view name) {
  util::ByteWriter w;
  w.u8(kWrapper).u8(kLogin).u16be(static_cast<std::uint16_t>(name.size())).text(name).u32be(45).u32be(45);
  return w.take();
}

// The game packets in the data frames a peer received, with the time each arrived.
struct Received {
  Bytes packet;
  fakes::SteadyClock::time_point at;
};
std::vector<Received> packetsIn(const std::vector<fakes::SeenDatagram>& seen) {
  std::vector<Received> out;
  for (const auto& d : seen) {
    if (d.data.empty() || (d.data[0] & 0xF0) != 0x80) continue;
    if (auto inner = fakes::parseFrame(d.data))
      for (auto& p : *inner) out.push_back({std::move(p.payload), d.at});
  }
  return out;
}
// The text of every chat line among them (wrapper, TEXT, type, no source, length, bullet, space).
std::vector<std::string> chatLines(const std::vector<Received>& packets) {
  std::vector<std::string> lines;
  for (const auto& r : packets)
    if (r.packet.size() >= 11 && r.packet[0] == kWrapper && r.packet[1] == kText)
      lines.push_back(util::asString(util::ByteView(r.packet).subspan(11)));
  return lines;
}

// zarn hosting the fake game's world over WiFi on `wifiHost`, the page in the background.
class Hosted : public HostedWorld {
 public:
  Hosted(FakeGame::Options options, std::string wifiHost, std::map<std::string, std::string> dataFiles = {})
      : HostedWorld(std::move(options), std::move(wifiHost)), dataFiles_(std::move(dataFiles)) {}

  void start() {
    ASSERT_TRUE(launch(nlohmann::json::object(), dataFiles_));
    ASSERT_TRUE(startPageInBackground(*bridge));
    ASSERT_TRUE(waitForLogin()) << "the fake player did not log in";
  }

  // A WiFi client that has connected: its socket's port at the game.
  std::optional<std::uint16_t> connect(FakeClient& client) {
    const std::size_t before = game.pingingPorts().size();
    client.ping();
    if (!game.waitFor([&](const auto&) { return game.pingingPorts().size() > before; }, 5s))
      return std::nullopt;
    const std::uint16_t port = game.pingingPorts().back();
    client.openConnectionRequest1();
    client.openConnectionRequest2();
    client.connectionRequest();
    if (!client.waitFor([](const auto& s) { return !packetsIn(s).empty(); }, 5s)) return std::nullopt;
    return port;
  }

 private:
  std::map<std::string, std::string> dataFiles_;
};

TEST(AdmissionE2E, ASecondAlexPlaysAsAlex2AndIsWelcomed) {
  Hosted world(FakeGame::Options{.ownerName = "Alex"}, "127.0.0.7");
  ASSERT_NO_FATAL_FAILURE(world.start());
  // The first start wrote the groups and an empty ban list.
  const auto file = [&](const char* name) {
    std::ifstream in(world.zarn->dir() / "data" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(file("banlist"), "{}");
  EXPECT_NE(file("permissions")
                .find(R"("Full":" K  L  I  C  G  LO  IN  INO  KICK  BAN  UNBAN  MSG  CHAT  GM  V  VL ")"),
            std::string::npos);
  // The groups' page commands answer through the bridge.
  ASSERT_TRUE(
      world.bridge->send({{"id", 2}, {"action", "getPermissionGroups"}, {"args", nlohmann::json::array()}}));
  const auto groups = world.bridge->receiveUntilAnswer(2);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->back().value("message", ""), "NonDestructive,Full");

  FakeClient client("127.0.0.3", world.wifiHost, world.wifiPort);
  const auto port = world.connect(client);
  ASSERT_TRUE(port);
  client.sendPacket(loginPacket("alex"));
  client.sendPacket(Bytes{kBatch, 0, 0, 0, 0});  // the login batch starts the game

  // The game sees the login under the new name, everything behind the name as it was sent.
  const Bytes renamed = loginPacket("alex2");
  ASSERT_TRUE(world.game.waitFor(
      [&](const auto&) {
        const auto packets = world.game.packetsFrom(*port);
        return std::find(packets.begin(), packets.end(), renamed) != packets.end();
      },
      5s));
  // After its spawn the client reads the welcome lines, its group and its number.
  const std::vector<std::string> expected = {"[Zarn v2.30.0] Type .h for a command list.",
                                             "[SetPerm] Set Default permissions for alex2.",
                                             "[List] alex2 has id 1."};
  ASSERT_TRUE(client.waitFor([&](const auto& s) { return chatLines(packetsIn(s)).size() >= 5; }, 5s));
  const auto lines = chatLines(packetsIn(client.seen()));
  for (const auto& line : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  EXPECT_LT(std::find(lines.begin(), lines.end(), expected[0]),
            std::find(lines.begin(), lines.end(), expected[2]));
}

TEST(AdmissionE2E, ABannedClientIsToldAndThenDisconnected) {
  // The fake client's GUID is 0000C11E47C11E47.
  Hosted world(FakeGame::Options{}, "127.0.0.8", {{"banlist", R"({"0000C11E47C11E47":"mallory"})"}});
  ASSERT_NO_FATAL_FAILURE(world.start());

  FakeClient client("127.0.0.3", world.wifiHost, world.wifiPort);
  const auto port = world.connect(client);
  ASSERT_TRUE(port);
  client.sendPacket(loginPacket("Eve"));

  const auto disconnected = [](const std::vector<Received>& packets) {
    return std::find_if(packets.begin(), packets.end(),
                        [](const Received& r) { return r.packet == Bytes{0x15}; });
  };
  ASSERT_TRUE(client.waitFor(
      [&](const auto& s) {
        const auto packets = packetsIn(s);
        return disconnected(packets) != packets.end();
      },
      5s));
  const auto packets = packetsIn(client.seen());
  const std::string text = "Sorry, you are banned from this server";
  util::ByteWriter w;
  w.u8(kWrapper).u8(kDisconnect).u16be(static_cast<std::uint16_t>(text.size())).text(text);
  const Bytes disconnect = w.take();
  const auto told =
      std::find_if(packets.begin(), packets.end(), [&](const Received& r) { return r.packet == disconnect; });
  ASSERT_NE(told, packets.end());
  const auto gone = disconnected(packets);
  EXPECT_LT(told, gone);
  const double gap = std::chrono::duration<double>(gone->at - told->at).count();
  EXPECT_GE(gap, 0.8);
  EXPECT_LE(gap, 2.0);

  // The login never reached the game; the game was told the client left.
  ASSERT_TRUE(world.game.waitFor(
      [&](const auto&) {
        const auto from = world.game.packetsFrom(*port);
        return std::find(from.begin(), from.end(), Bytes{0x15}) != from.end();
      },
      3s));
  const auto from = world.game.packetsFrom(*port);
  EXPECT_EQ(std::find(from.begin(), from.end(), loginPacket("Eve")), from.end());
}

TEST(AdmissionE2E, AnOutdatedRefusalSendsTheStepAgainInTheSameSession) {
  // The game answers the fake player's first login with "client outdated": the fake player sends
  // the step before again and logs in within the same session (one fake player socket).
  Hosted world(FakeGame::Options{.refuseFirstLogin = 1}, "127.0.0.9");
  ASSERT_NO_FATAL_FAILURE(world.start());
  EXPECT_EQ(world.game.startedPorts().size(), 1u);
  EXPECT_EQ(world.game.pingingPorts().size(), 1u);
}

}  // namespace
}  // namespace zarn::e2e
