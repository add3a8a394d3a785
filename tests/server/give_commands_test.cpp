// The give commands through the chat rule, on a manual clock: what they answer, what they refuse,
// the packets they put into the game and when, and how the fake player or the player is moved.
#include "server/give_commands.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "rules_fixture.h"
#include "test_catalogue.h"

namespace zarn::server::testing {
namespace {

using codec::DirectionToFakePlayer;
using codec::DirectionToServer;

// Records every move with the number of packets sent before it, so a test reads the order of
// moves and sends; the record keeps the position as the relay's mover does.
class RecordingMover final : public PlayerMover {
 public:
  struct Move {
    bool intoGame;  // movePlayerSS
    PlayerPtr player;
    float fx, fy, fz, fyaw, fpitch, fbodyyaw;
    // The size of the injector's record when the move was made. If it equals the size at the end
    // of a test, nothing was sent after the move.
    std::size_t sentBefore;
  };
  // Keeps a reference to the injector, so the injector must outlive the mover. In the fixture
  // below it belongs to the base class and does.
  explicit RecordingMover(const RecordingInjector& injector) : injector_(injector) {}
  void movePlayer(const PlayerPtr& p, float x, float y, float z, float yaw, float pitch,
                  float body) override {
    record(false, p, x, y, z, yaw, pitch, body);
  }
  void movePlayerSS(const PlayerPtr& p, float x, float y, float z, float yaw, float pitch,
                    float body) override {
    record(true, p, x, y, z, yaw, pitch, body);
  }
  std::vector<Move> moves;

 private:
  // The coordinates are copied into the record before the player is changed, so a later move of
  // the same player leaves earlier entries as they were. A null player is recorded but has no
  // position to update.
  void record(bool ss, const PlayerPtr& p, float x, float y, float z, float yaw, float pitch, float body) {
    moves.push_back({ss, p, x, y, z, yaw, pitch, body, injector_.sent.size()});
    if (p) p->fx = x, p->fy = y, p->fz = z, p->fyaw = yaw, p->fpitch = pitch, p->fbodyyaw = body;
  }
  const RecordingInjector& injector_;
};

class GiveCommandsTest : public RulesFixture {
 protected:
  // The command object gets the mover by reference, so the mover is declared before it among the
  // members; members are built in the order of declaration, whatever this list says.
  GiveCommandsTest() : mover(injector), give(testCatalogue(), ids, hosting, mover) {
    // Without this pointer the chat rules would not reach the object under test, and its pending
    // count would say nothing about the typed lines.
    chatRules.context().give = &give;
    // Each permission stands between spaces. " EF " and " XP " allow a command for oneself, " EFO
    // " and " XPO " for other players; " G " alone covers both.
    groups.set("Givers", " G  EF  EFO  XP  XPO ");
    alex = addPlayer("Alex", 5, "Givers");
    steve = addPlayer("Steve", 6, "Default");
    // Deliveries are refused for a target outside the overworld, so everybody starts inside it;
    // the Nether test clears the flag again.
    for (const PlayerPtr& p : {alex, steve, players.hostPlayer}) p->inOVERWORLD = true;
    // These coordinates are exact in binary, so the tests can compare the floats with == and need
    // no tolerance.
    alex->fx = 10.5f, alex->fy = 70.0f, alex->fz = -3.25f, alex->fyaw = 45.0f, alex->fbodyyaw = 40.0f;
    steve->fx = 1.0f, steve->fy = 2.0f, steve->fz = 3.0f;
    players.hostPlayer->fx = 100.75f, players.hostPlayer->fy = 64.0f, players.hostPlayer->fz = 200.5f;
    // The fake player starts at the owner's x and z but at height 600, the place the owner's
    // delivery has to return him to.
    players.fakePlayer->fx = 100.75f, players.fakePlayer->fy = 600.0f, players.fakePlayer->fz = 200.5f;
  }

