// The world rules through the frame processor: locks, invisibility, adventure mode, forbidden
// items, the fake player's respawn, sleeping and the entity metadata reader.
#include <gtest/gtest.h>

#include "rules_fixture.h"
#include "server/session_events.h"
#include "util/log.h"

namespace zarn::server::testing {
namespace {

using codec::DirectionToClient;
using codec::DirectionToFakePlayer;
using codec::DirectionToServer;
using Path = RecordingInjector::Path;

// An entry's first byte carries the type in its upper three bits and the key in its lower five:
// 0x42 is type 2, key 2, and 0x84 is type 4, key 4. Keys come out as two hex digits. 0x7F ends the
// list.
TEST(ProcessPlayerMetaData, ReadsEntriesAndNeverRunsPastTheData) {
  struct Case {
    const char* name;
    const char* hex;
    std::map<std::string, std::string> expected;
  };
  // Types 0, 1, 2, 3 and 6 take 1, 2, 4, 4 and 12 bytes and are stored as hex in data order. Text
  // is stored as characters after a two-byte length, low byte first: 02 00 means two. Slots are
  // stepped over without being stored, and entries read before a truncation are kept.
  const Case cases[] = {
      {"byte then end", "00 05 7F", {{"00", "05"}}},
      {"text, little-endian length", "84 02 00 41 42", {{"04", "AB"}}},
      {"empty", "", {}},
      {"every fixed width",
       "00 01 21 0203 42 04050607 63 08090A0B C4 000102030405060708090A0B 7F 00 FF",
       {{"00", "01"},
        {"01", "0203"},
        {"02", "04050607"},
        {"03", "08090A0B"},
        {"04", "000102030405060708090A0B"}}},
      {"later entry replaces", "10 02 10 06", {{"10", "06"}}},
      {"slot without item goes on", "A5 FFFF 10 02", {{"10", "02"}}},
      {"slot with item goes on", "A5 0100 01 00 00 00 10 02", {{"10", "02"}}},
      {"slot whose last byte is not 0 ends", "10 02 A5 0100 01 00 00 01 11 03", {{"10", "02"}}},
      {"truncated fixed value not stored", "10 02 42 0102", {{"10", "02"}}},
      {"truncated text not stored", "10 02 84 0500 41 42", {{"10", "02"}}},
      {"truncated text length", "10 02 84 05", {{"10", "02"}}},
      {"truncated slot", "10 02 A5 01", {{"10", "02"}}},
      {"invalid UTF-8 skipped, reading goes on", "84 0200 FF FE 10 02", {{"10", "02"}}},
      {"cut UTF-8 sequence skipped", "84 0100 C3 11 04", {{"11", "04"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processPlayerMetaData(util::dataFromHexString(c.hex)), c.expected);
  }
}

// Makes 35 bytes: id, entity number, six floats and two single bytes. The angles are fixed at 10,
// 20 and 30, and the rules read them in the order yaw, body yaw, pitch.
util::Bytes movePacket(std::uint8_t id, std::uint64_t eid, float x, float y, float z) {
  util::ByteWriter w;
  w.u8(id).u64be(eid).f32be(x).f32be(y).f32be(z).f32be(10.0f).f32be(20.0f).f32be(30.0f).u8(0).u8(1);
  return w.take();
}

util::Bytes useItemPacket(std::uint8_t id, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                          std::uint8_t face, std::uint16_t item, std::uint16_t meta) {
  util::ByteWriter w;
  w.u8(id).u32be(x).u32be(y).u32be(z).u8(face);
  // Fills offsets 14 to 37, so the item lands at 38, a byte of 1 at 40 and the meta at 41, for 43
  // bytes in all. The filler is not zero, so reading at a wrong offset would not pass for an empty
  // field.
  for (int i = 14; i < 38; ++i) w.u8(0xEE);
  w.u16be(item).u8(1).u16be(meta);
  return w.take();
}

// The metadata begins at offset 9, after the id byte and the eight bytes of the entity number.
util::Bytes entityData(std::uint8_t id, std::uint64_t eid, const char* metadataHex) {
  util::ByteWriter w;
  w.u8(id).u64be(eid).bytes(util::dataFromHexString(metadataHex));
  return w.take();
}

class WorldRulesTest : public RulesFixture {};

// A refused move is answered by moving the player back to the position in his record, not to the
// one in the packet. The fixture collects these moves in `moves`.
TEST_F(WorldRulesTest, LockedPlayerIsPushedBackAndTheOwnerNeverLocked) {
  auto alex = addPlayer("Alex", 5);
  alex->fx = 1, alex->fy = 2, alex->fz = 3, alex->fyaw = 4, alex->fpitch = 5, alex->fbodyyaw = 6;
  alex->positionLocked = true;

  // Done twice because the first refused packet must not touch the record: had 50, 60, 70 been
  // stored, the second push would send him there.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 5, 50, 60, 70), DirectionToServer, alex).kind,
              Outcome::dropped);
    ASSERT_EQ(moves.size(), static_cast<std::size_t>(i + 1));
    const Moved& m = moves.back();
    EXPECT_EQ(m.player, alex);
    EXPECT_EQ(std::vector<float>({m.fx, m.fy, m.fz, m.fyaw, m.fpitch, m.fbodyyaw}),
              std::vector<float>({1, 2, 3, 4, 5, 6}));
  }

  // The all-players lock holds everybody but the owner.
  alex->positionLocked = false;
  globalLock = true;
  EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 5, 50, 60, 70), DirectionToServer, alex).kind,
            Outcome::dropped);
  EXPECT_EQ(moves.size(), 3u);
  // The owner's own lock flag is set too, on top of the lock for everybody. His move still passes
  // and is recorded, and the count of pushes stays at 3.
  players.hostPlayer->positionLocked = true;
  EXPECT_EQ(
      run(movePacket(ids.MOVE_PLAYER_PACKET, 1, 7, 8, 9), DirectionToFakePlayer, players.fakePlayer).kind,
      Outcome::left);
  EXPECT_EQ(moves.size(), 3u);
  EXPECT_EQ(players.hostPlayer->fx, 7.0f);

  // Unlocked, a player's own move is kept in his record.
  globalLock = false;
  EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 5, 50, 60, 70), DirectionToServer, alex).kind,
            Outcome::left);
  // Listed as yaw, body yaw, pitch to match the packet's 10, 20, 30, which is not the order used
  // in the checks above.
  EXPECT_EQ(std::vector<float>({alex->fx, alex->fy, alex->fz, alex->fyaw, alex->fbodyyaw, alex->fpitch}),
            std::vector<float>({50, 60, 70, 10, 20, 30}));
}

