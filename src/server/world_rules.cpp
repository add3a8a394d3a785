/*
 * Judges packets that pass between the game, its fake player and the remote players, and answers
 * for each whether it goes on as it came, goes on changed or is dropped. install() hands the rules
 * to the packet table, which calls them one packet at a time; a rule reads the fields with a
 * ByteReader and looks the entity up in the player registry. The rules meet in the shared player
 * records: movePlayer stores the positions that the locks, playerAction and the fake player's
 * placing read back. Several rules that drop a packet also send the client an update or a move in
 * its place.
 */
#include "server/world_rules.h"

#include <cmath>
#include <optional>

#include "server/session_events.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

using codec::Direction;
using codec::PacketUnderRule;
using codec::RuleOutcome;

// Has to be tested before the byte is split: taken as an entry's head it would read as type 3, key
// 1F.
constexpr std::uint8_t kMetadataEnd = 0x7F;
constexpr std::string_view kBedKey = "10";  // key 16: the player's bed state
// Compared with the hex digits of a one-byte value, so a bed byte of 2 matches and 0, which gives
// "00", does not.
constexpr std::string_view kInBed = "02";

// utf8Next moves `pos` past each character it reads, which is what ends the loop; a malformed
// sequence ends it early. An empty text is well formed.
bool wellFormedUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (!util::utf8Next(text, pos)) return false;
  return true;
}

// Gives the map keys their hex form: key 16 becomes "10", so a lookup has to use the hex text and
// not the decimal number.
std::string keyText(std::uint8_t key) {
  return util::stringWithHexFromData(util::ByteView(&key, 1));
}

// The leading integer of a text as the pages write numbers ("46", "-1", "12abc" -> 12), or the
// value of a JSON number; none for anything else.
std::optional<std::int64_t> integerOf(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Cut towards zero; a value no item id could have (or not finite) matches nothing rather
    // than going through an undefined conversion.
    const double d = value.get<double>();
    // Written as a negated `<` because such a comparison with NaN is false, so NaN leaves here
    // too. 46.9 passes and becomes 46, -1.5 becomes -1.
    if (!(std::fabs(d) < 9.0e15)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  return util::leadingInt(value.get_ref<const std::string&>());
}

// A missing key gives a JSON null, which is neither text nor number, so callers need no separate
// test. The null is static because a reference to it leaves the function; a found value is a
// reference into `item` and lives no longer than that.
const nlohmann::json& member(const nlohmann::json& item, const char* key) {
  static const nlohmann::json kMissing;
  const auto it = item.find(key);
  return it == item.end() ? kMissing : *it;
}

// The fields of MOVE_PLAYER in wire order, with body yaw before pitch.
struct Move {
  std::uint64_t eid;
  float x, y, z, yaw, bodyYaw, pitch;
};

// The disconnect text of a player who used a prevented item.
std::string kickText(const std::string& itemName) {
  return "You were kicked, Reason: Sorry you are not allowed to use " + itemName + " on this server!";
}

}  // namespace

// Walks the list in order, so the first match wins. An entry with id "46" and meta "all" matches
// item 46 whatever its meta, one with id 46 and meta 1 only that meta; an entry without a readable
// id or meta matches nothing. The result points into `preventItems` and holds only while that
// array lives unchanged.
const nlohmann::json* findPreventedItem(const nlohmann::json& preventItems, std::int64_t id,
                                        std::int64_t meta) {
  if (!preventItems.is_array()) return nullptr;
  for (const nlohmann::json& item : preventItems) {
    if (!item.is_object()) continue;
    const auto itemId = integerOf(member(item, "id"));
    if (!itemId || *itemId != id) continue;
    const nlohmann::json& itemMeta = member(item, "meta");
    const bool anyMeta = itemMeta.is_string() && itemMeta.get_ref<const std::string&>() == "all";
    const auto metaValue = integerOf(itemMeta);
    if (anyMeta || (metaValue && *metaValue == meta)) return &item;
  }
  return nullptr;
}

std::string preventedItemName(const nlohmann::json& item) {
  const nlohmann::json& name = member(item, "name");
  return name.is_string() ? name.get<std::string>() : std::string();
}

