// The moderation commands typed as chat lines: ".k", ".kick", ".ban", ".unban", ".lo", ".in" and
// ".pl". Alex is in the group "Full", Cleo in "Default".
#include "server/moderation_commands.h"

#include <gtest/gtest.h>

#include "command_harness.h"

namespace zarn::server::testing {
namespace {

using Lines = std::vector<std::string>;

// Checks moderation commands by their replies and by what they leave behind: packets put into the
// injector, flags on the player records, the ban list with its file, and the stored owner
// settings. Path::CS carries packets to a player's client and Path::SS carries them into the game
// in his name. Delayed effects appear only when the test advances the queue. Many tables are
// sequences whose later cases depend on the state left by earlier ones, so reordering them changes
// the expected replies.
class ModerationCommandsTest : public CommandHarness {
 protected:
  ModerationCommandsTest() { alex->permissions = "Full"; }

  // The messages of the DISCONNECT packets sent to `player`'s client.
  std::vector<std::string> disconnectMessages(const PlayerPtr& player) const {
    std::vector<std::string> out;
    // Each packet is read as an id byte, a big-endian u16 length and that many bytes of text.
    for (const std::string& hex : injected(Path::CS, player)) {
      const util::Bytes b = util::dataFromHexString(hex);
      util::ByteReader r(b);
      // Other packets go to the client on the same path, among them the notices and the lone byte
      // 15 that ends a connection.
      if (r.u8() != ids.DISCONNECT_PACKET) continue;
      const std::string text = util::asString(r.bytes(r.u16be()));
      // A length that runs past the end makes ok() false, and bytes left over are refused too. A
      // malformed packet therefore yields no message, and the comparison in the test fails.
      if (r.ok() && r.remaining() == 0) out.push_back(text);
    }
    return out;
  }