// The owner is followed only once `sentWelcome` is set. His x and z are taken over, while the
// height is 600 instead of his 8 and the pitch is -90.
TEST_F(WorldRulesTest, OwnersMoveTakesTheFakePlayerAlongOnceWelcomed) {
  EXPECT_EQ(
      run(movePacket(ids.MOVE_PLAYER_PACKET, 1, 7, 8, 9), DirectionToFakePlayer, players.fakePlayer).kind,
      Outcome::left);
  EXPECT_TRUE(moves.empty());
  players.hostPlayer->sentWelcome = true;
  run(movePacket(ids.MOVE_PLAYER_PACKET, 1, 7, 8, 9), DirectionToFakePlayer, players.fakePlayer);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].player, players.fakePlayer);
  EXPECT_EQ(std::vector<float>({moves[0].fx, moves[0].fy, moves[0].fz, moves[0].fyaw, moves[0].fpitch}),
            std::vector<float>({7, 600, 9, 0, -90}));
  // The fake player's own moves never pass.
  EXPECT_EQ(
      run(movePacket(ids.MOVE_PLAYER_PACKET, 0x99, 1, 1, 1), DirectionToClient, addPlayer("Alex", 5)).kind,
      Outcome::dropped);
}

// What counts is whose move it is, not who receives it: Alex's moves reach neither the server,
// another player nor the fake player. Cleo's move towards the invisible Alex passes.
TEST_F(WorldRulesTest, InvisiblePlayersMovesAreDroppedInEveryDirection) {
  auto alex = addPlayer("Alex", 5);
  auto cleo = addPlayer("Cleo", 6);
  alex->invisible = true;
  EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 5, 1, 2, 3), DirectionToServer, alex).kind,
            Outcome::dropped);
  EXPECT_EQ(alex->fx, 1.0f);  // his own position is still followed
  EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 5, 1, 2, 3), DirectionToClient, cleo).kind,
            Outcome::dropped);
  EXPECT_EQ(
      run(movePacket(ids.MOVE_PLAYER_PACKET, 5, 1, 2, 3), DirectionToFakePlayer, players.fakePlayer).kind,
      Outcome::dropped);
  EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 6, 1, 2, 3), DirectionToClient, alex).kind, Outcome::left);
}