  // `who` types `line` (a fresh line each time: the repeat guard stays out of the way).
  void type(const PlayerPtr& who, std::string_view line) {
    // A full second is also longer than the half-second delivery delay, so a delivery still
    // waiting from an earlier line goes out here, before the new line is typed.
    queue.advanceSeconds(1);
    if (who == players.hostPlayer)
      run(chatPacket(who->name, line), DirectionToFakePlayer, players.fakePlayer);
    else
      run(chatPacket(who->name, line), DirectionToServer, who);
  }
  // What `who` was told, each notice whole with its header (the lines of a wrapped notice joined
  // again: all but its last end with a space), the echo of his own line left out.
  std::vector<std::string> notices(const PlayerPtr& who) const {
    // Works on the wrapped lines: "[Give] a " followed by "[Give] b" becomes "[Give] a b". The
    // echo is told apart by its first character, as a typed command doesn't start with "[".
    std::vector<std::string> out;
    bool continued = false;
    for (const std::string& line : lines(who)) {
      if (!line.starts_with("[")) continue;
      if (continued)
        out.back() += line.substr(line.find("] ") + 2);
      else
        out.push_back(line);
      // Judged by the raw line just read, so a notice may run over three lines or more. The texts
      // therefore rely on a notice's last line not ending with a space.
      continued = line.ends_with(' ');
    }
    return out;
  }
  // The packets sent into the game other than chat lines, as bytes.
  std::vector<RecordingInjector::Sent> gamePackets() const {
    std::vector<RecordingInjector::Sent> out;
    for (const auto& s : injector.sent) {
      const util::Bytes b = util::dataFromHexString(s.hex);
      // The emptiness check comes before b[0] is read. Answers to the players are text packets, so
      // without the last condition each notice would count as a delivery.
      if (s.path != RecordingInjector::Path::CS && !b.empty() && b[0] != ids.TEXT_PACKET) out.push_back(s);
    }
    return out;
  }
  // The expected drop as hex: packet id, 00, item (2 bytes), count (1), meta (2), then the length
  // of the item data (2). drop(3, 64, 0) ends in 0003 40 0000 0000, where the last 0000 means no
  // enchantments.
  std::string drop(int item, int count, int meta, const char* data = "0000") const {
    char text[64];
    std::snprintf(text, sizeof text, "%02X00%04X%02X%04X%s", ids.DROP_ITEM_PACKET, item, count, meta, data);
    return text;
  }
  // Forgets the records but not the clock, the groups or the deliveries still waiting. A case
  // should therefore run past the delay before the next one, or its drop turns up there.
  void reset() {
    injector.sent.clear();
    mover.moves.clear();
  }