  // A missing key gives "(none)", which keeps it apart from an entry whose value is an empty
  // string.
  std::string entry(std::string_view key) const {
    const std::string* e = banList.entries().find(key);
    return e ? *e : "(none)";
  }
};

TEST_F(ModerationCommandsTest, KillInjectsTheTargetsDeathIntoTheGame) {
  // Eight different bytes, so that a wrong byte order or a cut identifier would show in the packet
  // compared at the end.
  players.setEid(alex, 0x0123456789ABCDEFULL);
  const Lines help = {"[Kill] Kill a player.", "[Kill] Usage : .k [Player]"};
  const CommandCase refused[] = {
      {"the owner by name", owner, ".k bob", {"[Kill] Error : You can't kill the server owner!"}},
      {"the owner by number", alex, ".k 0", {"[Kill] Error : You can't kill the server owner!"}},
      {"an unknown name, as typed", owner, ".k ZeD", {"[Kill] Error : Player 'ZeD' not found."}},
      {"no argument", owner, ".k", help},
      {"a question", owner, ".k ?", help},
      {"two arguments", owner, ".k Alex now", help},
      {"a player without the code",
       cleo,
       ".k Alex",
       {"[Kill] Error : You do not have permission to use this command."}},
  };
  runCases(refused);
  // A refusal must put nothing into the game, whether it came from the owner check, the lookup,
  // the help or the permission.
  EXPECT_TRUE(injected(Path::SS).empty());

  injector.sent.clear();
  queue.advanceSeconds(1);
  type(owner, ".k alex");
  // The reply repeats the name as typed, "alex", while the victim's notice gives the commander's
  // proper name.
  EXPECT_EQ(answers(owner), Lines{"[Kill] You killed alex."});
  EXPECT_EQ(notices(alex), Lines{"[Kill] Bob used the .kill command to kill you!"});
  // ENTITY_EVENT | eid u64 | 03, into the game as Alex, wrapped and framed.
  ASSERT_EQ(injected(Path::SS).size(), 1u);
  // Taking the last entry also fixes the order: the packet into the game follows both chat lines.
  const auto& sent = injector.sent.back();
  EXPECT_EQ(sent.path, Path::SS);
  EXPECT_EQ(sent.player, alex);
  EXPECT_TRUE(sent.encap && sent.encappedPacket);
  const util::Bytes expected = {
      ids.ENTITY_EVENT_PACKET, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x03};
  EXPECT_EQ(util::dataFromHexString(sent.hex), expected);
}

TEST_F(ModerationCommandsTest, KickSendsTheReasonAndEndsTheConnectionASecondLater) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The words of the reason are joined by single spaces, and a missing reason becomes "none". The
  // target may be given by name in another letter case or by number.
  const Case cases[] = {
      {".kick Cleo you  griefed   my house", "You were kicked by Bob, Reason: you griefed my house"},
      {".KICK cleo", "You were kicked by Bob, Reason: none"},
      {".kick 2 x", "You were kicked by Bob, Reason: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The rounds share one Cleo. Without the reset the flag left by the round before would let the
    // check of kicked pass by itself.
    cleo->kicked = false;
    injector.sent.clear();
    queue.advanceSeconds(1);
    type(owner, c.line);
    EXPECT_EQ(answers(owner), Lines{"[Kick] Cleo was kicked!"});
    EXPECT_EQ(disconnectMessages(cleo), Lines{c.message});
    EXPECT_TRUE(cleo->kicked);
    EXPECT_TRUE(injected(Path::SS, cleo).empty());
    // The two steps of 0.9 and 0.1 enclose the delay: nothing may reach the game before a full
    // second, and the end must be there once it has passed.
    queue.advanceSeconds(0.9);
    EXPECT_TRUE(injected(Path::SS, cleo).empty());
    queue.advanceSeconds(0.1);
    // The single byte 15 goes both ways, into the game as Cleo and to Cleo's client. On the
    // client's path it is the last packet, because the DISCONNECT with the message went out a
    // second earlier.
    EXPECT_EQ(injected(Path::SS, cleo), Lines{"15"});
    EXPECT_EQ(injected(Path::CS, cleo).back(), "15");
  }
  // A kicked player gets no more notices.
  injector.sent.clear();
  // The flag is still set from the last round, and that is what silences the notice.
  type(owner, ".msg Cleo still there?");
  EXPECT_TRUE(notices(cleo).empty());
}

TEST_F(ModerationCommandsTest, KickRefusalsAndTheHelp) {
  const CommandCase cases[] = {
      {"the owner", alex, ".kick BOB", {"[Kick] Error : You can't kick the world owner!"}},
      {"nobody", owner, ".kick Zed bye", {"[Kick] Error : Player 'Zed' not found."}},
      {"a question is a name", owner, ".kick ?", {"[Kick] Error : Player '?' not found."}},
      {"no argument",
       owner,
       ".kick",
       {"[Kick] Kick a player.", "[Kick] Usage : .kick [Player] {Reason}",
        "[Kick] Eg. .kick steve you griefed!"}},
  };
  runCases(cases);
  EXPECT_FALSE(alex->kicked || cleo->kicked || owner->kicked);
  // Goes past the one-second delay, so that a connection end wrongly queued by a refused kick
  // would have shown up.
  queue.advanceSeconds(2);
  EXPECT_TRUE(injected(Path::SS).empty());
}

TEST_F(ModerationCommandsTest, KickWhileHostedThroughTheRelayReportsTheNewCount) {
  relayHosting = true;
  signedInId = "1077";
  alex->gotSocketStart = cleo->gotSocketStart = true;
  // Makes the first report with all three players present, so that the kick has to cause a second
  // one because the number changed.
  players.checkAndUpdateSrvPlayerCount();
  ASSERT_EQ(webRequests().size(), 1u);
  type(alex, ".kick Cleo");
  ASSERT_EQ(webRequests().size(), 2u);
  EXPECT_NE(webRequests().back().find("/noPlayers?"), std::string::npos) << webRequests().back();
  // Bob and Alex remain. The report is expected right after the line is typed, so a kicked player
  // stops counting before his connection ends a second later.
  EXPECT_NE(webRequests().back().find("_noPlayers=2"), std::string::npos) << webRequests().back();
}

TEST_F(ModerationCommandsTest, BanKeepsTheClientIdentifierAndTheName) {
  alex->srvClient = true;
  alex->pID = "1077";
  type(owner, ".ban Cleo spamming  again");
  EXPECT_EQ(answers(owner), Lines{"[Ban] Cleo was kicked and banned!"});
  EXPECT_EQ(disconnectMessages(cleo), Lines{"You were banned by Bob, Reason: spamming again"});
  EXPECT_TRUE(cleo->kicked);
  // The key is the client identifier, and the value is the name in lower case.
  EXPECT_EQ(entry("C2C2C2C2C2C2C2C2"), "cleo");

  // A relay player's entry carries his relay identifier.
  queue.advanceSeconds(1);
  type(owner, ".ban alex");
  EXPECT_EQ(entry("A1A1A1A1A1A1A1A1"), "alex,1077");
  EXPECT_EQ(disconnectMessages(alex), Lines{"You were banned by Bob, Reason: none"});
  // The file keeps the order in which the bans were made: C2 stands before A1, which sorting by
  // key would reverse. Both bans were written without a separate call to save.
  EXPECT_EQ(banFile(), R"({"C2C2C2C2C2C2C2C2":"cleo","A1A1A1A1A1A1A1A1":"alex,1077"})");
}

TEST_F(ModerationCommandsTest, BanOfAPlayerWithoutAnIdentifierIsKeptUnderHisName) {
  // No connection request seen: no identifier. The entry must neither fail nor take an empty key.
  cleo->clientID.clear();
  type(alex, ".ban cleo");
  EXPECT_EQ(answers(alex, ".ban cleo"), Lines{"[Ban] Cleo was kicked and banned!"});
  // An empty key could not tell two players without an identifier apart.
  EXPECT_FALSE(banList.entries().contains(""));
  // The prefix and the name in lower case form the key, here "NAME:cleo", so it cannot be mistaken
  // for a client identifier of hex digits.
  EXPECT_EQ(entry(std::string(kNameBanKeyPrefix) + "cleo"), "cleo");
  EXPECT_EQ(banFile(), R"({"NAME:cleo":"cleo"})");
  // It is listed and lifted like any other.
  queue.advanceSeconds(1);
  type(alex, ".ban");
  EXPECT_EQ(answers(alex, ".ban").back(), "[Ban] cleo (Local)");
  type(alex, ".unban Cleo");
  EXPECT_TRUE(banList.entries().empty());
}

TEST_F(ModerationCommandsTest, BanListsLocalAndRelayBansAndRefuses) {
  const Lines help = {"[Ban] Ban a player (and device).",
                      "[Ban] NOTE: This will ban the device to prevent players connecting with a new name.",
                      "[Ban] List banned players : .ban", "[Ban] Ban players : .ban [Player] {Reason}",
                      "[Ban] Eg. .ban steve you griefed!"};
  const CommandCase empty[] = {
      {"nobody banned", owner, ".ban", {"[Ban] No banned users."}},
  };
  // Has to run before the entries are added below, as it expects an empty list.
  runCases(empty);

  banList.entries().set("0000000000000001", "steve");
  banList.entries().set("0000000000000002", "alex,1077");
  banList.entries().set("0000000000000003", "odd,entry,here");  // not listed
  // The number of comma-separated parts decides how an entry is shown: "steve" alone is Local,
  // "alex,1077" is Internet and loses its identifier, and a value of three parts is left out.
  const CommandCase cases[] = {
      {"one local and one relay ban",
       owner,
       ".ban",
       {"[Ban] Banned users:", "[Ban] steve (Local), alex (Internet)"}},
      {"a question", owner, ".ban ?", help},
      {"the owner", alex, ".ban Bob", {"[Ban] Error : You can't ban the world owner!"}},
      {"nobody", alex, ".ban Zed", {"[Ban] Error : Player 'Zed' not found."}},
      {"without the code",
       cleo,
       ".ban Alex",
       {"[Ban] Error : You do not have permission to use this command."}},
  };
  runCases(cases);
  // The refused bans added nothing, and the entry that was not listed is still kept.
  EXPECT_EQ(banList.entries().size(), 3u);
  EXPECT_FALSE(alex->kicked || cleo->kicked);
}

TEST_F(ModerationCommandsTest, UnbanRemovesEveryEntryOfTheName) {
  // Side by side, so that removing during the walk would skip the second.
  banList.entries().set("0000000000000001", "steve");
  // Added before the entry ending in 2 on purpose: the list keeps insertion order, so the two
  // entries for steve stay neighbours. Only the part before the comma counts as the name, which is
  // why ".unban STEVE" takes both.
  banList.entries().set("0000000000000003", "steve,1077");
  banList.entries().set("0000000000000002", "alex");
  // Puts all three entries on disk, so the file compared at the end shows that the command itself
  // saved the removal.
  banList.saveBanList();
  const Lines help = {"[UnBan] Unban a player (and device).",
                      "[UnBan] NOTE: This will unban the device not just the player.",
                      "[UnBan] Usage : .unban [Player]"};
  const CommandCase cases[] = {
      {"two entries", owner, ".unban STEVE", {"[UnBan] steve was unbanned."}},
      {"gone already", owner, ".unban steve", {"[UnBan] Error : Player 'steve' not found."}},
      {"no argument", owner, ".unban", help},
      {"a question", owner, ".unban ?", help},
      {"two arguments", owner, ".unban alex now", help},
  };
  runCases(cases);
  EXPECT_EQ(banFile(), R"({"0000000000000002":"alex"})");
}

TEST_F(ModerationCommandsTest, LocksOfOnePlayerAndOfEverybody) {
  const Lines help = {"[Lock] Locks a player in position (prevents movement).", "[Lock] List status | .lo",
                      "[Lock] All: .lo all [ON|OFF]", "[Lock] A player: .lo [Player] [ON|OFF]"};
  // One sequence: while the global lock is on, a change for a single player is refused and the
  // status shows ON for everybody, whatever their own flags. After "all off" Cleo is locked alone,
  // and the next status shows just that one lock. The remaining cases must change nothing.
  const CommandCase cases[] = {
      {"everybody", owner, ".lo all on", {"[Lock] All players are now LOCKED."}},
      {"one player under the global lock",
       alex,
       ".lo Cleo off",
       {"[Lock] All players are currently locked,", "[Lock] Turn off with '.lo all off' first."}},
      {"status under the global lock",
       alex,
       ".lo",
       {"[Lock] Alex (Me) [ON]", "[Lock] Bob (Owner) [ON]", "[Lock] Cleo [ON]"}},
      {"everybody free", owner, ".LO ALL Off", {"[Lock] All players are now UNLOCKED."}},
      {"one player", owner, ".lo cleo ON", {"[Lock] Cleo has been LOCKED."}},
      {"the owner's status",
       owner,
       ".lo",
       {"[Lock] Bob (Me/Owner) [OFF]", "[Lock] Alex [OFF]", "[Lock] Cleo [ON]"}},
      {"the owner", alex, ".lo bob on", {"[Lock] You can't lock the owner!"}},
      {"nobody", owner, ".lo zed on", help},
      {"another state", owner, ".lo cleo maybe", help},
      {"everybody, another state", owner, ".lo all maybe", help},
      {"a question", owner, ".lo ? on", help},
      {"two words", owner, ".lo cleo", help},
      {"without the code",
       cleo,
       ".lo alex on",
       {"[Lock] Error : You do not have permission to use this command."}},
  };
  runCases(cases);
  EXPECT_TRUE(cleo->positionLocked);
  EXPECT_FALSE(alex->positionLocked || session.owner.globalPositionLock);
  // The lock is the session's, not stored by ".lo".
  EXPECT_FALSE(documents.exists("_00000000"));
}

TEST_F(ModerationCommandsTest, InvisibilityOfOneselfAndOfOthers) {
  const Lines help = {"[Invisible] Make yourself/player invisible.", "[Invisible] Show Status : .in",
                      "[Invisible] Yourself : .in me ON", "[Invisible] A player : .in [Player] ON"};
  // The word count is checked before the permission, so Cleo gets the help for two or four words
  // and a refusal for three. The refusal is worded differently for oneself and for others. Setting
  // a state that already holds is an error, which makes each repeated line depend on the one
  // before. The owner may name himself, but Alex may not name him.
  const CommandCase cases[] = {
      {"two words: help without the gate", cleo, ".in me", help},
      {"four words: help", cleo, ".in me on now", help},
      {"status without the code",
       cleo,
       ".in",
       {"[Invisible] Error : You do not have permission to use this command."}},
      {"oneself without the code",
       cleo,
       ".in ME on",
       {"[Invisible] Error : You do not have permission to use this command."}},
      {"another without the code",
       cleo,
       ".in alex on",
       {"[Invisible] You do not have permission to change visibility for other players."}},
      {"oneself", alex, ".in me ON", {"[Invisible] You are now Invisible."}},
      {"oneself again", alex, ".in Me on", {"[Invisible] Error : You are already Invisible!"}},
      {"another", alex, ".in cleo on", {"[Invisible] Cleo is now Invisible."}},
      {"another again", alex, ".in Cleo ON", {"[Invisible] Error : Cleo is already Invisible!"}},
      {"status",
       alex,
       ".in",
       {"[Invisible] Alex (Me) [ON]", "[Invisible] Bob (Owner) [OFF]", "[Invisible] Cleo [ON]"}},
      {"the owner by a player",
       alex,
       ".in bob on",
       {"[Invisible] Error : Sorry, you cannot change visibility for the world owner!"}},
      {"nobody", alex, ".in zed on", help},
      {"another state", alex, ".in me maybe", help},
      {"a question", alex, ".in ? on", help},
      {"another visible", alex, ".in cleo off", {"[Invisible] Cleo is now Visible"}},
      {"another visible again", alex, ".in cleo off", {"[Invisible] Error : Cleo is already Visible!"}},
      {"oneself visible", alex, ".in me off", {"[Invisible] You are now Visible"}},
      {"oneself visible again", alex, ".in me off", {"[Invisible] Error : You are already Visible!"}},
      {"the owner himself", owner, ".in Bob on", {"[Invisible] Bob is now Invisible."}},
  };
  runCases(cases);
  // The last case leaves the owner invisible, while Alex and Cleo were both switched back on the
  // way.
  EXPECT_TRUE(owner->invisible);
  EXPECT_FALSE(alex->invisible || cleo->invisible);
}

// Making Cleo visible again shows Cleo, at her own stored position, not the commander.
TEST_F(ModerationCommandsTest, VisibilityChangesNameTheirTarget) {
  type(alex, ".in me on");
  queue.advanceSeconds(1);
  type(alex, ".in cleo on");
  queue.advanceSeconds(1);
  type(alex, ".in cleo off");
  queue.advanceSeconds(1);
  type(alex, ".in me off");
  // Both lists hold targets in the order of the commands. Had the commander been recorded instead,
  // each list would read Alex twice.
  EXPECT_EQ(visibilityChanges(Path::Hide), (std::vector<PlayerPtr>{alex, cleo}));
  EXPECT_EQ(visibilityChanges(Path::Unhide), (std::vector<PlayerPtr>{cleo, alex}));
  EXPECT_FALSE(alex->invisible || cleo->invisible);
}

TEST_F(ModerationCommandsTest, PlayerLimitWithItsWarningsIsStoredInTheOwnersFile) {
  session.worldSeed = 0x3039;
  const Lines help = {"[PlayerLimit] Set a player limit. NOTE: setting this to 1 means noone can join.",
                      "[PlayerLimit] Show : .pl", "[PlayerLimit] Set : .pl [No of Players]",
                      "[PlayerLimit] Remove : .pl off"};
  const std::string less =
      "[PlayerLimit] WARNING : Player limit (1) is less than current number of players (3). If "
      "a player disconnects they won't be able to join again !";
  // Three players are connected, so 1 draws the "less than" warning and 3 the "same as" one. The
  // refused 5 and 99999999999 leave the limit at 1, as the ".pl" after them shows; the second does
  // not fit 32 bits and must count as too large instead of wrapping round. A sign is not accepted
  // as part of a number.
  const CommandCase cases[] = {
      {"no limit", owner, ".pl", {"[PlayerLimit] Player limit OFF."}},
      {"one", owner, ".pl 1", {"[PlayerLimit] Player limit set to 1.", less}},
      {"five",
       owner,
       ".pl 5",
       {"[PlayerLimit] ERROR: Player limit must be between 0 and 4. MCPE has a max limit of 4 players :("}},
      {"far too many",
       owner,
       ".pl 99999999999",
       {"[PlayerLimit] ERROR: Player limit must be between 0 and 4. MCPE has a max limit of 4 players :("}},
      {"shown, kept at one", owner, ".pl", {"[PlayerLimit] Player limit 1.", less}},
      {"zero", owner, ".pl 0", help},
      {"a question", owner, ".pl ?", help},
      {"a sign", owner, ".pl +2", help},
      {"three for three",
       owner,
       ".pl 3",
       {"[PlayerLimit] Player limit set to 3.",
        "[PlayerLimit] WARNING : Player limit (3) is same as number of connected players (3). No new players "
        "can "
        "join!"}},
      {"without the code",
       alex,
       ".pl 2",
       {"[PlayerLimit] Error : You do not have permission to use this command."}},
  };
  runCases(cases);
  // Still 3, because Alex's ".pl 2" was refused even though his group is "Full".
  EXPECT_EQ(session.owner.playerJoinLimit, 3);

  // Stored with the global lock in the owner's file of this world.
  session.owner.globalPositionLock = true;
  queue.advanceSeconds(1);
  // Saving writes the owner's settings as a whole, so the global lock set only in memory just
  // above has to reach the file together with the new limit.
  type(owner, ".pl 2");
  OwnerWorldSettings restored;
  ASSERT_TRUE(playerData.loadPlayerData(*owner, true, 0x3039, restored));
  EXPECT_EQ(restored.playerJoinLimit, 2);
  EXPECT_TRUE(restored.globalPositionLock);

  const CommandCase off[] = {
      {"off", owner, ".pl OFF", {"[PlayerLimit] Player limit is OFF."}},
  };
  runCases(off);
  ASSERT_TRUE(playerData.loadPlayerData(*owner, true, 0x3039, restored));
  // No limit is stored as 0.
  EXPECT_EQ(restored.playerJoinLimit, 0);
}

TEST_F(ModerationCommandsTest, LimitOfOneWithOnlyTheOwnerWarnsThatItIsReached) {
  // With Alex and Cleo gone one player is left, so a limit of 1 equals the count. In the test
  // above the same ".pl 1" was below a count of three and gave the other warning.
  players.remove(alex->chp);
  players.remove(cleo->chp);
  const CommandCase cases[] = {
      {"one with the owner alone",
       owner,
       ".pl 1",
       {"[PlayerLimit] Player limit set to 1.",
        "[PlayerLimit] WARNING : Player limit (1) is same as number of connected players (1). No new players "
        "can "
        "join!"}},
  };
  runCases(cases);
}

}  // namespace
}  // namespace zarn::server::testing