// The head byte of each entry decides how much is read after it. Bytes 10 02 7F give one entry:
// 0x10 is type 0 and key 16, so "10" maps to "02", and 7F ends the reading. A damaged entry
// returns what was gathered before it, so the caller may get a partial map with no sign of the
// failure.
std::map<std::string, std::string> processPlayerMetaData(util::ByteView metadata) {
  std::map<std::string, std::string> out;
  util::ByteReader r(metadata);
  while (r.remaining() > 0) {
    const std::uint8_t head = r.u8();
    if (head == kMetadataEnd) break;
    const std::uint8_t type = head >> 5;
    const std::string key = keyText(head & 0x1F);
    std::size_t fixed = 0;
    // Three bits allow eight types and each has a case, so there is no default. Types 4 and 5
    // finish their entry themselves and `continue` the outer loop; the others only set the size
    // for the shared read below.
    switch (type) {
      case 0:
        fixed = 1;
        break;
      case 1:
        fixed = 2;
        break;
      case 2:
      case 3:
        fixed = 4;
        break;
      case 6:
      case 7:
        fixed = 12;
        break;
      case 4: {
        const std::uint16_t length = r.u16le();
        const util::ByteView text = r.bytes(length);
        // A length past the end fails the reader and gives an empty view, which must not be stored
        // as if it were the text.
        if (!r.ok()) return out;
        const std::string value = util::asString(text);
        if (wellFormedUtf8(value)) out[key] = value;
        continue;
      }
      case 5: {
        const std::uint16_t id = r.u16le();
        if (!r.ok()) return out;
        if (id == 0xFFFF) continue;
        const util::ByteView rest = r.bytes(4);
        // ok() comes first: after a failed read `rest` is empty and must not be indexed.
        if (!r.ok() || rest[3] != 0) return out;
        continue;
      }
    }
    const util::ByteView value = r.bytes(fixed);
    if (!r.ok()) return out;
    out[key] = util::stringWithHexFromData(value);
  }
  return out;
}

// Keeps references only, so each rule sees the ids and the hosting settings as they stand when its
// packet comes.
WorldRules::WorldRules(Parts parts)
    : players_(parts.players),
      injector_(parts.injector),
      mover_(parts.mover),
      session_(parts.session),
      values_(parts.values),
      chat_(parts.chat),
      ids_(parts.ids),
      hosting_(parts.hosting),
      queue_(parts.queue) {}

// The lambdas hold `this`, so the object must stay alive and in place for as long as the table can
// call them.
void WorldRules::install(codec::PacketRules& rules) {
  using codec::RuleSlot;
  rules.setRule(RuleSlot::removePlayer, [this](PacketUnderRule& p) { return removePlayer(p); });
  rules.setRule(RuleSlot::movePlayer, [this](PacketUnderRule& p) { return movePlayer(p); });
  rules.setRule(RuleSlot::removeBlock, [this](PacketUnderRule& p) { return removeBlock(p); });
  rules.setRule(RuleSlot::useItem, [this](PacketUnderRule& p) { return useItem(p); });
  rules.setRule(RuleSlot::playerAction, [this](PacketUnderRule& p) { return playerAction(p); });
  rules.setRule(RuleSlot::adventureSettings, [this](PacketUnderRule& p) { return adventureSettings(p); });
  rules.setRule(RuleSlot::entityEvent, [this](PacketUnderRule& p) { return entityEvent(p); });
  rules.setRule(RuleSlot::setEntityData, [this](PacketUnderRule& p) { return setEntityData(p); });
}

// False while there is no fake player.
bool WorldRules::isFakePlayer(std::uint64_t eid) const {
  return players_.fakePlayer && players_.fakePlayer->eid == eid;
}

bool WorldRules::isOwner(const players::MCPlayer& record) const {
  return players_.hostPlayer && players_.hostPlayer->eid == record.eid;
}

// An id that no record carries is not refused here; the callers look it up again and leave such a
// packet alone.
bool WorldRules::namesSomeoneElse(const PacketUnderRule& p, std::uint64_t eid) const {
  if (p.direction() != codec::DirectionToServer || eid == p.player().eid) return false;
  if (isFakePlayer(eid)) return true;
  const players::PlayerPtr named = players_.getPlayerByEID(eid);
  return named && named != p.playerPtr();
}

bool WorldRules::globalLock() const {
  return values_->owner.globalPositionLock;
}

// x and z come before y, as on the wire; both are u32, so swapping them would compile and change
// another block.
void WorldRules::sendUpdateBlock(const players::PlayerPtr& player, std::uint32_t x, std::uint32_t z,
                                 std::uint8_t y, std::uint8_t flags, std::uint8_t block) {
  util::ByteWriter w(17);
  w.u8(ids_.UPDATE_BLOCK_PACKET).u32be(1).u32be(x).u32be(z).u8(y).u8(flags).u8(block);
  injector_.sendPacketToPlayerCS(player, w.data(), true, true);
}

