// The information and chat commands typed as chat lines: ".l", ".i", ".c", ".msg", ".chat" and
// the owner's ".sp".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "command_harness.h"

namespace zarn::server::testing {
namespace {

using Lines = std::vector<std::string>;

// Types chat lines as Bob, Alex or Cleo and compares the reply lines word for word. Tables of
// cases go through runCases; tests that need checks of their own clear injector.sent, advance the
// queue by a second, type the line and read answers or notices. Session values and player records
// are set directly before a command and looked at after it. Cases of one table share players and
// session, so a later case sees what an earlier one changed.
class InfoCommandsTest : public CommandHarness {};

// After the heading come the commander marked Me, then the owner, then the others. When the owner
// asks, the first two fall together into one line, "Me/Owner". The capital ".L" shows that the
// command's letter case does not matter.
TEST_F(InfoCommandsTest, ListShowsTheCommanderThenTheOwnerThenEverybodyElse) {
  alex->positionLocked = true;
  cleo->invisible = true;
  players.setGotInfo(addPlayer("Dan", 9), false);  // not in the world yet: never listed
  const std::string head = "[List] ID Name (Who) [PermGroup] [Modes]";
  const CommandCase cases[] = {
      {"the owner",
       owner,
       ".l",
       {head, "[List] 0 Bob (Me/Owner) [Owner]", "[List] 1 Alex [Default] [LO]",
        "[List] 2 Cleo [Default] [IN]"}},
      {"a player",
       alex,
       ".L",
       {head, "[List] 1 Alex (Me) [Default] [LO]", "[List] 0 Bob (Owner)", "[List] 2 Cleo [Default] [IN]"}},
      {"with an argument",
       cleo,
       ".l all",
       {"[List] List players and roles. (LO = Locked), (IN = Invisible)", "[List] Usage : .l"}},
  };
  runCases(cases);

  // The global lock gives LO to each player whatever his own flag: Bob and Cleo are not locked
  // themselves, and Alex, locked both ways, still gets a single mark.
  session.owner.globalPositionLock = true;
  const CommandCase locked[] = {
      {"everybody locked",
       cleo,
       ".l",
       {head, "[List] 2 Cleo (Me) [Default] [LO IN]", "[List] 0 Bob (Owner) [LO]",
        "[List] 1 Alex [Default] [LO]"}},
  };
  runCases(locked);
}

TEST_F(InfoCommandsTest, InfoShowsTheWorldsValues) {
  session.worldSeed = -12345;
  session.worldGenerator = 1;
  session.worldGameMode = 1;
  const CommandCase creative[] = {
      {"a creative world without limit or lock",
       alex,
       ".i",
       {"[Info] Seed : -12345", "[Info] Seed Generator : Infinite", "[Info] Gamemode : Creative",
        "[Info] No Players : 3", "[Info] Player Limit : OFF", "[Info] Global Players Locked : OFF"}},
      {"with an argument", alex, ".i ?", {"[Info] Show game/world information.", "[Info] Usage : .i"}},
  };
  runCases(creative);

  struct Names {
    std::int32_t value;
    const char* generator;
    const char* mode;
  };
  // Each value goes into both fields, so a row checks two sets of names at once. The sets differ
  // in length: 3 is a known mode but not a known generator, and -1 is outside both.
  const Names names[] = {{0, "Old World", "Survival"},
                         {2, "Flat", "Adventure"},
                         {3, "UNKNOWN (3)", "Spectator"},
                         {-1, "UNKNOWN (-1)", "UNKNOWN (-1)"}};
  for (const Names& n : names) {
    SCOPED_TRACE(n.value);
    session.worldGenerator = session.worldGameMode = n.value;
    injector.sent.clear();
    queue.advanceSeconds(1);
    type(owner, ".i");
    const Lines got = answers(owner);
    // ASSERT, because the lines below index into got and a shorter reply would be read out of
    // bounds.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[1], std::string("[Info] Seed Generator : ") + n.generator);
    EXPECT_EQ(got[2], std::string("[Info] Gamemode : ") + n.mode);
  }

  session.owner.playerJoinLimit = 3;
  session.owner.globalPositionLock = true;
  injector.sent.clear();
  queue.advanceSeconds(1);
  type(owner, ".i");
  const Lines got = answers(owner);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], "[Info] Player Limit : 3");
  EXPECT_EQ(got[5], "[Info] Global Players Locked : ON");
}

