// A session on real sockets: the port watch reads the system's UDP table, finds a socket standing
// in for the game's world, starts a session that sends the first login datagram to it and listens
// on a pinned loopback WiFi address; when the world goes, every socket the session opened is
// closed and its port can be bound again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"
#include "platform/linux/proc_port_table.h"
#include "relay/port_watch.h"
#include "relay/session.h"
#include "relay_test_support.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using platform::linux_impl::AsioQueue;
using platform::linux_impl::AsioUdpFactory;

TEST(SessionLoopback, WorldStartReachesTheGameAndWorldEndFreesEveryPort) {
  AsioQueue queue;
  AsioUdpFactory gameUdp(queue);
  AsioUdpFactory relayUdp(queue);

  std::vector<util::Bytes> gameHeard;
  std::uint16_t fakePlayerPort = 0;
  platform::UdpCallbacks gameCallbacks;
  gameCallbacks.onDatagram = [&](platform::UdpSocket&, std::span<const std::uint8_t> data,
                                 const std::string& host, std::uint16_t port) {
    gameHeard.emplace_back(data.begin(), data.end());
    if (host == "127.0.0.1") fakePlayerPort = port;
    queue.stop();
    return true;
  };
  auto game = gameUdp.create(gameCallbacks);
  ASSERT_FALSE(game->bind("127.0.0.1", 0));
  game->receiveOnce();

  RelaySettings settings;
  settings.gamePort = game->localPort();
  settings.wifiAddress = "127.0.0.23";
  settings.wifiPort = 0;  // a free port, so parallel runs never collide
  platform::linux_impl::ProcPortTable table;
  testing::FakeInterfaces interfaces;
  players::PlayerRegistry players;
  const std::vector<config::HandshakeStep> steps{
      {"01 00000000 0000002A 00FFFF00FEFEFEFEFDFDFDFD12345678", "1C", false}};
  testing::FixedSignIn nobody;
  Sessions sessions({queue, relayUdp, table, interfaces}, players, steps, settings, nobody);
  sessions.setAppActive(false);

  // A pass as the port watch makes one each second, until one finds the world: the kernel hands its
  // UDP table out a page at a time, and a reading can leave out a socket that stays, or list one
  // twice, when other sockets (other tests') come and go between two pages.
  for (int pass = 0; pass < 20 && !sessions.worldActive(); ++pass) sessions.portCheck();
  ASSERT_TRUE(sessions.worldActive());
  queue.runFor(platform::seconds(5));
  ASSERT_EQ(gameHeard.size(), 1u);
  EXPECT_EQ(util::stringWithHexFromData(gameHeard[0]), "01000000000000002A00FFFF00FEFEFEFEFDFDFDFD12345678");
  ASSERT_NE(fakePlayerPort, 0);

  auto wifi = sessions.session()->wifiSocket;
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->localAddress(), "127.0.0.23");
  const std::uint16_t wifiPort = wifi->localPort();
  ASSERT_NE(wifiPort, 0);

  // Our own sockets are in the system's table and are recognised as ours by inode: in a reading
  // that lists our WiFi socket and the game's, each socket taken once (for the reasons above).
  const auto own = relayUdp.ownSocketInodes();
  const auto isOurs = [&](const platform::UdpTableEntry& e) {
    return e.localPort == wifiPort && e.localAddress == "127.0.0.23";
  };
  const auto isTheGames = [&](const platform::UdpTableEntry& e) {
    return e.localPort == settings.gamePort && e.localAddress == "127.0.0.1";
  };
  std::optional<std::vector<platform::UdpTableEntry>> rows;
  for (int reading = 0; reading < 20; ++reading) {
    rows = table.read();
    if (rows && std::any_of(rows->begin(), rows->end(), isOurs) &&
        std::any_of(rows->begin(), rows->end(), isTheGames))
      break;
  }
  ASSERT_TRUE(rows);
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.inode < b.inode; });
  rows->erase(std::unique(rows->begin(), rows->end(),
                          [](const auto& a, const auto& b) { return a.inode == b.inode; }),
              rows->end());
  const auto ours = std::find_if(rows->begin(), rows->end(), isOurs);
  ASSERT_NE(ours, rows->end());
  EXPECT_NE(std::find(own.begin(), own.end(), ours->inode), own.end());
  // (Our socket alone: another test's socket may hold the same port number on another address.)
  EXPECT_TRUE(countedPorts(std::vector{*ours}, own, table.ownUid(), "127.0.0.1").empty());
  const auto counted = countedPorts(rows, own, table.ownUid(), "127.0.0.1");
  EXPECT_EQ(std::count(counted.begin(), counted.end(), settings.gamePort), 1);

  // The world closes: the next pass ends the session and closes what it opened.
  game->close();
  sessions.portCheck();
  EXPECT_FALSE(sessions.worldActive());
  EXPECT_EQ(sessions.session(), nullptr);
  EXPECT_EQ(players.size(), 0u);

  AsioUdpFactory probe(queue);
  auto again = probe.create({});
  EXPECT_FALSE(again->bind("127.0.0.23", wifiPort));
  auto again2 = probe.create({});
  EXPECT_FALSE(again2->bind("127.0.0.1", fakePlayerPort));
}

}  // namespace
}  // namespace zarn::relay