// Works from the owner's stored position, so movePlayer has to store the new one before it calls
// this. Does nothing until both records exist.
void WorldRules::fakePlayerFollowsOwner() {
  if (!players_.fakePlayer || !players_.hostPlayer) return;
  const players::MCPlayer& owner = *players_.hostPlayer;
  mover_.movePlayer(players_.fakePlayer, owner.fx, kOutOfSightHeight, owner.fz, 0.0f, -90.0f, 0.0f);
}

// Only watches: the packet goes on in each case. It follows what the game tells the fake player,
// and a removal of the fake player itself changes no record.
RuleOutcome WorldRules::removePlayer(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToFakePlayer) return RuleOutcome::left;
  util::ByteReader r(p.packet());
  r.u8();
  const std::uint64_t eid = r.u64be();
  if (!r.ok() || isFakePlayer(eid)) return RuleOutcome::left;
  if (const players::PlayerPtr record = players_.getPlayerByEID(eid)) record->inOVERWORLD = false;
  return RuleOutcome::left;
}

// The order of the checks matters. Ids of the fake player and of others go first, so a remote
// player cannot overwrite somebody else's position. The lock comes before the storing, so the
// record keeps the place where the player is held. Invisibility comes last, so a hidden player's
// position still stays up to date.
RuleOutcome WorldRules::movePlayer(PacketUnderRule& p) {
  util::ByteReader r(p.packet());
  r.u8();
  Move m{};
  m.eid = r.u64be();
  m.x = r.f32be();
  m.y = r.f32be();
  m.z = r.f32be();
  m.yaw = r.f32be();
  m.bodyYaw = r.f32be();
  m.pitch = r.f32be();
  if (!r.ok()) return p.tooShort();

  if (isFakePlayer(m.eid)) return RuleOutcome::dropped;
  if (namesSomeoneElse(p, m.eid)) return RuleOutcome::dropped;
  const players::PlayerPtr record = players_.getPlayerByEID(m.eid);
  if (!record) return RuleOutcome::left;

  if (!isOwner(*record) && (record->positionLocked || globalLock())) {
    // Sends the client back to the stored place. The mover takes pitch before body yaw, the
    // reverse of the packet.
    mover_.movePlayer(record, record->fx, record->fy, record->fz, record->fyaw, record->fpitch,
                      record->fbodyyaw);
    return RuleOutcome::dropped;
  }
  // The owner's moves are also taken from what goes to the fake player; moves of other players
  // seen in that direction are not stored.
  const bool ownersOwnMove = p.direction() == codec::DirectionToFakePlayer && players_.hostPlayer &&
                             m.eid == players_.hostPlayer->eid;
  if (p.direction() == codec::DirectionToServer || ownersOwnMove) {
    record->fx = m.x;
    record->fy = m.y;
    record->fz = m.z;
    record->fyaw = m.yaw;
    record->fbodyyaw = m.bodyYaw;
    record->fpitch = m.pitch;
    if (record == players_.hostPlayer && record->sentWelcome) fakePlayerFollowsOwner();
  }
  return record->invisible ? RuleOutcome::dropped : RuleOutcome::left;
}

// Dropping the packet keeps the block in the game; the update sent back puts it right in the
// client's picture. This is the custom way to adventure mode, while adventureSettings serves the
// one by packet.
RuleOutcome WorldRules::removeBlock(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToServer || !ids_.ADVENTUREMODE_BY_CUSTOM ||
      !hosting_.adventureModeBreakOn())
    return RuleOutcome::left;
  util::ByteReader r(p.packet());
  // Passes the identifier (1 byte) and the entity id (8). A failed skip needs no check of its own,
  // since the reads after it fail too.
  r.skip(9);
  const std::uint32_t x = r.u32be();
  const std::uint32_t z = r.u32be();
  const std::uint8_t y = r.u8();
  if (!r.ok()) return p.tooShort();
  // Flags 01, block D0: the block as it stood.
  sendUpdateBlock(p.playerPtr(), x, z, y, 0x01, 0xD0);
  return RuleOutcome::dropped;
}