TEST_F(WorldRulesTest, RemotePlayerMayMoveAndMarkOnlyHimself) {
  auto alex = addPlayer("Alex", 5);
  auto cleo = addPlayer("Cleo", 6);
  // A recognisable value, so that a forged move which was dropped but still written to her record
  // would be noticed.
  cleo->fx = 11;
  // Entity 6 is Cleo, 1 the owner and 0x99 the fake player. Alex sends a move and a bed state for
  // each of them, and neither may count.
  for (std::uint64_t other : {std::uint64_t{6}, std::uint64_t{1}, std::uint64_t{0x99}}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, other, 50, 60, 70), DirectionToServer, alex).kind,
              Outcome::dropped);
    EXPECT_EQ(run(entityData(ids.SET_ENTITY_DATA_PACKET, other, "10 02 7F"), DirectionToServer, alex).kind,
              Outcome::dropped);
  }
  EXPECT_EQ(cleo->fx, 11.0f);
  EXPECT_FALSE(cleo->inBed);
  EXPECT_FALSE(players.hostPlayer->inBed);
  // Nothing may go out on the fake player's path, or Alex could have sent it away by putting the
  // others to bed.
  EXPECT_TRUE(sentHex(Path::Fake).empty());
  // An entity that is nobody's is left; the game's packets about others pass as before.
  EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 0x500, 1, 1, 1), DirectionToServer, alex).kind,
            Outcome::left);
  // The same entity is refused when Alex sends it but passes when the game sends it to him, so the
  // direction decides as well as the number.
  EXPECT_EQ(run(movePacket(ids.MOVE_PLAYER_PACKET, 6, 1, 1, 1), DirectionToClient, alex).kind, Outcome::left);
  EXPECT_EQ(run(entityData(ids.SET_ENTITY_DATA_PACKET, 6, "10 06 7F"), DirectionToClient, alex).kind,
            Outcome::left);
}