  RecordingMover mover;
  GiveCommands give;
  PlayerPtr alex, steve;
};

const std::vector<std::string> kGiveHelp = {
    "[Give] Give yourself/player an item.",
    "[Give] Yourself: .g [item:type]{,enchantment:level,..} {qty}",
    "[Give] Player: .g [Player] [item:type]{,enchantment:level,..} [qty]",
    "[Give] Eg : .g ironsword,power:2,punch:4",
    "[Give] Eg : .g ironsword,all:255",
    "[Give] Eg : .g spawnegg:zombie",
    "[Give] Eg : .g dirt"};

// The number of words after ".g" decides their meaning: one is the item, two are item and
// quantity, three are player, item and quantity. A quantity that is zero, negative or no number
// brings the help, one above 255 an error of its own.
TEST_F(GiveCommandsTest, GiveLinesOfARemotePlayer) {
  struct Case {
    const char* line;
    PlayerPtr target;  // none: nothing is given
    const char* dropHex;
    std::vector<std::string> said;  // everything Alex is told, header included
  };
  // Named variables because the cases keep bare c_str() pointers into them; a temporary string
  // would be gone before the loop reads it.
  const std::string dirt1 = drop(3, 1, 0), dirt64 = drop(3, 64, 0);
  const Case cases[] = {
      {".g dirt", alex, dirt1.c_str(), {"[Give] Given 1 Dirt to Alex (Enchantments: None)"}},
      {".g dirt 64", alex, dirt64.c_str(), {"[Give] Given 64 Dirt to Alex (Enchantments: None)"}},
      {".g steve dirt 64", steve, dirt64.c_str(), {"[Give] Given 64 Dirt to Steve (Enchantments: None)"}},
      {".G STEVE dirt 64", steve, dirt64.c_str(), {"[Give] Given 64 Dirt to Steve (Enchantments: None)"}},
      {".g dirt 0", nullptr, nullptr, kGiveHelp},
      {".g dirt abc", nullptr, nullptr, kGiveHelp},
      {".g dirt -5", nullptr, nullptr, kGiveHelp},
      {".g", nullptr, nullptr, kGiveHelp},
      {".g ?", nullptr, nullptr, kGiveHelp},
      {".g dirt 300", nullptr, nullptr, {"[Give] Error : Quantity must be 1-255."}},
      {".g dirt 99999999999", nullptr, nullptr, {"[Give] Error : Quantity must be 1-255."}},
      // The item is looked at first: three words make "steve" the item.
      {".g steve dirt",
       nullptr,
       nullptr,
       {"[Give] Error - 'steve' is an invalid item, and no similar items were found in the item list."}},
      {".g nobody dirt 64", nullptr, nullptr, {"[Give] Error : Player 'nobody' not found."}},
      {".g wool", nullptr, nullptr, {}},  // the checker's type list, checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    type(alex, c.line);
    // Nothing is given before half a second has passed.
    EXPECT_TRUE(gamePackets().empty());
    queue.advanceSeconds(GiveCommands::kDeliveryDelaySeconds);
    const auto packets = gamePackets();
    if (!c.target) {
      EXPECT_TRUE(packets.empty());
      EXPECT_TRUE(mover.moves.empty());
      // An empty list here means that the answers aren't compared. The case still has to send and
      // move nothing.
      if (!c.said.empty()) {
        EXPECT_EQ(notices(alex), c.said);
      }
      continue;
    }
    // Exactly one move: a remote player is turned once and not moved back, unlike the fake player
    // in the owner's delivery.
    ASSERT_EQ(mover.moves.size(), 1u);
    const auto& m = mover.moves[0];
    EXPECT_TRUE(m.intoGame);
    EXPECT_EQ(m.player, c.target);
    EXPECT_EQ(m.fpitch, -90.0f);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].path, RecordingInjector::Path::SS);
    EXPECT_EQ(packets[0].player, c.target);
    EXPECT_TRUE(packets[0].encap && packets[0].encappedPacket);
    EXPECT_EQ(hexOf(util::dataFromHexString(packets[0].hex)), c.dropHex);
    // The answer goes to Alex, who typed the line, also when Steve is the one who gets the item.
    EXPECT_EQ(notices(alex), c.said);
  }
  EXPECT_EQ(give.pendingDeliveries(), 0u);
}

TEST_F(GiveCommandsTest, TheTargetTurnsToLookDownWhereHeStandsThenDropsAsHimself) {
  type(alex, ".g dirt");
  // The clock hasn't moved since the line was typed, so the turn is made at once and only the drop
  // waits. Place, yaw and body yaw are the fixture's values; the pitch alone becomes -90.
  ASSERT_EQ(mover.moves.size(), 1u);
  const auto& m = mover.moves[0];
  EXPECT_EQ(std::tie(m.fx, m.fy, m.fz, m.fyaw, m.fpitch, m.fbodyyaw),
            std::make_tuple(10.5f, 70.0f, -3.25f, 45.0f, -90.0f, 40.0f));
  queue.advanceSeconds(0.49);
  EXPECT_TRUE(gamePackets().empty());
  EXPECT_EQ(give.pendingDeliveries(), 1u);
  // A target who leaves meanwhile still gets the drop, and the commander his answer.
  players.remove(alex->chp);
  queue.advanceSeconds(0.01);
  EXPECT_EQ(gamePackets().size(), 1u);
  EXPECT_EQ(notices(alex).back(), "[Give] Given 1 Dirt to Alex (Enchantments: None)");
}