TEST_F(InfoCommandsTest, CoordinatesAreCutTowardsZeroAndNeverUndefined) {
  // Cutting differs from rounding down for negative values: -3.6 gives -3, not -4, and Bob's -0.7
  // gives 0 without a minus sign.
  alex->fx = -3.6f, alex->fy = 64.9f, alex->fz = 0.7f;
  owner->fx = 10.2f, owner->fy = -0.7f, owner->fz = -100.5f;
  // A player's own packets put these in his record.
  cleo->fx = std::numeric_limits<float>::quiet_NaN();
  cleo->fy = std::numeric_limits<float>::infinity();
  // Finite as a float, but far below the smallest 32-bit integer. Casting such a value, a NaN or
  // an infinity to an integer is undefined in C++, so they need handling before the conversion:
  // NaN is expected as 0, the other two as the nearest end of the range.
  cleo->fz = -3.0e38f;
  const Lines help = {"[Coords] Show your/player/all coordinates.", "[Coords] Your coords : .c",
                      "[Coords] Player coords : .c [Player]", "[Coords] All coords : .c all"};
  const CommandCase cases[] = {
      {"at x = -3.6", alex, ".c", {"[Coords] You are at (-3, 64, 0)"}},
      {"the owner's own", owner, ".c", {"[Coords] You are at (10, 0, -100)"}},
      {"a player by number", alex, ".c 2", {"[Coords] Cleo is at (0, 2147483647, -2147483648)"}},
      {"a player by name", cleo, ".c ALEX", {"[Coords] Alex is at (-3, 64, 0)"}},
      {"everybody",
       alex,
       ".c All",
       {"[Coords] Bob is at (10, 0, -100)", "[Coords] Alex is at (-3, 64, 0)",
        "[Coords] Cleo is at (0, 2147483647, -2147483648)"}},
      {"nobody", alex, ".c zed", {"[Coords] Error : Player 'zed' not found."}},
      {"a question", alex, ".c ?", help},
      {"two arguments", alex, ".c Alex Cleo", help},
  };
  runCases(cases);
}

// The target reads "<-" with the sender's name, the sender reads "->" with the target's. Writing
// to oneself gives both lines, the incoming one first. Runs of spaces shrink to one, so "note  to
// self" arrives as "note to self".
TEST_F(InfoCommandsTest, PrivateMessageGoesToTheTargetAndBackToTheSender) {
  const Lines help = {"[Msg] Private message a player.", "[Msg] Usage : .msg [Player] [Message]",
                      "[Msg] Eg. .msg steve where are you?"};
  const CommandCase cases[] = {
      {"one argument", alex, ".msg Cleo", help},
      {"no argument", alex, ".msg", help},
      {"to oneself",
       alex,
       ".msg alex note  to   self",
       {"[Msg] <- (Alex) note to self", "[Msg] -> (Alex) note to self"}},
      {"to nobody", alex, ".msg Zed hi", {"[Msg] Error : Player 'Zed' not found."}},
  };
  runCases(cases);
  // Cleo was named only in the line without a message, which must end in the help and reach nobody
  // else.
  EXPECT_TRUE(notices(cleo).empty());

  injector.sent.clear();
  queue.advanceSeconds(1);
  type(owner, ".msg 1 where are you?");
  EXPECT_EQ(notices(alex), Lines{"[Msg] <- (Bob) where are you?"});
  EXPECT_EQ(notices(owner), Lines{"[Msg] -> (Alex) where are you?"});
}

