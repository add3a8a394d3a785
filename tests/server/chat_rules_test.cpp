// The chat rule and the command interpreter through the frame processor: relay, private chat,
// the command prelude, the gates and the answers of the interpreter's own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rules_fixture.h"
#include "util/utf8_case.h"

namespace zarn::server::testing {
namespace {

using codec::DirectionToClient;
using codec::DirectionToFakePlayer;
using codec::DirectionToServer;

TEST(ChatWords, SplitAtSingleSpacesWithoutEmptyPieces) {
  EXPECT_EQ(chatWords("  .h   3 "), (std::vector<std::string>{".h", "3"}));
  EXPECT_EQ(chatWords(""), std::vector<std::string>{});
  EXPECT_EQ(chatWords("a\tb c"), (std::vector<std::string>{"a\tb", "c"}));
}

TEST(CommandTable, EveryWordOnceAndUpperCase) {
  std::set<std::string_view> seen;
  for (const CommandEntry& e : commandTable()) {
    EXPECT_TRUE(seen.insert(e.word).second) << e.word;
    EXPECT_EQ(util::utf8ToUpper(e.word), e.word);
    EXPECT_EQ(e.gate == CommandGate::code || e.gate == CommandGate::codeInBody, !e.code.empty()) << e.word;
  }
  EXPECT_EQ(seen.size(), 34u);
}

class ChatRulesTest : public RulesFixture {
 protected:
  ChatRulesTest() {
    alex = addPlayer("Alex", 5);
    cleo = addPlayer("Cleo", 6);
  }

  Outcome type(const PlayerPtr& who, std::string_view message,
               std::optional<std::string> source = std::nullopt) {
    const std::string from = source ? *source : who->name;
    if (who == players.hostPlayer)
      return run(chatPacket(from, message), DirectionToFakePlayer, players.fakePlayer);
    return run(chatPacket(from, message), DirectionToServer, who);
  }

  std::size_t count(const PlayerPtr& player, std::string_view line) const {
    const auto all = lines(player);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string(line)));
  }

  PlayerPtr alex, cleo;
};

TEST_F(ChatRulesTest, HelpWordInAnyCaseChoosesItsPage) {
  struct Case {
    const char* line;
    const char* firstLine;
  };
  const Case cases[] = {
      {".h", "[Help] List of available commands:"},
      {".HELP", "[Help] List of available commands:"},
      {".Help 2", "[Help] .g Give yourself/player an item."},
      {".h 3", "[Help] .kick Kick a player."},
      {".h 4", "[Help] .chat Private chat a player."},
      {".h +5", "[Help] .v Turn Voice Chat on/off."},
      {".h 6", "[Help] List of available commands:"},
      {".h 1", "[Help] List of available commands:"},
      {".h x", "[Help] List of available commands:"},
      {".h ?", "[Help] List of available commands:"},
      {".h 3x", "[Help] .kick Kick a player."},
      {".h -3", "[Help] List of available commands:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    injector.sent.clear();
    queue.advanceSeconds(1);
    EXPECT_EQ(type(alex, c.line).kind, Outcome::dropped);
    const auto got = lines(alex);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], c.line);  // the echo: no header, before the answer
    EXPECT_EQ(got[1], c.firstLine);
  }
  injector.sent.clear();
  type(alex, ".h 3");  // a new line, no repeat
  EXPECT_EQ(lines(alex), (std::vector<std::string>{
                             ".h 3", "[Help] .kick Kick a player.", "[Help] .ban Ban a player (and device).",
                             "[Help] .unban Unban a player (and device).", "[Help] .h Show command help.",
                             "[Help] .msg Private message a player.", "[Help] For page 4 type: .h 4"}));
}

TEST_F(ChatRulesTest, EchoForEveryWordButMsg) {
  type(alex, ".l");
  EXPECT_EQ(lines(alex).front(), ".l");
  injector.sent.clear();
  type(alex, ".msg Cleo hi");
  EXPECT_EQ(lines(alex), std::vector<std::string>{"[Msg] -> (Cleo) hi"});
  // Refused and unknown words are echoed too, before their answer.
  injector.sent.clear();
  type(alex, ".k Cleo");
  type(alex, ".foo");
  EXPECT_EQ(said(alex),
            ".k CleoError : You do not have permission to use this command..fooError : .FOO is an "
            "invalid command.");
}