// Run for both kinds of target, because a remote player's drop and the owner's drop through the
// fake player take different paths.
TEST_F(GiveCommandsTest, ASessionEndDropsTheDeliveriesOnTheirWay) {
  for (const PlayerPtr& who : {alex, players.hostPlayer}) {
    reset();
    type(who, ".g dirt");
    EXPECT_EQ(give.pendingDeliveries(), 1u);
    // Called within the half second, while the delivery is still waiting. The second that follows
    // would be long enough for the drop, and for the owner also for the fake player's return,
    // which is cancelled with it.
    give.sessionEnded();
    queue.advanceSeconds(1);
    EXPECT_TRUE(gamePackets().empty());
    EXPECT_EQ(mover.moves.size(), 1u);  // the move before the delay only
    EXPECT_EQ(give.pendingDeliveries(), 0u);
  }
}

TEST_F(GiveCommandsTest, EnchantedStackCarriesItsItemData) {
  type(alex, ".g ironsword,power:2,punch:4");
  queue.advanceSeconds(0.5);
  const auto packets = gamePackets();
  ASSERT_EQ(packets.size(), 1u);
  // | DROP | 00 | 010B iron sword | 01 | 0000 | 3000: 48 bytes, little-endian |
  // NBT: 0A 0000 (compound, no name) 09 0400 "ench" 0A 02000000 (two compounds, LE count)
  //      02 0200 "id" 1300 | 02 0300 "lvl" 0200 | 00     power 2
  //      02 0200 "id" 1400 | 02 0300 "lvl" 0400 | 00     punch 4
  //      00 (the outer compound's end, counted by the length)
  char head[8];
  // Only the packet id comes from the table; the rest is spelled out so that the byte order is
  // really tested. The length adds up as 15 bytes of opening, 2 enchantments of 16 bytes and 1
  // closing byte: 48, or 30 00 with the low byte first.
  std::snprintf(head, sizeof head, "%02X", ids.DROP_ITEM_PACKET);
  EXPECT_EQ(hexOf(util::dataFromHexString(packets[0].hex)), std::string(head) +
                                                                "00010B010000"
                                                                "3000"
                                                                "0A0000090400656E63680A02000000"
                                                                "0202006964130002030"
                                                                "06C766C020000"
                                                                "0202006964140002030"
                                                                "06C766C040000"
                                                                "00");
  // said() runs the echo and the answers together without headers or separators, which is why
  // "Given" follows "punch:4" directly.
  EXPECT_EQ(said(alex),
            ".g ironsword,power:2,punch:4Given 1 Iron Sword (Enchantment: Power (2), Punch (4)) to Alex");

  reset();
  // A level of 1000 is within the permitted 1-32767, so the item is given, but it is above 255 and
  // brings a second notice with the warning.
  type(alex, ".g ironsword,sharpness:1000");
  queue.advanceSeconds(0.5);
  const auto told = notices(alex);
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(
      said(alex).substr(said(alex).find("Given")),
      "Given 1 Iron Sword (Enchantment: Sharpness (1000)) to AlexWARNING: Using an enchantment level above "
      "255 may cause lag!");

  // A refused enchantment gives nothing; only its answer is sent.
  reset();
  type(alex, ".g ironsword,sharpness:5,bogus:1");
  queue.advanceSeconds(0.5);
  EXPECT_TRUE(gamePackets().empty());
  EXPECT_TRUE(said(alex).find("Error : 'bogus:1' - Invalid enchantment!") != std::string::npos);
  EXPECT_TRUE(said(alex).find("Given") == std::string::npos);
}

TEST_F(GiveCommandsTest, EnchantmentsBeyondOneFrameAreRefused) {
  // 21 "all" fields make 525 enchantments: more than one frame's drop can carry.
  std::string line = ".g ironsword";
  // Each "all" counts for 25 enchantments, so 21 fields make 525 and the item data would take 15 +
  // 525 * 16 + 1 = 8416 bytes. The two-byte length could still hold that; it is the frame that
  // can't.
  for (int i = 0; i < 21; ++i) line += ",all:1";
  type(alex, line);
  queue.advanceSeconds(0.5);
  EXPECT_TRUE(gamePackets().empty());
  EXPECT_EQ(notices(alex).back(), "[Give] Error : Too many enchantments for one item.");
  // 20 of them fit, and go out whole.
  reset();
  line = ".g ironsword";
  for (int i = 0; i < 20; ++i) line += ",all:1";
  type(alex, line);
  queue.advanceSeconds(0.5);
  ASSERT_EQ(gamePackets().size(), 1u);
  const util::Bytes bytes = util::dataFromHexString(gamePackets()[0].hex);
  // 7 bytes up to the meta, 2 for the length, 15 to open the list, 16 for each of the 500
  // enchantments and 1 to close: 8025 in all.
  EXPECT_EQ(bytes.size(), 7u + 2u + 15u + 500u * 16u + 1u);
  // The length is stored low byte first: 8016 is 1F50 in hex, so byte 7 holds 50 and byte 8 holds
  // 1F.
  EXPECT_EQ(bytes[7] | bytes[8] << 8, 15 + 500 * 16 + 1);
}