TEST_F(WorldRulesTest, ForbiddenItemKicksByIdAndMeta) {
  // The first two rules hold numbers far outside the range of an item or a meta; they must match
  // nothing and leave the rules after them working. The third gives its id as text, which counts
  // like the number 46.
  setHosting({{"name", "t"},
              {"preventItems",
               {{{"id", 1e300}, {"meta", "all"}, {"name", "Nothing"}},
                {{"id", 46.0}, {"meta", -1e300}, {"name", "Nothing"}},
                {{"id", "46"}, {"meta", "all"}, {"name", "TNT"}},
                {{"id", 325}, {"meta", 10}, {"name", "Lava Bucket"}}}}});
  struct Case {
    std::uint16_t item, meta;
    bool kicked;
    const char* name;
  };
  // Meta "all" covers 46 with 0 and with 7. A numeric meta must match exactly, so 325 with 10 is
  // refused while 325 with 8 passes.
  const Case cases[] = {{46, 0, true, "TNT"},
                        {46, 7, true, "TNT"},
                        {325, 10, true, "Lava Bucket"},
                        {325, 8, false, ""},
                        {45, 0, false, ""}};
  util::log::RecordingSink console;
  util::log::ScopedSink sink(console.sink());
  for (const Case& c : cases) {
    // Folds both numbers into one label: 46 with 7 shows as 4607 and 325 with 10 as 32510.
    SCOPED_TRACE(c.item * 100 + c.meta);
    // Each case needs a new record, because `kicked` stays set on the old one and would suppress
    // the next kick.
    auto alex = addPlayer("Alex", 5);
    injector.sent.clear();
    const Outcome out =
        run(useItemPacket(ids.USE_ITEM_PACKET, 1, 2, 3, 1, c.item, c.meta), DirectionToServer, alex);
    EXPECT_EQ(out.kind, c.kicked ? Outcome::dropped : Outcome::left);
    if (!c.kicked) {
      EXPECT_TRUE(injector.sent.empty());
      continue;
    }
    // The player is told why and thrown out, the owner is told in the game, the console says who
    // and which rule, and a second use within the kick's second kicks nobody again.
    const std::string header = "[PreventItems] ";
    // The header is repeated on every line, so its 15 characters are taken off the width before
    // splitting.
    const auto ownerLines =
        splitString("Alex was kicked for using " + std::string(c.name) + ", which this server prevents.",
                    kChatLineCharacters - header.size());
    // One disconnect comes first, then the owner's lines. The indices below rely on that order.
    ASSERT_EQ(injector.sent.size(), 1 + ownerLines.size());
    EXPECT_EQ(injector.sent[0].player, alex);
    EXPECT_EQ(
        injector.sent[0].data,
        disconnectPacket(ids.DISCONNECT_PACKET, std::string("You were kicked, Reason: Sorry you are not "
                                                            "allowed to use ") +
                                                    c.name + " on this server!"));
    EXPECT_TRUE(alex->kicked);
    for (std::size_t i = 0; i < ownerLines.size(); ++i) {
      EXPECT_EQ(injector.sent[1 + i].path, Path::Fake);
      EXPECT_EQ(injector.sent[1 + i].data, chatLinePacket(ids.TEXT_PACKET, header + ownerLines[i]));
    }
    EXPECT_NE(console.allText().find("Alex (" + playerOrigin(*alex) + ") was kicked by the rule against " +
                                     c.name),
              std::string::npos);
    // The item is still refused, but the player is already marked as kicked, so no second
    // disconnect or notice goes out.
    EXPECT_EQ(run(useItemPacket(ids.USE_ITEM_PACKET, 1, 2, 3, 1, c.item, c.meta), DirectionToServer, alex).kind,
              Outcome::dropped);
    EXPECT_EQ(injector.sent.size(), 1 + ownerLines.size());
  }
  // The owner's use, as the fake player sees it, is refused the same way: it is dropped and the
  // disconnect goes to the frame's record (the fake player's), which reaches no client.
  injector.sent.clear();
  EXPECT_EQ(
      run(useItemPacket(ids.USE_ITEM_PACKET, 1, 2, 3, 1, 46, 0), DirectionToFakePlayer, players.fakePlayer)
          .kind,
      Outcome::dropped);
  ASSERT_EQ(injector.sent.size(), 1u);
  // No notice to the owner follows this one, and the check below shows that the fake player is not
  // marked as kicked either.
  EXPECT_EQ(injector.sent[0].player, players.fakePlayer);
  EXPECT_FALSE(players.fakePlayer->kicked);
}