TEST_F(ChatRulesTest, RepeatWithinTheWindowRunsOnceAndABurstStaysSuppressed) {
  const char* help = "[Help] List of available commands:";
  type(alex, ".h");
  for (int i = 0; i < 4; ++i) {
    queue.advanceSeconds(0.15);
    EXPECT_EQ(type(alex, ".h").kind, Outcome::dropped);
  }
  EXPECT_EQ(count(alex, help), 1u);
  queue.advanceSeconds(0.25);
  type(alex, ".h");
  EXPECT_EQ(count(alex, help), 2u);
  // Another line in between is no repeat.
  type(alex, ".h 2");
  type(alex, ".h");
  EXPECT_EQ(count(alex, help), 3u);
}

TEST_F(ChatRulesTest, CommandWhoseSourceNamesAnotherPlayerIsDroppedSilently) {
  EXPECT_EQ(type(alex, ".h", "Cleo").kind, Outcome::dropped);
  EXPECT_EQ(type(alex, ".h", "Nobody").kind, Outcome::dropped);
  EXPECT_TRUE(injector.sent.empty());
  EXPECT_TRUE(alex->lastMsg.empty() && cleo->lastMsg.empty());
}

TEST_F(ChatRulesTest, OwnersCommandRunsOnceOnItsWayToTheFakePlayer) {
  // Towards a remote player: the game passing the owner's line on. Dropped, not run.
  EXPECT_EQ(run(chatPacket("Bob", ".h"), DirectionToClient, alex).kind, Outcome::dropped);
  EXPECT_TRUE(injector.sent.empty());
  EXPECT_EQ(type(players.hostPlayer, ".h").kind, Outcome::dropped);
  const auto got = lines(players.hostPlayer);
  ASSERT_EQ(got.size(), 6u);  // no echo for the owner
  EXPECT_EQ(got[0], "[Help] List of available commands:");
  EXPECT_TRUE(lines(alex).empty());
  // Owner-only words: the owner passes, a player is told.
  injector.sent.clear();
  type(players.hostPlayer, ".sp Alex Full");
  EXPECT_EQ(said(players.hostPlayer), "'Alex' now has 'Full' permissions.");
  type(alex, ".SP Alex Full");
  EXPECT_EQ(lines(alex),
            (std::vector<std::string>{".SP Alex Full", "[SetPerm] Error : Only the world owner can ",
                                      "[SetPerm] use this command!"}));
}

TEST_F(ChatRulesTest, DisabledCommandIsRefusedForTheOwnerToo) {
  other = {{"disabledCommands", " KICK  BAN "}, {"disableReason", "Kicking is off here."}};
  type(players.hostPlayer, ".kick Alex");
  EXPECT_EQ(lines(players.hostPlayer), std::vector<std::string>{"[Kick] Kicking is off here."});
  EXPECT_TRUE(chatRules.commandAllowed(players.hostPlayer, " K ", "[Kill]"));
  alex->permissions = "Full";
  EXPECT_FALSE(chatRules.commandAllowed(alex, " BAN ", "[Ban]"));
  // Without a reason nothing is said; without the list nothing is switched off.
  other.erase("disableReason");
  injector.sent.clear();
  EXPECT_FALSE(chatRules.commandAllowed(alex, " KICK ", "[Kick]"));
  EXPECT_TRUE(injector.sent.empty());
  other = nlohmann::json::object();
  EXPECT_TRUE(chatRules.commandAllowed(alex, " KICK ", "[Kick]"));
}

TEST_F(ChatRulesTest, GroupsDecideForEverybodyButTheOwner) {
  const std::string refusal = "Error : You do not have permission to use this command.";
  EXPECT_TRUE(chatRules.commandAllowed(alex, " L ", "[List]"));
  EXPECT_FALSE(chatRules.commandAllowed(alex, " K ", "[Kill]"));
  EXPECT_EQ(said(alex), refusal);
  EXPECT_EQ(lines(alex).front().substr(0, 7), "[Kill] ");
  // A group the table does not hold is refused the same way, whatever the code.
  injector.sent.clear();
  cleo->permissions = "Gone";
  EXPECT_FALSE(chatRules.commandAllowed(cleo, " L ", "[List]"));
  EXPECT_EQ(said(cleo), refusal);
  // The warning form.
  injector.sent.clear();
  EXPECT_FALSE(chatRules.commandAllowed(alex, " XPO ", "[Experience]",
                                        "You do not have permission to give experience to other players."));
  EXPECT_EQ(said(alex), "You do not have permission to give experience to other players.");
  // Codes are matched with their spaces and their case.
  groups.set("Default", " KICK ");
  EXPECT_FALSE(chatRules.commandAllowed(alex, " K ", "[Kill]"));
  groups.set("Default", " k ");
  EXPECT_FALSE(chatRules.commandAllowed(alex, " K ", "[Kill]"));
  EXPECT_TRUE(chatRules.commandAllowed(players.hostPlayer, " K ", "[Kill]"));
}