TEST_F(GiveCommandsTest, ForbiddenItemIsRefusedForEveryoneButTheOwner) {
  // An entry's id may be text ("46") or a number (35), and both must work. The meta "all" blocks
  // each type of the item, so "46:7" is refused, while "3" blocks that one type and leaves
  // "wool:2" free.
  setHosting({{"name", "t"},
              {"preventItems",
               {{{"id", "46"}, {"meta", "all"}, {"name", "TNT (All)"}},
                {{"id", 35}, {"meta", "3"}, {"name", "Wool:Light Blue"}}}}});
  const struct {
    const char* line;
    bool refused;
  } cases[] = {{".g tnt", true}, {".g 46:7", true}, {".g wool:lightblue", true}, {".g wool:2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    type(alex, c.line);
    queue.advanceSeconds(0.5);
    // Covers both directions: a refused item must send nothing, and a permitted one must send
    // something.
    EXPECT_EQ(gamePackets().empty(), c.refused);
    if (c.refused) {
      EXPECT_TRUE(notices(alex).back().starts_with("[Give] Sorry you are not allowed to use "))
          << notices(alex).back();
    }
  }
  reset();
  type(players.hostPlayer, ".g tnt");
  queue.advanceSeconds(0.5);
  ASSERT_EQ(gamePackets().size(), 1u);
  EXPECT_EQ(gamePackets()[0].path, RecordingInjector::Path::Fake);
}

TEST_F(GiveCommandsTest, OwnersDeliveryMovesTheFakePlayerAboveHimAndBack) {
  type(players.hostPlayer, ".g dirt 5");
  ASSERT_EQ(mover.moves.size(), 1u);
  // The owner's items are dropped by the fake player, who is placed at the owner's x and z one
  // block above him (64 + 1 = 65), looking straight down. This goes through movePlayer, not
  // movePlayerSS as for remote players.
  const auto& up = mover.moves[0];
  EXPECT_FALSE(up.intoGame);
  EXPECT_EQ(up.player, players.fakePlayer);
  EXPECT_EQ(std::tie(up.fx, up.fy, up.fz, up.fyaw, up.fpitch, up.fbodyyaw),
            std::make_tuple(100.75f, 65.0f, 200.5f, 0.0f, -90.0f, 0.0f));
  queue.advanceSeconds(0.49);
  EXPECT_TRUE(gamePackets().empty());
  EXPECT_EQ(mover.moves.size(), 1u);
  queue.advanceSeconds(0.01);
  const auto packets = gamePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].path, RecordingInjector::Path::Fake);
  EXPECT_EQ(hexOf(util::dataFromHexString(packets[0].hex)), drop(3, 5, 0));
  EXPECT_EQ(notices(players.hostPlayer),
            (std::vector<std::string>{"[Give] Given 5 Dirt to Bob (Enchantments: None)"}));
  // Back out of sight after the drop and the answer.
  ASSERT_EQ(mover.moves.size(), 2u);
  const auto& back = mover.moves[1];
  EXPECT_EQ(back.player, players.fakePlayer);
  // The record already held the drop and the answer when he was moved back. Moved any earlier, he
  // would no longer be above the owner when the item is dropped.
  EXPECT_EQ(back.sentBefore, injector.sent.size());
  EXPECT_EQ(std::tie(back.fx, back.fy, back.fz, back.fyaw, back.fpitch, back.fbodyyaw),
            std::make_tuple(100.75f, 600.0f, 200.5f, 0.0f, -90.0f, 0.0f));

  // The owner's enchanted give says "Enchantments", and he may give to others.
  reset();
  type(players.hostPlayer, ".g alex ironsword,power:2 1");
  queue.advanceSeconds(0.5);
  // The wording depends on who receives the item, not on who typed: "Enchantment" for Alex here,
  // "Enchantments" when the owner gives to himself below. The quantity in the line is needed too,
  // as without it "alex" would be read as the item.
  EXPECT_EQ(said(players.hostPlayer), "Given 1 Iron Sword (Enchantment: Power (2)) to Alex");
  reset();
  type(players.hostPlayer, ".g ironsword,power:2");
  queue.advanceSeconds(0.5);
  EXPECT_EQ(said(players.hostPlayer), "Given 1 Iron Sword (Enchantments: Power (2)) to Bob");
}