// Refusing the use is not enough, since the player's own game may already show the block. A block
// update is sent for the place where it would have gone, worked out from the clicked block and its
// face.
TEST_F(WorldRulesTest, AdventurePlacingClearsTheTargetBlock) {
  setHosting({{"name", "t"}, {"adventureMode_place_on", true}});
  auto alex = addPlayer("Alex", 5);
  char y1[64], x1[64];
  // The packet ids are only known through `ids`, so the expected bytes are formatted at run time.
  // This packet puts z before the one-byte height, unlike the use packet with x, y, z.
  std::snprintf(y1, sizeof y1, "%02X 00000001 0000000A 0000000C 15 00 B0", ids.UPDATE_BLOCK_PACKET);
  std::snprintf(x1, sizeof x1, "%02X 00000001 00000009 0000000C 14 00 B0", ids.UPDATE_BLOCK_PACKET);
  struct Case {
    const char* name;
    std::uint32_t y;
    std::uint8_t face;
    std::uint16_t item;
    Outcome::Kind kind;
    std::vector<std::string> sent;
  };
  // Face 1 turns height 0x14 into 0x15 and face 4 turns x from 10 into 9. Heights 256 and -1 do
  // not fit one byte, so the use is dropped without an update. Only items 1 to 255 count as
  // blocks; 0 and 256 pass.
  const Case cases[] = {
      {"block on top face: one higher", 0x14, 1, 1, Outcome::dropped, {hexOf(util::dataFromHexString(y1))}},
      {"face 4: x - 1", 0x14, 4, 255, Outcome::dropped, {hexOf(util::dataFromHexString(x1))}},
      {"face above 5: refused, nothing sent", 0x14, 6, 1, Outcome::dropped, {}},
      {"height 255 + 1 does not fit the byte", 255, 1, 1, Outcome::dropped, {}},
      {"height 0 - 1", 0, 0, 1, Outcome::dropped, {}},
      {"item 0 is no block", 0x14, 1, 0, Outcome::left, {}},
      {"item 256 is no block", 0x14, 1, 256, Outcome::left, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    injector.sent.clear();
    EXPECT_EQ(
        run(useItemPacket(ids.USE_ITEM_PACKET, 10, c.y, 12, c.face, c.item, 0), DirectionToServer, alex).kind,
        c.kind);
    EXPECT_EQ(sentHex(Path::CS), c.sent);
  }
  // A locked player may use nothing at all.
  setHosting({{"name", "t"}});
  alex->positionLocked = true;
  injector.sent.clear();
  EXPECT_EQ(run(useItemPacket(ids.USE_ITEM_PACKET, 10, 0x14, 12, 1, 300, 0), DirectionToServer, alex).kind,
            Outcome::dropped);
  EXPECT_EQ(sentHex(Path::CS).size(), 1u);
  // Shorter than 43 bytes: left.
  util::Bytes shortUse = useItemPacket(ids.USE_ITEM_PACKET, 10, 0x14, 12, 1, 300, 0);
  // Now 42 bytes. It passes even though Alex is still locked, so the length is checked before any
  // rule.
  shortUse.pop_back();
  EXPECT_EQ(run(shortUse, DirectionToServer, alex).kind, Outcome::left);
}

// Actions 0, 1 and 2 are refused and action 3 passes. Each refusal turns the player about, but the
// warning has its own interval of ten seconds.
TEST_F(WorldRulesTest, AdventureBreakingTurnsThePlayerAboutAndWarnsOncePerTenSeconds) {
  setHosting({{"name", "t"}, {"adventureMode_break_on", true}});
  auto alex = addPlayer("Alex", 5);
  alex->fx = 1, alex->fy = 2, alex->fz = 3, alex->fyaw = 10, alex->fpitch = 20, alex->fbodyyaw = 30;
  auto action = [&](std::uint32_t a) {
    util::ByteWriter w;
    w.u8(ids.PLAYER_ACTION_PACKET).u64be(5).u32be(a).u32be(0).u32be(0).u32be(0).u32be(0);
    return w.take();
  };
  EXPECT_EQ(run(action(0), DirectionToServer, alex).kind, Outcome::dropped);
  queue.advanceSeconds(5);
  EXPECT_EQ(run(action(2), DirectionToServer, alex).kind, Outcome::dropped);
  ASSERT_EQ(moves.size(), 2u);
  // Each angle grows by 180: 10, 20 and 30 become 190, 200 and 210, while the position stays.
  EXPECT_EQ(std::vector<float>({moves[0].fx, moves[0].fyaw, moves[0].fpitch, moves[0].fbodyyaw}),
            std::vector<float>({1, 190, 200, 210}));
  // The second turn starts from the result of the first: 190 + 180 = 370, without wrapping at 360.
  EXPECT_EQ(moves[1].fyaw, 370.0f);
  const std::string warning = "Dizzy?! WARNING: You are not allowed to break blocks on this server!!";
  // Two refusals but one warning, because the second came only 5 seconds after the first.
  EXPECT_EQ(said(alex), warning);
  EXPECT_TRUE(lines(alex).front().starts_with("[AdventureMode] "));
  // Brings the time since the first warning to 10.5 seconds, just past the interval, so the next
  // refusal warns again.
  queue.advanceSeconds(5.5);
  run(action(1), DirectionToServer, alex);
  EXPECT_EQ(said(alex), warning + warning);
  EXPECT_EQ(run(action(3), DirectionToServer, alex).kind, Outcome::left);

  // The block put back after a break that got through.
  char putBack[64];
  // The expected update repeats the place from the removal below: x 10, z 0xABCD, height 0x40.
  std::snprintf(putBack, sizeof putBack, "%02X 00000001 0000000A 0000abcd 40 01 D0", ids.UPDATE_BLOCK_PACKET);
  util::ByteWriter remove;
  remove.u8(ids.REMOVE_BLOCK_PACKET).u64be(5).u32be(10).u32be(0xABCD).u8(0x40);
  injector.sent.clear();
  EXPECT_EQ(run(remove.take(), DirectionToServer, alex).kind, Outcome::dropped);
  EXPECT_EQ(sentHex(Path::CS), std::vector<std::string>{hexOf(util::dataFromHexString(putBack))});
}

// Only the lowest bit changes: 0x120 becomes 0x121. It needs both the breaking rule and the
// direction towards a player, so the same packet passes untouched without the rule or towards the
// server.
TEST_F(WorldRulesTest, AdventureSettingsGetBitZeroTowardsPlayers) {
  auto alex = addPlayer("Alex", 5);
  char settingsHex[16];
  std::snprintf(settingsHex, sizeof settingsHex, "%02X 00000120", ids.ADVENTURE_SETTINGS_PACKET);
  EXPECT_EQ(run(settingsHex, DirectionToClient, alex).kind, Outcome::left);
  setHosting({{"name", "t"}, {"adventureMode_break_on", true}});
  const Outcome out = run(settingsHex, DirectionToClient, alex);
  EXPECT_EQ(out.kind, Outcome::changed);
  // The first eight hex digits are the id and three unchanged bytes; only the last byte goes from
  // 20 to 21.
  EXPECT_EQ(hexOf(out.packet), hexOf(util::dataFromHexString(settingsHex)).substr(0, 8) + "21");
  EXPECT_EQ(run(settingsHex, DirectionToServer, alex).kind, Outcome::left);
}

// Event 3 about entity 0x99 is taken as the fake player's death. It is answered with a respawn
// action in its name and a move to the owner's x and z at height 600.
TEST_F(WorldRulesTest, FakePlayersDeathRespawnsItAboveTheOwner) {
  players.hostPlayer->fx = 40;
  players.hostPlayer->fz = -8;
  char event[32];
  std::snprintf(event, sizeof event, "%02X 0000000000000099 03", ids.ENTITY_EVENT_PACKET);
  EXPECT_EQ(run(event, DirectionToFakePlayer, players.fakePlayer).kind, Outcome::dropped);
  char respawn[96];
  std::snprintf(respawn, sizeof respawn, "%02X 0000000000000099 00000007 00000000 00000000 00000000 FFFFFFFF",
                ids.PLAYER_ACTION_PACKET);
  ASSERT_EQ(injector.sent.size(), 1u);
  EXPECT_EQ(injector.sent[0].path, Path::Fake);
  EXPECT_EQ(injector.sent[0].data, util::dataFromHexString(respawn));
  EXPECT_TRUE(injector.sent[0].encap && injector.sent[0].encappedPacket);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(std::vector<float>({moves[0].fx, moves[0].fy, moves[0].fz, moves[0].fyaw, moves[0].fpitch}),
            std::vector<float>({40, 600, -8, 0, -90}));

  // Other events about the fake player are dropped without a respawn; others' events pass.
  std::snprintf(event, sizeof event, "%02X 0000000000000099 02", ids.ENTITY_EVENT_PACKET);
  EXPECT_EQ(run(event, DirectionToFakePlayer, players.fakePlayer).kind, Outcome::dropped);
  std::snprintf(event, sizeof event, "%02X 0000000000000005 03", ids.ENTITY_EVENT_PACKET);
  EXPECT_EQ(run(event, DirectionToFakePlayer, players.fakePlayer).kind, Outcome::left);
  // Still the one respawn from the start, so neither of the two later events caused another.
  EXPECT_EQ(injector.sent.size(), 1u);
}

// The fake player leaves only when all others are in bed, so the test puts Alex to bed first and
// the owner last. The bed state is read from metadata key 16 (0x10).
TEST_F(WorldRulesTest, EverybodyInBedSendsTheFakePlayerAwayForTwentySeconds) {
  auto alex = addPlayer("Alex", 5);
  EXPECT_EQ(run(entityData(ids.SET_ENTITY_DATA_PACKET, 5, "10 02 7F"), DirectionToServer, alex).kind,
            Outcome::left);
  EXPECT_TRUE(alex->inBed);
  EXPECT_TRUE(injector.sent.empty());  // the owner is still awake
  // 0x06 is not the bed state; key 16 missing leaves the mark alone.
  run(entityData(ids.SET_ENTITY_DATA_PACKET, 1, "10 06 7F"), DirectionToFakePlayer, players.fakePlayer);
  EXPECT_FALSE(players.hostPlayer->inBed);
  run(entityData(ids.SET_ENTITY_DATA_PACKET, 5, "00 00 7F"), DirectionToClient, alex);
  EXPECT_TRUE(alex->inBed);

  // The owner was the last one awake, so this packet sets off the goodnight line, the 20-second
  // timeout and the message on the fake player's path.
  run(entityData(ids.SET_ENTITY_DATA_PACKET, 1, "10 02 7F"), DirectionToFakePlayer, players.fakePlayer);
  EXPECT_EQ(said(players.hostPlayer),
            "Goodnight Bob, To sleep, leave the bed and get back in again. I'll be back in 20 seconds!");
  EXPECT_TRUE(lines(players.hostPlayer).front().starts_with("[Sleep] "));
  EXPECT_EQ(fakePlayerTimeout, 20);
  ASSERT_FALSE(injector.sent.empty());
  // The last entry is looked at because the goodnight lines to the owner go out before it.
  EXPECT_EQ(injector.sent.back().path, Path::Fake);
  EXPECT_EQ(injector.sent.back().hex, "15");
  EXPECT_TRUE(injector.sent.back().encap);
  EXPECT_FALSE(injector.sent.back().encappedPacket);

  // Leaving the bed clears the mark and brings nothing back.
  injector.sent.clear();
  run(entityData(ids.SET_ENTITY_DATA_PACKET, 5, "10 00 7F"), DirectionToServer, alex);
  EXPECT_FALSE(alex->inBed);
  EXPECT_TRUE(injector.sent.empty());
  // Short packets and unknown entities are left.
  EXPECT_EQ(run(entityData(ids.SET_ENTITY_DATA_PACKET, 5, "10 02"), DirectionToServer, alex).kind,
            Outcome::left);
  EXPECT_FALSE(alex->inBed);
}

// The packet is only believed on its way to the fake player. One sent to another client passes
// without changing the mark.
TEST_F(WorldRulesTest, RemovePlayerTakesHimOutOfTheOverworld) {
  auto alex = addPlayer("Alex", 5);
  alex->inOVERWORLD = true;
  char remove[32];
  std::snprintf(remove, sizeof remove, "%02X 0000000000000005", ids.REMOVE_PLAYER_PACKET);
  EXPECT_EQ(run(remove, DirectionToClient, alex).kind, Outcome::left);
  EXPECT_TRUE(alex->inOVERWORLD);
  EXPECT_EQ(run(remove, DirectionToFakePlayer, players.fakePlayer).kind, Outcome::left);
  EXPECT_FALSE(alex->inOVERWORLD);
}

}  // namespace
}  // namespace zarn::server::testing
