// Datagrams a stranger forges from a player's address and port, through the real executable on
// loopback: a raw socket of the test's writes them whole, IP header included (the way a neighbour
// who heard the player's discovery pings forges them). The player's client answers connected
// pings as RakNet does, and closes once its own leave is acknowledged.
//
//   - forged leaves, one numbered 64 and a sweep of the whole 24-bit number space, neither remove
//     him nor reach the game, and are counted;
//   - his own leave removes him, and the game hears of it, within 2 s: on a clean link, over a
//     link that loses 30 % each way, after a 5 s outage, after a stranger on his path pushed his
//     numbers ahead;
//   - a forged request 2, or request 1 and 2, from his address and port: the game answers "already
//     connected" and keeps him, and so does zarn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "hosted_world.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Bytes kLeave{0x15};

// A raw socket that sends UDP datagrams from any address and port; ok() false when it cannot be
// had (no CAP_NET_RAW).
class Forger {
 public:
  Forger() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)), error_(errno) {}
  ~Forger() {
    if (fd_ >= 0) ::close(fd_);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;
  bool ok() const { return fd_ >= 0; }
  const char* error() const { return std::strerror(error_); }

  // `payload` as one datagram from fromHost:fromPort to toHost:toPort.
  bool send(const std::string& fromHost, std::uint16_t fromPort, const std::string& toHost,
            std::uint16_t toPort, const Bytes& payload) const {
    in_addr from{}, to{};
    ::inet_pton(AF_INET, fromHost.c_str(), &from);
    ::inet_pton(AF_INET, toHost.c_str(), &to);
    util::ByteWriter w;
    // IPv4: version 4, header of 5 words; the kernel fills in the total length, the identification
    // and the header checksum of a raw packet.
    w.u8(0x45).u8(0).u16be(0).u16be(0).u16be(0).u8(64).u8(IPPROTO_UDP).u16be(0);
    w.u32be(ntohl(from.s_addr)).u32be(ntohl(to.s_addr));
    // UDP, without a checksum (0: none, which IPv4 allows).
    w.u16be(fromPort).u16be(toPort).u16be(static_cast<std::uint16_t>(8 + payload.size())).u16be(0);
    w.bytes(payload);
    const Bytes packet = w.take();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = to;
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                    sizeof target) == static_cast<ssize_t>(packet.size());
  }

 private:
  int fd_;
  int error_;
};

// The status page's answer.
nlohmann::json status(BridgeClient& bridge, int id) {
  if (!bridge.send({{"id", id}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}})) return {};
  const auto answers = bridge.receiveUntilAnswer(id);
  if (!answers) return {};
  return nlohmann::json::parse(answers->back()["message"].get<std::string>(), nullptr, false);
}
bool inTheWorld(const nlohmann::json& s, const std::string& name) {
  if (!s.contains("players") || !s["players"].is_array()) return false;
  return std::any_of(s["players"].begin(), s["players"].end(),
                     [&](const nlohmann::json& p) { return p.value("name", "") == name; });
}
std::uint64_t dropped(const nlohmann::json& s, const char* reason) {
  return s.contains("drops") ? s["drops"].value(reason, std::uint64_t{0}) : 0;
}
// How many of the game packets that came from `port` are a leave.
std::size_t leavesAtTheGame(const fakes::FakeGame& game, std::uint16_t port) {
  const auto got = game.packetsFrom(port);
  return static_cast<std::size_t>(std::count(got.begin(), got.end(), kLeave));
}

// zarn hosting `world`, with Ann (from 127.0.0.3) in it: the game's port for her, 0 when she did
// not get in.
std::uint16_t annInTheWorld(HostedWorld& world, FakeClient& ann) {
  if (!world.launch() || !startPageInBackground(*world.bridge) || !world.waitForLogin()) return 0;
  const std::uint16_t relayPort = world.join(ann, "Ann");
  if (relayPort == 0 || !inTheWorld(status(*world.bridge, 10), "Ann")) return 0;
  return relayPort;
}