TEST_F(ChatRulesTest, RetiredWordsGameModeAndUnknownWords) {
  const std::string soon = "But don't worry, this, mods and other commands coming soon using a new method!";
  struct Case {
    const char* line;
    const char* header;
    std::string text;
  };
  const Case cases[] = {
      {".he", "[Heal]", "Sorry, Healing no longer works in MCPE 0.11+ :( Use .ef healing instead"},
      {".IK", "[InsKill]", "Sorry, Instant Kill no longer works in MCPE 0.11+ :( " + soon},
      {".ah", "[AutoHeal]", "Sorry, Auto Heal no longer works in MCPE 0.11+ :( Use .ef healing instead."},
      {".tp Cleo", "[Teleport]", "Sorry, Teleport no longer works in MCPE 0.11+ :( " + soon},
      {".ss", "[SetSpawn]", "Sorry, Set Spawn no longer works in MCPE 0.11+ :( " + soon},
      {".cp", "[Checkpoint]", "Sorry, Checkpoint no longer works in MCPE 0.11+ :( " + soon},
      {".a", "[Ascend]", "Sorry, Ascend no longer works in MCPE 0.11+ :( " + soon},
      {".d", "[Descend]", "Sorry, Descend no longer works in MCPE 0.11+ :( " + soon},
      {".gm 1", "[GameMode]", "This command is coming soon! Half way there :)"},
      {".foo", "[Command]", "Error : .FOO is an invalid command."},
      {".", "[Command]", "Error : . is an invalid command."},
      {".ké", "[Command]", "Error : .KÉ is an invalid command."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    injector.sent.clear();
    queue.advanceSeconds(1);
    EXPECT_EQ(type(players.hostPlayer, c.line).kind, Outcome::dropped);
    EXPECT_EQ(said(players.hostPlayer), c.text);
    EXPECT_TRUE(lines(players.hostPlayer).front().starts_with(std::string(c.header) + " "));
  }
}

TEST_F(ChatRulesTest, PrivateChatReachesOnlyThePartner) {
  alex->chatPlayer = cleo;
  EXPECT_EQ(type(alex, "hello there").kind, Outcome::dropped);
  EXPECT_EQ(lines(alex), std::vector<std::string>{"[Chat] -> (Cleo) hello there"});
  EXPECT_EQ(lines(cleo), std::vector<std::string>{"[Chat] <- (Alex) hello there"});
  // The same line again at once is a repeat.
  EXPECT_EQ(type(alex, "hello there").kind, Outcome::dropped);
  EXPECT_EQ(lines(cleo).size(), 1u);

  // The game passing a private line on, to a player or to the fake player: dropped.
  EXPECT_EQ(run(chatPacket("Alex", "x"), DirectionToClient, cleo).kind, Outcome::dropped);
  EXPECT_EQ(run(chatPacket("Alex", "x"), DirectionToFakePlayer, players.fakePlayer).kind, Outcome::dropped);
  EXPECT_EQ(lines(cleo).size(), 1u);

  // The owner's private line goes to his partner.
  players.hostPlayer->chatPlayer = cleo;
  EXPECT_EQ(type(players.hostPlayer, "psst").kind, Outcome::dropped);
  EXPECT_EQ(lines(cleo).back(), "[Chat] <- (Bob) psst");
  EXPECT_TRUE(lines(players.hostPlayer).empty());
}

// A player whose name is not UTF-8 is known by its valid form (made at his login); his game still
// sends the bytes he chose. His lines find him, and what zarn tells from them is valid text.
TEST_F(ChatRulesTest, LinesOfAPlayerWhoseNameIsNotUtf8FindHim) {
  const PlayerPtr bad = addPlayer("bad\xEF\xBF\xBD", 7);
  bad->chatPlayer = cleo;
  EXPECT_EQ(type(bad, "hi\xFF there", "bad\xFF").kind, Outcome::dropped);
  EXPECT_EQ(lines(bad), std::vector<std::string>{"[Chat] -> (Cleo) hi\xEF\xBF\xBD there"});
  EXPECT_EQ(lines(cleo), std::vector<std::string>{"[Chat] <- (bad\xEF\xBF\xBD) hi\xEF\xBF\xBD there"});
  // A line that is his goes on to the game as he sent it.
  bad->chatPlayer = nullptr;
  EXPECT_EQ(type(bad, "hello\xC0", "bad\xFF").kind, Outcome::left);
}

TEST_F(ChatRulesTest, PrivateLineInAnotherPlayersNameIsDropped) {
  cleo->chatPlayer = alex;
  EXPECT_EQ(type(alex, "I am Cleo", "Cleo").kind, Outcome::dropped);
  EXPECT_TRUE(injector.sent.empty());
  EXPECT_TRUE(cleo->lastMsg.empty());
}

TEST_F(ChatRulesTest, OrdinaryLinesRenamedAndSourcelessOnes) {
  // No source: our own notices; never passed on in any direction.
  for (Direction d : {DirectionToClient, DirectionToServer, DirectionToFakePlayer})
    EXPECT_EQ(run(chatPacket("", "• notice"), d, alex).kind, Outcome::dropped);

  EXPECT_EQ(type(alex, "hi all").kind, Outcome::left);
  EXPECT_EQ(type(alex, "   ").kind, Outcome::left);  // no words: an ordinary line

  // Renamed at login: his lines reach the game under the name it knows.
  players.setName(alex, "alex2");
  alex->uoldname = "ALEX";
  util::Bytes line = chatPacket("Alex", "hi");
  line.push_back(0x33);  // carried along
  const Outcome out = run(line, DirectionToServer, alex);
  ASSERT_EQ(out.kind, Outcome::changed);
  util::Bytes expected = chatPacket("alex2", "hi");
  expected.push_back(0x33);
  EXPECT_EQ(hexOf(out.packet), hexOf(expected));
  // Renamed, his command lines are his: the sender check sees the new name.
  EXPECT_EQ(type(alex, ".h", "ALEX").kind, Outcome::dropped);
  EXPECT_EQ(lines(alex).front(), ".h");
  // Other directions keep the source.
  EXPECT_EQ(run(chatPacket("Alex", "hi"), DirectionToClient, cleo).kind, Outcome::left);
}

// A line split in two, fragment 0 first: its fate is decided on fragment 0 when that tells it; a
// command, or a private line, is refused there and runs once the whole line has come.
TEST_F(ChatRulesTest, SplitLineIsDecidedOnItsBeginningOrRunsWhenWhole) {
  alex->uoldname = "ALEXANDER";
  struct Case {
    const char* name;
    std::string source;
    std::string message;
    std::size_t cut;  // bytes of the wrapped packet in fragment 0
    Outcome::Kind first;
    std::size_t linesToAlex;  // once the line is whole: the echo and the help page of a command
  };
  const Case kCases[] = {
      {"an ordinary line goes on", "Alex", "hello there", 13, Outcome::left, 0},
      {"a command is refused at once and runs when whole", "Alex", ".h", 12, Outcome::dropped, 7},
      {"one byte tells nothing", "Alex", ".h", 1, Outcome::dropped, 7},
      {"the source cut short tells nothing", "Alex", "hello", 5, Outcome::dropped, 0},
      {"only spaces so far", "Alex", "   .h", 13, Outcome::dropped, 7},
      {"a renamed source is rewritten in fragment 0", "Alexander", "hello there", 17, Outcome::changed, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    injector.sent.clear();
    queue.advanceSeconds(1);
    const SplitRun r = runSplit(chatPacket(c.source, c.message), c.cut, alex);
    EXPECT_EQ(r.first.kind, c.first);
    EXPECT_TRUE(r.lastAsItCame);
    EXPECT_EQ(lines(alex).size(), c.linesToAlex);
  }
  // The private line of a player in a private chat: its text reaches the partner once it is whole.
  alex->chatPlayer = cleo;
  injector.sent.clear();
  const SplitRun r = runSplit(chatPacket("Alex", "psst, over here"), 12, alex);
  EXPECT_EQ(r.first.kind, Outcome::dropped);
  EXPECT_EQ(count(cleo, "[Chat] <- (Alex) psst, over here"), 1u);
}

// A client sends only chat lines: towards the game anything else of this identifier is dropped
// rather than passed on unchecked; from the game it goes on as it came.
TEST_F(ChatRulesTest, OtherTypesAndBrokenLengthsAreDroppedTowardsTheGameOnly) {
  util::Bytes other = chatPacket("", ".h");
  other[1] = 0;  // raw text
  util::Bytes cut = chatPacket("Alex", ".h");
  cut.pop_back();
  util::Bytes noMessageLength = chatPacket("Alex", "");
  noMessageLength.resize(noMessageLength.size() - 2);
  const util::Bytes kPackets[] = {other, cut, noMessageLength, util::Bytes{ids.TEXT_PACKET}};
  for (const util::Bytes& packet : kPackets) {
    SCOPED_TRACE(util::stringWithHexFromData(packet));
    EXPECT_EQ(run(packet, DirectionToServer, alex).kind, Outcome::dropped);
    EXPECT_EQ(run(packet, DirectionToClient, alex).kind, Outcome::left);
  }
  EXPECT_TRUE(injector.sent.empty());
}

}  // namespace
}  // namespace zarn::server::testing
