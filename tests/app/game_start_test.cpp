// Whether the game of gameCommand is started: not while a world holds its port already, and what
// the console says then.
#include "app/game_start.h"

#include <gtest/gtest.h>

namespace zarn::app {
namespace {

platform::UdpTableEntry socketAt(std::string address, std::uint16_t port, std::uint32_t uid = 1000,
                                 std::uint64_t inode = 500, std::string remote = "0.0.0.0",
                                 std::uint16_t remotePort = 0) {
  platform::UdpTableEntry e;
  e.localAddress = std::move(address);
  e.localPort = port;
  e.uid = uid;
  e.inode = inode;
  e.remoteAddress = std::move(remote);
  e.remotePort = remotePort;
  return e;
}

TEST(GameStart, AWorldOnTheWorldsPortKeepsTheGameFromStartingTwice) {
  struct Case {
    const char* name;
    std::vector<platform::UdpTableEntry> table;
    std::optional<std::string> world;  // the address of the world found
  };
  // Zarn's own sockets are told apart by inode, since they can have the same address, port and
  // user as the game's. The case with inode 77 differs from a real world in nothing else.
  const std::vector<std::uint64_t> ours{77};
  const Case cases[] = {
      {"nothing on the port", {socketAt("0.0.0.0", 40000)}, std::nullopt},
      {"the game on every address", {socketAt("0.0.0.0", 40000), socketAt("0.0.0.0", 19132)}, "0.0.0.0"},
      {"the game on loopback", {socketAt("127.0.0.1", 19132)}, "127.0.0.1"},
      {"the game on both families", {socketAt("::", 19132)}, "::"},
      {"another user's world counts too", {socketAt("0.0.0.0", 19132, 33)}, "0.0.0.0"},
      {"a socket at another address is not the world", {socketAt("127.0.0.9", 19132)}, std::nullopt},
      {"a connected socket is not the world",
       {socketAt("0.0.0.0", 19132, 1000, 500, "127.0.0.1", 5000)},
       std::nullopt},
      {"zarn's own socket is not the world", {socketAt("0.0.0.0", 19132, 1000, 77)}, std::nullopt},
      {"the world after one that is not",
       {socketAt("127.0.0.9", 19132), socketAt("0.0.0.0", 19132, 1000, 501)},
       "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto world = worldAlreadyOpen(c.table, ours, "127.0.0.1", 19132);
    EXPECT_EQ(world ? std::optional(world->localAddress) : std::nullopt, c.world);
  }
  EXPECT_FALSE(worldAlreadyOpen(std::nullopt, ours, "127.0.0.1", 19132)) << "no table, no world";
}

TEST(GameStart, TheLineSaysWhyAndWhatToDoWhereTheKernelAsksForZarnsChild) {
  using enum platform::PtraceScope;
  // This part of the line is the same for most cases. The restart advice is kept apart, so the
  // table shows at a glance which case gets it.
  const std::string notRun =
      "the game is already running (a world holds 0.0.0.0:19132: mcpe (pid 812)): gameCommand is not run";
  const std::string restart =
      ". That game is not zarn's child (this run did not start it), and with kernel.yama.ptrace_scope 1 "
      "players on the network meet zarn only beside a game that zarn starts: close the game, then start "
      "zarn again";
  struct Case {
    const char* name;
    RunningWorld running;
    ConsoleLine expected;
  };
  const auto world = [](std::string address, std::uint32_t uid = 1000) {
    return socketAt(address, 19132, uid);
  };
  // The advice to restart, and with it the warning, needs all of these at once: ptrace_scope 1,
  // zarn not running as root, the same user for game and zarn, a world beyond loopback, and
  // players on the world's own port. Each other case changes one of them, and the advice goes.
  // Scopes 2 and 3 do not let a parent attach to its child merely for being its parent, so
  // starting the game from zarn would gain nothing there.
  const Case cases[] = {
      {"no Yama: zarn shares it all the same",
       {world("0.0.0.0"), "mcpe (pid 812)", 1000u, false, 19132, noYama},
       {notRun, false}},
      {"ptrace_scope 0", {world("0.0.0.0"), "mcpe (pid 812)", 1000u, false, 19132, classic}, {notRun, false}},
      {"ptrace_scope 1: only zarn's child",
       {world("0.0.0.0"), "mcpe (pid 812)", 1000u, false, 19132, descendants},
       {notRun + restart, true}},
      {"ptrace_scope 1 as root: root may",
       {world("0.0.0.0"), "mcpe (pid 812)", 0u, true, 19132, descendants},
       {notRun, false}},
      {"ptrace_scope 2: a restart does not help",
       {world("0.0.0.0"), "mcpe (pid 812)", 1000u, false, 19132, adminOnly},
       {notRun, false}},
      {"ptrace_scope 3",
       {world("0.0.0.0"), "mcpe (pid 812)", 1000u, false, 19132, noAttach},
       {notRun, false}},
      {"another user's game: a restart does not help",
       {world("0.0.0.0", 33), "mcpe (pid 812)", 1000u, false, 19132, descendants},
       {notRun, false}},
      {"the world on loopback needs no sharing",
       {world("127.0.0.1"), "mcpe (pid 812)", 1000u, false, 19132, descendants},
       {"the game is already running (a world holds 127.0.0.1:19132: mcpe (pid 812)): gameCommand is not run",
        false}},
      {"players on another port need no sharing",
       {world("0.0.0.0"), "mcpe (pid 812)", 1000u, false, 19133, descendants},
       {notRun, false}},
      {"the scope unreadable",
       {world("0.0.0.0"), "mcpe (pid 812)", 1000u, false, 19132, std::nullopt},
       {notRun, false}},
      {"its process not seen",
       {world("0.0.0.0", 33), std::nullopt, 1000u, false, 19132, noYama},
       {"the game is already running (a world holds 0.0.0.0:19132): gameCommand is not run", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When the owning process is not known, the line leaves out its name and pid and still gives
    // the address and port, as the last case shows.
    const ConsoleLine line = gameAlreadyRunningLine(c.running);
    EXPECT_EQ(line.text, c.expected.text);
    EXPECT_EQ(line.warning, c.expected.warning);
  }
}

}  // namespace
}  // namespace zarn::app
