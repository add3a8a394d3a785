// A player's leave against a neighbour who forges it, through the real executable on loopback
// (inside the test's own network namespace): datagrams with a disconnection notification, sent
// from the player's address and port by a raw socket of the test's (the way a neighbour who heard
// the player's discovery pings forges them), neither remove him nor reach the game; his own leave
// still does both.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "hosted_world.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using namespace std::chrono_literals;

const Bytes kLeave{0x15};

// Sends `payload` as one UDP datagram from fromHost:fromPort to toHost:toPort, written whole (IP
// header included) on a raw socket; false when the socket cannot be had (no CAP_NET_RAW).
bool sendForged(const std::string& fromHost, std::uint16_t fromPort, const std::string& toHost,
                std::uint16_t toPort, const Bytes& payload) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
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
  const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target) == static_cast<ssize_t>(packet.size());
  ::close(fd);
  return sent;
}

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

TEST(ForgedLeaveE2E, AForgedLeaveFromAPlayersAddressAndPortDoesNothingHisOwnRemovesHim) {
  HostedWorld world;
  ASSERT_TRUE(world.launch());
  ASSERT_TRUE(startPageInBackground(*world.bridge));
  ASSERT_TRUE(world.waitForLogin());
  FakeClient ann("127.0.0.3", world.wifiHost, world.wifiPort);
  const std::uint16_t relayPort = world.join(ann, "Ann");
  ASSERT_NE(relayPort, 0);
  ASSERT_TRUE(inTheWorld(status(*world.bridge, 10), "Ann"));

  // Her game has numbered a handful of datagrams and reliable messages from 0; the neighbour does
  // not know where they stand.
  fakes::InnerPacket unreliable{.payload = kLeave};
  fakes::InnerPacket guessedIndex{
      .reliability = fakes::kReliableOrdered, .messageIndex = 0x1234, .payload = kLeave};
  std::vector<fakes::InnerPacket> manyGuesses;
  for (std::uint32_t i = 0; i < 100; ++i)
    manyGuesses.push_back(
        {.reliability = fakes::kReliableOrdered, .messageIndex = i, .orderIndex = i, .payload = kLeave});
  const std::vector<Bytes> forged = {
      fakes::buildFrame(0x5A3C17, unreliable), fakes::buildFrame(0x000400, unreliable),
      fakes::buildFrame(0x2B0000, guessedIndex), fakes::buildFrame(0x300000, manyGuesses)};
  const std::uint64_t leaves = 1 + 1 + 1 + 100;
  for (const Bytes& datagram : forged) {
    if (!sendForged(ann.address(), ann.port(), world.wifiHost, world.wifiPort, datagram))
      GTEST_SKIP() << "raw sockets are not allowed here: " << std::strerror(errno);
  }
  // What she says next reaches the game after them.
  ASSERT_TRUE(world.lineReachesTheGame(ann, "Ann", relayPort, "still here"));
  const auto fromHer = world.game.packetsFrom(relayPort);
  EXPECT_EQ(std::count(fromHer.begin(), fromHer.end(), kLeave), 0) << "the game was told she left";
  const auto toHer = gamePackets(ann.seen());
  EXPECT_EQ(std::count(toHer.begin(), toHer.end(), kLeave), 0) << "she was sent away";
  const nlohmann::json after = status(*world.bridge, 11);
  EXPECT_TRUE(inTheWorld(after, "Ann")) << after.dump();
  EXPECT_EQ(after["drops"].value("outOfSequence", 0u), leaves) << after.dump();

  // Her own leave: reliable ordered, next in her numbers. The game hears it, and she is gone.
  ann.sendPacket(kLeave);
  ASSERT_TRUE(world.game.waitFor(
      [&](const auto&) {
        const auto got = world.game.packetsFrom(relayPort);
        return std::find(got.begin(), got.end(), kLeave) != got.end();
      },
      5s));
  EXPECT_FALSE(inTheWorld(status(*world.bridge, 12), "Ann"));
}

}  // namespace
}  // namespace zarn::e2e