// Does not look at `kicked` itself; useItem does so first, or each further use would kick and
// announce again.
void WorldRules::kickForPreventedItem(const players::PlayerPtr& player, const std::string& itemName) {
  chat_.kick(player, kickText(itemName));
  // A connection that has not logged in yet has no name to tell.
  const std::string who = player->name.empty() ? "A player who had not logged in" : player->name;
  chat_.clientMessage(players_.hostPlayer, "[PreventItems]",
                      who + " was kicked for using " + itemName + ", which this server prevents.");
  util::log::info(util::log::outside(who) + " (" + playerOrigin(*player) +
                  ") was kicked by the rule against " + itemName +
                  " (a prevented item of the hosting configuration)");
  players_.checkAndUpdateSrvPlayerCount();
}

RuleOutcome WorldRules::useItem(PacketUnderRule& p) {
  // The meta at 41 takes two bytes, so the last byte read is at 42.
  if (p.length() < 43) return p.tooShort();
  util::ByteReader r(p.packet());
  r.u8();
  const std::uint32_t x = r.u32be();
  const std::uint32_t y = r.u32be();
  const std::uint32_t z = r.u32be();
  const std::uint8_t face = r.u8();
  // 14 bytes are read by now (1 + 3 * 4 + 1); this moves on to the item id at 38.
  r.skip(38 - 14);
  const std::uint16_t itemId = r.u16be();
  r.skip(1);
  const std::uint16_t itemMeta = r.u16be();
  if (!r.ok()) return p.tooShort();

  // Both numbers widen from unsigned 16-bit values: FFFF is looked up as 65535, so a list entry of
  // -1 does not match it.
  if (const nlohmann::json* item = findPreventedItem(hosting_.preventItems(), itemId, itemMeta)) {
    const std::string name = preventedItemName(*item);
    const players::PlayerPtr& player = p.playerPtr();
    if (player == players_.fakePlayer || player == players_.hostPlayer) {
      // The owner's own use, as the fake player sees it: refused, and the disconnect goes to a
      // record that reaches no client; nobody is thrown out.
      chat_.sendDisconnectMessage(player, kickText(name), true);
    } else if (!player->kicked) {
      // Uses that follow within the kick's second are dropped without a second kick.
      kickForPreventedItem(player, name);
    }
    return RuleOutcome::dropped;
  }

  const bool locked = p.player().positionLocked || globalLock();
  // Ids 1 to 255 count as blocks: 46 is stopped here, while 0 and 256 go on unless a lock holds.
  const bool placingBlock = itemId >= 1 && itemId <= 255 && hosting_.adventureModePlaceOn();
  if (!locked && !placingBlock) return RuleOutcome::left;

  // A face above 5 points to no neighbour, so no update is sent; the use is dropped all the same.
  if (face <= 5) {
    // The block the placement would have filled: the clicked one, one step towards the face.
    std::uint32_t tx = x, tz = z;
    // Signed and wider than the wire's u32, so a step out of range can be seen: height 0 with face
    // 0 gives -1. x and z may wrap, since 0 minus 1 gives FFFFFFFF, which is the 32-bit form of
    // -1.
    std::int64_t ty = static_cast<std::int32_t>(y);
    switch (face) {
      case 0:
        --ty;
        break;
      case 1:
        ++ty;
        break;
      case 2:
        --tz;
        break;
      case 3:
        ++tz;
        break;
      case 4:
        --tx;
        break;
      case 5:
        ++tx;
        break;
    }
    // The template carries the height as one byte; a height outside it names no block that
    // could have been filled, and a wrapped byte would clear a block somewhere else.
    if (ty >= 0 && ty <= 255) {
      // Flags 00, block B0: nothing there.
      sendUpdateBlock(p.playerPtr(), tx, tz, static_cast<std::uint8_t>(ty), 0x00, 0xB0);
    }
  }
  return RuleOutcome::dropped;
}

// Answers an attempt to break a block with the stored position and all three angles turned by 180
// degrees, so the player stays put but looks away. Actions above 2 go on untouched.
RuleOutcome WorldRules::playerAction(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToServer || !ids_.ADVENTUREMODE_BY_CUSTOM) return RuleOutcome::left;
  if (p.length() < 13) return p.tooShort();
  util::ByteReader r(p.packet());
  r.skip(9);
  const std::uint32_t action = r.u32be();
  // 0, 1, 2: starting, aborting and finishing to break a block.
  if (!r.ok() || action > 2 || !hosting_.adventureModeBreakOn()) return RuleOutcome::left;
  const players::PlayerPtr& player = p.playerPtr();
  players::MCPlayer& rec = *player;
  mover_.movePlayer(player, rec.fx, rec.fy, rec.fz, rec.fyaw + 180.0f, rec.fpitch + 180.0f,
                    rec.fbodyyaw + 180.0f);
  const platform::TimePoint now = queue_.now();
  // Limits the message only; each attempt is still dropped and answered with the turn. After a
  // warning at 100 s, an attempt at 110 s stays silent and one at 110.1 s warns again.
  if (now - rec.lastBlockBreakMsg > platform::seconds(kBlockBreakWarningSeconds)) {
    rec.lastBlockBreakMsg = now;
    chat_.clientMessage(player, "[AdventureMode]",
                        "Dizzy?! WARNING: You are not allowed to break blocks on this server!!");
  }
  return RuleOutcome::dropped;
}