TEST_F(InfoCommandsTest, PrivateChatStartsAndEnds) {
  const Lines help = {"[Chat] Private chat a player.",
                      "[Chat] NOTE: All future messages will go to this player ONLY until you turn chat off.",
                      "[Chat] Chat a player : .chat [Player]", "[Chat] Chat a player : .chat off",
                      "[Chat] Eg. .chat steve"};
  const CommandCase noChat[] = {
      {"off without a chat", alex, ".chat oFF", {"[Chat] Error : There are no private chats active."}},
      {"no argument", alex, ".chat", help},
      {"two arguments", alex, ".chat Cleo now", help},
      {"a partner", alex, ".chat cleo", {"[Chat] Private chating to Cleo"}},
  };
  // The order matters: "off" has to run while chatPlayer is still null, and the case with a
  // partner comes last because the checks and the table below build on it.
  runCases(noChat);
  EXPECT_EQ(alex->chatPlayer, cleo);
  EXPECT_EQ(cleo->chatPlayer, nullptr);  // one-sided

  const CommandCase withChat[] = {
      {"off", alex, ".chat OFF", {"[Chat] Private chat to Cleo turned off."}},
  };
  runCases(withChat);
  EXPECT_EQ(alex->chatPlayer, nullptr);

  // Set by hand so that the failed lookup has a chat to end; otherwise the null check below would
  // prove nothing.
  alex->chatPlayer = cleo;
  const CommandCase nobody[] = {
      {"naming nobody ends the chat", alex, ".chat zed", {"[Chat] Error : Player 'zed' not found."}},
  };
  runCases(nobody);
  EXPECT_EQ(alex->chatPlayer, nullptr);
}

TEST_F(InfoCommandsTest, SetPermissionsIsTheOwnersAndStoresTheGroup) {
  session.worldSeed = 77;
  // Cleo gets the group "Full" to show that ".sp" asks for the owner himself and that no group
  // opens it.
  cleo->permissions = "Full";
  const Lines help = {"[SetPerm] List/Set player permissions.", "[SetPerm] List Groups : .sp",
                      "[SetPerm] Check Player : .sp [Player]", "[SetPerm] Set : .sp [Player] [PermGroup]"};
  const CommandCase cases[] = {
      {"the groups",
       owner,
       ".sp",
       {"[SetPerm] Available Permission Groups:", "[SetPerm] > Default, NonDestructive, Full",
        "[SetPerm] Check Player : .sp [Player]", "[SetPerm] Set : .sp [Player] [PermGroup]"}},
      {"a player's group", owner, ".sp alex", {"[SetPerm] 'Alex' has 'Default' permissions."}},
      {"the owner's", owner, ".sp 0", {"[SetPerm] 'Bob' is world owner and has access to every command."}},
      {"a group in other letter case",
       owner,
       ".sp Alex nONdESTRUCTIVE",
       {"[SetPerm] 'Alex' now has 'NonDestructive' permissions."}},
      {"naming the owner",
       owner,
       ".sp Bob Full",
       {"[SetPerm] Error : 'Bob' is world owner and always has access to every command."}},
      {"no such group", owner, ".sp Alex Admins", {"[SetPerm] Error : Permission Group 'admins' not found."}},
      {"no such player", owner, ".sp Zed Full", {"[SetPerm] Error : Player 'Zed' not found."}},
      {"a question", owner, ".sp ?", help},
      {"too many", owner, ".sp Alex Full now", help},
      {"a remote Full player",
       cleo,
       ".sp Alex Full",
       {"[SetPerm] Error : Only the world owner can use this command!"}},
  };
  runCases(cases);
  EXPECT_EQ(alex->permissions, "NonDestructive");
  EXPECT_EQ(owner->permissions, "Default");

  // The group was stored in Alex's file of this world.
  alex->permissions = "Default";
  OwnerWorldSettings unused;
  // The group in memory was reset first, so "NonDestructive" can only come from the file. The seed
  // 77 must match worldSeed above, since the file is looked up by it. The stored spelling is the
  // group's own, not the "nONdESTRUCTIVE" that was typed.
  ASSERT_TRUE(playerData.loadPlayerData(*alex, false, 77, unused));
  EXPECT_EQ(alex->permissions, "NonDestructive");
}

}  // namespace
}  // namespace zarn::server::testing