TEST_F(GiveCommandsTest, TargetInTheNetherIsRefusedBeforeAnythingMoves) {
  // It is the target's world that counts: Alex stays in the overworld and is refused because of
  // Steve. The owner is his own target.
  steve->inOVERWORLD = false;
  players.hostPlayer->inOVERWORLD = false;
  const struct {
    PlayerPtr who;
    const char* line;
    const char* answer;
  } cases[] = {
      {alex, ".g steve dirt 1",
       "Sorry, players in the Nether can't be given items! Give items in the overworld before entering the "
       "nether."},
      {alex, ".ef steve speed", "Sorry, players in the Nether can't use the effect command."},
      {alex, ".xp steve", "Sorry, players in the Nether can't use the experience command."},
      {players.hostPlayer, ".g dirt",
       "Sorry, players in the Nether can't be given items! Give items in the overworld before entering the "
       "nether."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    type(c.who, c.line);
    // Twice the delivery delay, so a drop that was merely postponed would show up as well.
    queue.advanceSeconds(1);
    EXPECT_TRUE(mover.moves.empty());
    EXPECT_TRUE(gamePackets().empty());
    const std::string told = said(c.who);
    // Only the end is compared, because a remote player's text begins with the echo of his line.
    EXPECT_EQ(told.substr(told.size() - std::string(c.answer).size()), c.answer);
  }
}

TEST_F(GiveCommandsTest, EffectListHelpAndThrow) {
  // Alone: the effects in meta order.
  groups.set("Default", " L  EF  XP ");
  // Steve's group has " EF " but not " EFO " in this test, so the list, the help and effects on
  // himself are open to him.
  type(steve, ".ef");
  EXPECT_EQ(notices(steve), (std::vector<std::string>{
                                "[Effect] Possible effects :",
                                "[Effect] 6 NightVision, 8 Invisibility, 10 Leaping, 11 LeapingII, 13 "
                                "FireResistance, 15 Swiftness, 16 SwiftnessII, 18 Slowness, 20 "
                                "WaterBreathing, 21 Healing, 22 HealingII, 23 Harming, 24 HarmingII, 26 "
                                "Poison, 27 PoisonII, 29 Regeneration, 30 RegenerationII, 32 Strength, 33 "
                                "StrengthII, 35 Weakness"}));
  reset();
  type(steve, ".ef ?");
  // The help and the throws carry the header "[effect]", while the list above has "[Effect]". The
  // comparison is exact, so the two must stay apart.
  EXPECT_EQ(notices(steve), (std::vector<std::string>{
                                "[effect] Apply a potion effect. (use .ef to list all effects)",
                                "[effect] Yourself: .ef [Effect]", "[effect] Player: .ef [Player] [Effect]",
                                "[effect] Eg : .ef regeneration"}));

  // Two arguments need " EFO ", even when the named player is the commander himself.
  reset();
  type(steve, ".ef steve speed");
  EXPECT_EQ(said(steve), ".ef steve speedYou do not have permission to apply effects to other players.");
  EXPECT_TRUE(mover.moves.empty());

  struct Case {
    const char* line;
    int meta;
    const char* given;
  };
  // Names match in any letter case. A number goes through as it is, even when no effect has it
  // ("5" gives "UNKNOWN (5)"), and a word that is no effect name becomes 0, as "speed" does.
  const Case cases[] = {
      {".ef regeneration", 29, "Given Steve Regeneration"},
      {".ef HEALINGII", 22, "Given Steve Healing II"},
      {".ef 21", 21, "Given Steve Healing"},
      {".ef 5", 5, "Given Steve UNKNOWN (5)"},
      {".ef speed", 0, "Given Steve UNKNOWN (0)"},
      {".ef 65535", 65535, "Given Steve UNKNOWN (65535)"},
  };
  // Awkward values for the packet's 32-bit whole numbers: 12.9 is cut to 0000000C, -4 becomes
  // 00000000, and 3e10, which is too large, becomes FFFFFFFF.
  steve->fx = 12.9f, steve->fy = -4.0f, steve->fz = 3e10f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    type(steve, c.line);
    // The throw lands where he stands when it is thrown.
    steve->fx = 12.9f;
    queue.advanceSeconds(0.5);
    const auto packets = gamePackets();
    ASSERT_EQ(packets.size(), 1u);
    char expected[128];
    // The packet ends like a drop: item 438 (01B6), count 01, the effect as meta, then 0000 for no
    // item data. For ".ef 21" the meta reads 0015.
    std::snprintf(
        expected, sizeof expected,
        "%02X0000000C00000000FFFFFFFFFF000000000000000000000000000000000000000000000000%04X01%04X0000",
        ids.USE_ITEM_PACKET, 438, c.meta);
    EXPECT_EQ(hexOf(util::dataFromHexString(packets[0].hex)), expected);
    EXPECT_EQ(notices(steve).back(), std::string("[effect] ") + c.given);
  }
  // A number no meta field can hold is no effect: the help lines.
  reset();
  type(steve, ".ef 65536");
  queue.advanceSeconds(0.5);
  EXPECT_TRUE(gamePackets().empty());
  EXPECT_EQ(notices(steve).front(), "[effect] Apply a potion effect. (use .ef to list all effects)");
}

