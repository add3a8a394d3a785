// The players' port beside the game's world: which socket of the kernel's table stands in the
// players' way, how a session gets its WiFi socket beside it, and what the host reads when it
// cannot.
#include "relay/players_port.h"

#include <gtest/gtest.h>

#include "relay_test_support.h"

namespace zarn::relay {
namespace {

using platform::SharingOutcome;
using platform::SharingRefusal;
using platform::UdpTableEntry;

UdpTableEntry sock(std::string address, std::uint16_t port, std::uint64_t inode, bool ipv6 = false) {
  return {std::move(address), port, inode, ipv6};
}

TEST(WorldOnPlayersPort, OnlyTheGamesSocketOnEveryAddressAtThePlayersPortStandsInTheWay) {
  const PlayersPortPlace place{"127.0.0.1", 19132, "10.0.0.5", 19132};
  struct Case {
    const char* name;
    std::vector<UdpTableEntry> table;
    PlayersPortPlace place;
    std::optional<std::uint64_t> inode;  // the socket found
  };
  const std::uint64_t own[] = {7};
  const Case cases[] = {
      {"the game as RakNet binds it", {sock("0.0.0.0", 19132, 3)}, place, 3},
      {"dual-stack wildcard", {sock("::", 19132, 4, true)}, place, 4},
      {"the game on loopback only: no conflict", {sock("127.0.0.1", 19132, 3)}, place, std::nullopt},
      {"a socket at the players' address itself is not the game's to share",
       {sock("10.0.0.5", 19132, 3)},
       place,
       std::nullopt},
      {"another port", {sock("0.0.0.0", 19133, 3)}, place, std::nullopt},
      {"the players' port moved off the world's",
       {sock("0.0.0.0", 19132, 3)},
       PlayersPortPlace{"127.0.0.1", 19132, "10.0.0.5", 19140},
       std::nullopt},
      {"our own socket", {sock("0.0.0.0", 19132, 7)}, place, std::nullopt},
      {"the first that counts, past others",
       {sock("0.0.0.0", 5353, 1), sock("127.0.0.1", 19132, 2), sock("0.0.0.0", 19132, 7),
        sock("0.0.0.0", 19132, 9)},
       place,
       9},
      {"a loopback players' address (as in tests)",
       {sock("0.0.0.0", 19132, 5)},
       PlayersPortPlace{"127.0.0.1", 19132, "127.0.0.2", 19132},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = worldOnPlayersPort(c.table, own, c.place);
    ASSERT_EQ(found.has_value(), c.inode.has_value());
    if (found) {
      EXPECT_EQ(found->inode, *c.inode);
    }
  }
}

TEST(DirectPlayersWarning, EachRefusalSaysWhyAndWhatToDo) {
  const PlayersPortPlace place{"127.0.0.1", 19132, "10.0.0.5", 19132};
  const UdpTableEntry world = sock("0.0.0.0", 19132, 3);
  const std::string lead =
      "players on the network reach the game directly, past the host's rules (bans, prevented items, "
      "adventure mode, chat commands, hidden players, the player limit): the game listens on every address "
      "(0.0.0.0:19132) and zarn cannot listen beside it on 10.0.0.5:19132, because ";
  const std::string throughZarn =
      "set gameCommand to the game's command (a JSON array: the program, then its arguments), close the game "
      "and start zarn again: zarn then starts the game itself";
  struct Case {
    SharingOutcome outcome;
    std::string rest;
  };
  const Case cases[] = {
      {{SharingRefusal::anotherUser, {}, {}},
       "zarn may not look into the game's process (it runs as another user, or is closed to other programs). "
       "Run zarn as the user who runs the "
       "game, or " +
           throughZarn},
      {{SharingRefusal::notPermitted, std::make_error_code(std::errc::operation_not_permitted),
        "mcpe (pid 812)"},
       "this system refused zarn the socket of mcpe (pid 812): Operation not permitted. Start the game "
       "through "
       "zarn: " +
           throughZarn +
           ". Where kernel.yama.ptrace_scope is 2 or 3, not even that is allowed: sudo sysctl "
           "kernel.yama.ptrace_scope=1 allows it"},
      {{SharingRefusal::processGone, {}, "mcpe (pid 812)"},
       "the game's socket went while zarn took it. Close the world and open it again"},
      {{SharingRefusal::unsupported, std::make_error_code(std::errc::function_not_supported), {}},
       "this kernel cannot hand one program's socket to another (Function not implemented; Linux 5.6 and "
       "later "
       "can). Update the kernel to Linux 5.6 or later"},
      {{SharingRefusal::failed, std::make_error_code(std::errc::invalid_argument), "mcpe (pid 812)"},
       "the socket of mcpe (pid 812) could not be shared: Invalid argument. Close the world and open it "
       "again; if this stays, " +
           throughZarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const std::string text = directPlayersWarning(WorldBeside{world, c.outcome}, place);
    EXPECT_EQ(text, lead + c.rest);
    EXPECT_EQ(text.find("cannot join"), std::string::npos);
  }
}

// A session with the game's world on every address at the players' port.
struct SharedPortRig : testing::SessionRig {
  explicit SharedPortRig(bool portHeld = true) : testing::SessionRig(testing::pinnedSettings(), true) {
    sessions.setAppActive(false);
    table.table = std::vector{sock("0.0.0.0", 19132, 3)};
    // The game's socket holds the port without address reuse: only a shared bind can stand beside it.
    if (portHeld) udp.failPlainBind(19132, std::make_error_code(std::errc::address_in_use));
  }
};

TEST(PlayersPort, TheGamesSocketIsMadeShareableAndTheWifiSocketBindsBesideIt) {
  SharedPortRig rig;
  rig.table.table->front().uid = 1000;  // the game's user, whoever zarn runs as
  rig.sessions.portCheck();
  ASSERT_TRUE(rig.sessions.worldActive());
  EXPECT_EQ(rig.sharing.asked, (std::vector<std::uint64_t>{3}));
  const auto wifi = rig.wifiSocket();
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->localAddress(), "127.0.0.9");
  EXPECT_EQ(wifi->localPort(), 19132);
  ASSERT_TRUE(rig.sessions.session()->worldBeside);
  EXPECT_TRUE(rig.sessions.session()->worldBeside->sharing.shared());
  EXPECT_FALSE(rig.sessions.session()->wifiBindError);
  // Ours are made as the game's user: Linux shares a port by SO_REUSEPORT between one owner's sockets.
  EXPECT_EQ(wifi->sharedOwner(), 1000u);
  // The broadcast listeners come with it; the fake player still talks to the game on loopback.
  EXPECT_FALSE(rig.sessions.session()->discoverySockets.empty());
  for (const auto& socket : rig.sessions.session()->discoverySockets)
    EXPECT_EQ(std::static_pointer_cast<platform::fake::FakeUdpSocket>(socket)->sharedOwner(), 1000u);
  EXPECT_EQ(rig.udp.connectedTo("127.0.0.1", 19132).size(), 1u);
}

TEST(PlayersPort, ARefusedShareLeavesNoWifiSocketAndKeepsWhy) {
  SharedPortRig rig;
  rig.sharing.outcome = {SharingRefusal::notPermitted,
                         std::make_error_code(std::errc::operation_not_permitted), "mcpe (pid 812)"};
  rig.sessions.portCheck();
  ASSERT_TRUE(rig.sessions.worldActive());
  const Session& s = *rig.sessions.session();
  EXPECT_EQ(s.wifiSocket, nullptr);
  EXPECT_EQ(s.wifiBindError, std::errc::address_in_use);
  ASSERT_TRUE(s.worldBeside);
  EXPECT_EQ(s.worldBeside->world.inode, 3u);
  EXPECT_EQ(s.worldBeside->sharing.refusal, SharingRefusal::notPermitted);
  EXPECT_TRUE(s.discoverySockets.empty());
  // The fake player goes on: the world is hosted, only the network's players pass by zarn.
  EXPECT_NE(rig.fakePlayerSocket(), nullptr);
}

TEST(PlayersPort, AFreePortOrAnotherHolderLeavesTheGamesSocketAlone) {
  {
    SharedPortRig rig(false);  // nothing holds the port
    rig.sessions.portCheck();
    EXPECT_TRUE(rig.sharing.asked.empty());
    EXPECT_NE(rig.wifiSocket(), nullptr);
    EXPECT_FALSE(rig.sessions.session()->worldBeside);
  }
  {
    // The game on loopback only: what holds the players' port is some other program's.
    SharedPortRig rig;
    rig.table.table = std::vector{sock("127.0.0.1", 19132, 3), sock("127.0.0.9", 19132, 4)};
    rig.sessions.portCheck();
    EXPECT_TRUE(rig.sharing.asked.empty());
    EXPECT_EQ(rig.wifiSocket(), nullptr);
    EXPECT_FALSE(rig.sessions.session()->worldBeside);
  }
}

}  // namespace
}  // namespace zarn::relay
