// Login admission: who may join a hosted world, and under which name.
//
//   LOGIN | name length u16 | name (UTF-8) | the rest, carried over unchanged
//
// In this order: the ban list, the player limit, the fake player's reserved name, a name no other
// player (the owner included) has. A refused login is dropped and the player is told why with a
// disconnect message; an admitted one goes on to the game, rewritten when its name changed.
#include <algorithm>

#include "server/session_events.h"
#include "util/log.h"
#include "util/utf8_case.h"

namespace zarn::server {

using codec::PacketUnderRule;
using codec::RuleOutcome;
using players::PlayerPtr;

std::string loginBaseName(std::string_view name) {
  std::string base(name);
  std::replace(base.begin(), base.end(), ' ', '_');
  if (std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; })) base.insert(0, "_");
  return base;
}

bool SessionEvents::refusedByBan(const PlayerPtr& player, std::string_view baseName,
                                 std::string_view loginKey) {
  const std::string base(baseName);
  for (const auto& [clientId, entry] : banList_.entries().entries()) {
    const std::string banned(bannedName(entry));
    const auto relayId = bannedRelayId(entry);
    // A player whose connection request was never seen has no identifier to match.
    const bool byIdentity = (player->srvClient && relayId && player->pID && *player->pID == *relayId) ||
                            (!player->clientID.empty() && player->clientID == clientId);
    std::string notice;
    if (byIdentity) {
      notice = loginKey == banned
                   ? "New player (" + base + ") is banned so was kicked. To remove, type : .unban " + banned
                   : "Banned player (" + banned + ") joined as (" + base +
                         ") so was kicked. To remove, type : .unban " + banned;
    } else if (loginKey == entry) {
      notice = "New player (" + base + ") is banned so was kicked. To remove, type : .unban " + entry;
    } else {
      continue;
    }
    chat_.sendDisconnectMessage(player, kBannedText, true);
    chat_.clientMessage(players_.hostPlayer, "[Ban]", notice);
    util::log::info("refused " + base + " (" + playerOrigin(*player) + "): banned as " + std::string(banned) +
                    "; type .unban " + std::string(banned) + " in the game to let them in");
    return true;
  }
  return false;
}

bool SessionEvents::refusedByLimit(const PlayerPtr& player, std::string_view baseName) {
  // The owner counts and the joining player does not yet: a limit of 1 admits nobody.
  const std::int32_t limit = values_->owner.playerJoinLimit;
  if (limit < 1 || players_.getPlayerCount() < static_cast<std::uint32_t>(limit)) return false;
  chat_.sendDisconnectMessage(player, kServerFullText, true);
  chat_.clientMessage(players_.hostPlayer, "[PlayerLimit]",
                      "WARNING : Player limit reached, new player (" + std::string(baseName) +
                          ") was not allowed to join. Type .pl off to remove player limit.");
  util::log::info("refused " + std::string(baseName) + " (" + playerOrigin(*player) +
                  "): the player limit of " + std::to_string(limit) +
                  " is reached; type .pl off in the game to lift it");
  return true;
}

std::string SessionEvents::uniqueName(const PlayerPtr& player, const std::string& baseName) const {
  // The owner's name is compared in lower case as written, so only a lower-case candidate can
  // equal it; the lookup ignores letter case and sees the owner's record too.
  const std::string ownerLower =
      players_.hostPlayer ? util::utf8ToLower(players_.hostPlayer->name) : std::string();
  std::string candidate = baseName;
  for (std::uint32_t counter = 2;; ++counter) {
    const bool ownersName = players_.hostPlayer && candidate == ownerLower;
    const PlayerPtr holder = ownersName ? nullptr : players_.getPlayerByNAME(candidate);
    if (!ownersName && (!holder || holder == player)) return candidate;
    candidate = baseName + std::to_string(counter);
  }
}

RuleOutcome SessionEvents::login(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToServer) return RuleOutcome::left;
  const util::ByteView packet = p.packet();
  util::ByteReader r(packet);
  const std::uint8_t identifier = r.u8();
  const util::ByteView nameBytes = r.bytes(r.u16be());
  if (!r.ok()) return p.tooShort();
  const util::ByteView rest = r.rest();
  const std::string packetName = util::asString(nameBytes);

  const PlayerPtr& player = p.playerPtr();
  std::string base = loginBaseName(player->srvClientNick ? *player->srvClientNick : packetName);
  const std::string loginKey = util::utf8ToLower(base);

  if (refusedByBan(player, base, loginKey) || refusedByLimit(player, base)) return RuleOutcome::dropped;
  if (loginKey == kFakePlayerLoginKey) base = std::string(kReservedNameStandIn);

  const std::string name = uniqueName(player, base);
  player->name = name;
  player->uname = players::upperName(name);
  util::log::info(name + " joined (" + playerOrigin(*player) + ")" +
                  (name == base ? std::string() : ", as the name " + base + " is taken"));

  // A login completed by a split packet goes out as it came, so its rewrite would be lost.
  if (name == packetName || !p.frameRebuildable() || name.size() > 0xFFFF) return RuleOutcome::left;
  player->uoldname = players::upperName(packetName);
  util::ByteWriter w(packet.size() + name.size());
  w.u8(identifier).u16be(static_cast<std::uint16_t>(name.size())).text(name).bytes(rest);
  p.setPacket(w.take());
  return RuleOutcome::changed;
}

}  // namespace zarn::server