// Sets a bit in the settings on their way to the client instead of stopping single actions. Flags
// 00000020 become 00000021; the other bits stay. The length test keeps the write at byte 4 inside
// the packet.
RuleOutcome WorldRules::adventureSettings(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToClient || !ids_.ADVENTUREMODE_BY_PACKET ||
      !hosting_.adventureModeBreakOn() || p.length() < 5)
    return RuleOutcome::left;
  // Flags are a u32 at 1: bit 0 is the lowest bit of the byte at 4.
  p.editablePacket()[4] |= 0x01;
  return RuleOutcome::changed;
}

// Events about the fake player are dropped in each direction, but only a death told to the fake
// player is answered.
RuleOutcome WorldRules::entityEvent(PacketUnderRule& p) {
  util::ByteReader r(p.packet());
  r.u8();
  const std::uint64_t eid = r.u64be();
  const std::uint8_t event = r.u8();
  if (!r.ok()) return p.tooShort();
  if (!isFakePlayer(eid)) return RuleOutcome::left;
  if (p.direction() == codec::DirectionToFakePlayer && event == 3) {
    // The fake player died: it asks to respawn (action 7 at 0, 0, 0, face all ones) and goes
    // back above the owner.
    //   PLAYER_ACTION | eid u64 | action u32 | x u32 | y u32 | z u32 | face u32
    util::ByteWriter respawn(29);
    // 1 + 8 + 5 * 4 = 29 bytes, the size reserved above.
    respawn.u8(ids_.PLAYER_ACTION_PACKET).u64be(eid).u32be(7).u32be(0).u32be(0).u32be(0).u32be(0xFFFFFFFF);
    injector_.sendPacketAsFakePlayer(respawn.data(), true, true);
    fakePlayerFollowsOwner();
  }
  return RuleOutcome::dropped;
}

// Apart from one about somebody else, the packet goes on; the rule only reads the bed state from
// it. Metadata without key 16 says nothing about the bed, so the stored state stays.
RuleOutcome WorldRules::setEntityData(PacketUnderRule& p) {
  // Nine bytes of header and three of metadata, enough for a one-byte entry (head and value) and
  // the end mark.
  if (p.length() < 12) return p.tooShort();
  util::ByteReader r(p.packet());
  r.u8();
  const std::uint64_t eid = r.u64be();
  if (namesSomeoneElse(p, eid)) return RuleOutcome::dropped;
  const players::PlayerPtr record = players_.getPlayerByEID(eid);
  if (!record || !record->gotInfo) return RuleOutcome::left;

  const auto metadata = processPlayerMetaData(p.packet().subspan(9));
  // The map compares std::string keys only, so the string_view has to be turned into one.
  const auto bed = metadata.find(std::string(kBedKey));
  if (bed == metadata.end()) return RuleOutcome::left;
  players_.setInBed(record, bed->second == kInBed);
  // Asked only after this player's own state is stored, or the last one to lie down would not
  // count.
  if (!record->inBed || !players_.everyoneInBed()) return RuleOutcome::left;
  // Everybody sleeps: the fake player leaves so that the night can pass, and the longer receive
  // time-out decides what happens when the game stays quiet.
  chat_.clientMessage(record, "[Sleep]",
                      "Goodnight " + record->name +
                          ", To sleep, leave the bed and get back in again. I'll be back in " +
                          std::to_string(kSleepSeconds) + " seconds!");
  // Set before the notice goes out, so the longer time-out already holds when the game falls
  // quiet.
  session_.setFakePlayerTimeout(kSleepSeconds);
  injector_.sendPacketAsFakePlayer(kDisconnectionNotificationPacket, true, false);
  return RuleOutcome::left;
}

}  // namespace zarn::server