TEST(ForgedLeaveE2E, ForgedLeavesAndASweepOfEveryNumberLeaveHimInTheWorld) {
  const Forger forger;
  if (!forger.ok()) GTEST_SKIP() << "raw sockets are not allowed here: " << forger.error();
  HostedWorld world;
  world.captureConsole = true;
  FakeClient ann("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = annInTheWorld(world, ann);
  ASSERT_NE(relayPort, 0);

  // One leave numbered 64 (a datagram number her connection reaches within seconds), then one in
  // every 129th number of the 24 bits, paced so that the kernel keeps nearly all of them.
  std::uint64_t forged = 0;
  const auto forge = [&](std::uint32_t number) {
    ASSERT_TRUE(forger.send(ann.address(), ann.port(), world.wifiHost, world.wifiPort,
                            fakes::buildFrame(number, fakes::InnerPacket{.payload = kLeave})));
    ++forged;
  };
  forge(64);
  ASSERT_TRUE(world.lineReachesTheGame(ann, "Ann", relayPort, "after the first"));
  for (std::uint32_t n = 0; n < (1u << 24); n += 129) {
    forge(n);
    if (forged % 100 == 0) std::this_thread::sleep_for(4ms);
  }
  // What she says next reaches the game after them.
  ASSERT_TRUE(world.lineReachesTheGame(ann, "Ann", relayPort, "still here"));
  std::this_thread::sleep_for(2s);  // the last check runs out
  ASSERT_TRUE(world.lineReachesTheGame(ann, "Ann", relayPort, "and still"));

  EXPECT_EQ(leavesAtTheGame(world.game, relayPort), 0u) << "the game was told she left";
  const auto toHer = gamePackets(ann.seen());
  EXPECT_EQ(std::count(toHer.begin(), toHer.end(), kLeave), 0) << "she was sent away";
  EXPECT_FALSE(ann.closed());
  EXPECT_GT(ann.pongsSent(), 0u) << "her client was never asked";
  const nlohmann::json after = status(*world.bridge, 11);
  EXPECT_TRUE(inTheWorld(after, "Ann")) << after.dump();
  // Every leave that reached zarn is counted (the kernel may drop a few of a flood like this).
  EXPECT_LE(dropped(after, "leaveHeld"), forged) << after.dump();
  EXPECT_GE(dropped(after, "leaveHeld"), forged * 9 / 10) << after.dump();
  EXPECT_GT(dropped(after, "leaveCheckAnswer"), 0u);
  // The pongs that reached the game answer the game's own pings (in frames it numbered), never
  // ours (in frames numbered 0).
  std::set<Bytes> gamesPings;
  for (const auto& d : ann.seen()) {
    const auto frame = fakes::parseFrame(d.data);
    if (!frame || d.data[1] + d.data[2] + d.data[3] == 0) continue;
    for (const auto& p : *frame)
      if (p.payload.size() == 9 && p.payload[0] == 0x00)
        gamesPings.emplace(p.payload.begin() + 1, p.payload.end());
  }
  for (const Bytes& p : world.game.packetsFrom(relayPort)) {
    if (p.size() != 17 || p[0] != 0x03) continue;
    EXPECT_TRUE(gamesPings.contains(Bytes(p.begin() + 1, p.begin() + 9)))
        << "our ping's answer reached the game";
  }
  EXPECT_TRUE(world.zarn->waitForConsole("a leave sent from the address of Ann (127.0.0.3:", 2s));
}

enum class Before { nothing, lossyLink, outage, onPathPush };
struct OwnLeave {
  const char* name;
  Before before;
};
void PrintTo(const OwnLeave& c, std::ostream* os) {
  *os << c.name;
}

class OwnLeaveE2E : public ::testing::TestWithParam<OwnLeave> {};

TEST_P(OwnLeaveE2E, HisOwnLeaveRemovesHimWithinTwoSeconds) {
  const OwnLeave& c = GetParam();
  const Forger forger;
  if (c.before == Before::onPathPush && !forger.ok())
    GTEST_SKIP() << "raw sockets are not allowed here: " << forger.error();
  HostedWorld world;
  FakeClient ann("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = annInTheWorld(world, ann);
  ASSERT_NE(relayPort, 0);
  ASSERT_TRUE(world.lineReachesTheGame(ann, "Ann", relayPort, "hello"));

  switch (c.before) {
    case Before::nothing:
      break;
    case Before::lossyLink:
      ann.setLinkLoss(300);
      break;
    case Before::outage:
      ann.setLinkLoss(1000);
      std::this_thread::sleep_for(5s);
      ann.setLinkLoss(0);
      break;
    case Before::onPathPush: {
      // A stranger who sees her datagrams numbers his own far ahead of hers, each within 64 of
      // the one before.
      const Bytes sent = ann.sent().back().data;
      const std::uint32_t hers = sent[1] | (sent[2] << 8) | (sent[3] << 16);
      for (std::uint32_t ahead : {64u, 128u, 192u})
        ASSERT_TRUE(
            forger.send(ann.address(), ann.port(), world.wifiHost, world.wifiPort,
                        fakes::buildFrame(hers + ahead, fakes::InnerPacket{.payload = Bytes{0x13, 0x01}})));
      break;
    }
  }
  const auto start = Clock::now();
  ann.sendPacket(kLeave);
  ASSERT_TRUE(world.game.waitFor([&](const auto&) { return leavesAtTheGame(world.game, relayPort) > 0; }, 4s))
      << "the game never heard that she left";
  const auto took = Clock::now() - start;
  EXPECT_LE(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(leavesAtTheGame(world.game, relayPort), 1u);
  EXPECT_FALSE(inTheWorld(status(*world.bridge, 20), "Ann"));
}

const OwnLeave kOwnLeaves[] = {
    {"a_clean_link", Before::nothing},
    {"b_losing_30_percent_each_way", Before::lossyLink},
    {"c_after_a_5s_outage", Before::outage},
    {"d_after_a_stranger_pushed_her_numbers", Before::onPathPush},
};
INSTANTIATE_TEST_SUITE_P(E2E, OwnLeaveE2E, ::testing::ValuesIn(kOwnLeaves),
                         [](const auto& info) { return std::string(info.param.name); });

class ForgedRequestE2E : public ::testing::TestWithParam<bool> {};

TEST_P(ForgedRequestE2E, ARequestForgedFromAPlayersAddressAndPortChangesNothing) {
  const bool withRequest1 = GetParam();
  const Forger forger;
  if (!forger.ok()) GTEST_SKIP() << "raw sockets are not allowed here: " << forger.error();
  // A game that keeps its connections as RakNet does (and counts what closes them).
  HostedWorld world(fakes::FakeGame::Options{.maxConnections = 8});
  FakeClient ann("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = annInTheWorld(world, ann);
  ASSERT_NE(relayPort, 0);
  std::this_thread::sleep_for(2s);
  const auto forge = [&](const Bytes& datagram) {
    ASSERT_TRUE(forger.send(ann.address(), ann.port(), world.wifiHost, world.wifiPort, datagram));
  };
  if (withRequest1) forge(fakes::buildOpenConnectionRequest1());
  forge(fakes::buildOpenConnectionRequest2(world.wifiPort, 0xBAD0BAD0ULL));
  // The game answers at her address: "already connected".
  ASSERT_TRUE(ann.waitFor([](const auto& seen) { return fakes::hasId(seen, 0x12); }, 2s));
  // She plays on past every deadline a refused handshake would have had.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(world.lineReachesTheGame(ann, "Ann", relayPort, "line " + std::to_string(i)));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(inTheWorld(status(*world.bridge, 30), "Ann"));
  EXPECT_EQ(world.game.closedByPeer(), 0u) << "her connection was closed at the game";
  EXPECT_EQ(leavesAtTheGame(world.game, relayPort), 0u);
  EXPECT_EQ(world.game.connections(), 2u);  // the fake player's and hers
  const auto toHer = gamePackets(ann.seen());
  EXPECT_EQ(std::count(toHer.begin(), toHer.end(), kLeave), 0) << "she was sent away";
}

INSTANTIATE_TEST_SUITE_P(E2E, ForgedRequestE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Requests1And2" : "Request2"; });

}  // namespace
}  // namespace zarn::e2e