TEST_F(GiveCommandsTest, ExperienceForOneselfAndOthers) {
  reset();
  type(alex, ".xp ?");  // "?" is a player name here
  EXPECT_EQ(notices(alex), (std::vector<std::string>{"[Experience] Error : Player '?' not found."}));

  reset();
  // A give to somebody else is told to two people: the commander gets a confirmation, and the
  // target learns who gave it and how to use it.
  type(alex, ".xp steve");
  queue.advanceSeconds(0.5);
  ASSERT_EQ(gamePackets().size(), 1u);
  EXPECT_EQ(gamePackets()[0].player, steve);
  EXPECT_EQ(hexOf(util::dataFromHexString(gamePackets()[0].hex)), drop(384, 64, 0));
  EXPECT_EQ(notices(alex).back(),
            "[Experience] Given Steve 64 Botles o Enchanting. The player can use them to gain experience!");
  EXPECT_EQ(said(steve),
            "Alex gave you 64 Botles o Enchanting. Please select them and throw them into the ground to gain "
            "experience!");

  reset();
  // Giving to himself, the owner gets a single text that joins the confirmation and the
  // instructions, and the drop takes the fake player's path.
  type(players.hostPlayer, ".xp");
  queue.advanceSeconds(0.5);
  ASSERT_EQ(gamePackets().size(), 1u);
  EXPECT_EQ(gamePackets()[0].path, RecordingInjector::Path::Fake);
  EXPECT_EQ(said(players.hostPlayer),
            "Given Bob 64 Botles o Enchanting. Please select them and throw them into the ground to gain "
            "experience!");

  // Without " XPO " only oneself.
  reset();
  groups.set("Default", " XP ");
  type(steve, ".xp alex");
  EXPECT_EQ(said(steve), ".xp alexYou do not have permission to give experience to other players.");
  type(steve, ".xp");
  queue.advanceSeconds(0.5);
  // One packet in all, and it belongs to the second line: had the refused one left a delivery
  // waiting, it would have gone out by now and made two.
  EXPECT_EQ(gamePackets().size(), 1u);
}

}  // namespace
}  // namespace zarn::server::testing
