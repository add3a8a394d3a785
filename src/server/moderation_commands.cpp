/*
 * Carries out a commander's order against a player: finds the target, refuses some orders against
 * the world owner, answers the commander and then acts. Kill, kick and ban share that path and
 * stop without acting as soon as one step fails. Locking and hiding turn on flags in the player's
 * record, with one further lock flag in the session that covers all players. The join limit lives
 * in the session's owner settings. Bans and the limit are stored as soon as they change, while the
 * lock and visibility commands store nothing themselves.
 */
#include "server/moderation_commands.h"

#include "server/ban_list.h"
#include "server/player_data.h"
#include "server/session_events.h"
#include "util/bytes.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

using players::PlayerPtr;

// ENTITY_EVENT's event that kills the entity.
constexpr std::uint8_t kDeathEvent = 3;
// The highest limit playerLimit() accepts: 4 is taken, 5 is refused and leaves the stored limit as
// it was.
constexpr std::int32_t kLargestPlayerLimit = 4;

// The reason starts at the third word, after the command and the player: ".kick steve you
// griefed!" gives "you griefed!", and ".kick steve" gives "none".
std::string reasonOf(const CommandCall& call) {
  return call.words.size() < 3 ? std::string("none") : joinWords(call.words, 2);
}

// The status lines of ".lo" and ".in": the commander first, then the owner, then everybody else.
void statusLines(CommandContext& context, const CommandCall& call,
                 bool (*on)(const players::PlayerGame&, bool)) {
  // For steve asking in alex's world with bob present, the lines are "steve (Me) [OFF]", "alex
  // (Owner) [OFF]", "bob [OFF]". The commander is dereferenced unchecked, so a call must carry
  // one.
  const players::PlayerRegistry& registry = context.players;
  const bool globalLock = context.stores.session->owner.globalPositionLock;
  // Both flags go to `on`, which decides what counts: ".lo" combines them, ".in" ignores the
  // global lock.
  const auto mark = [&](const players::PlayerGame& p) { return on(p, globalLock) ? "[ON]" : "[OFF]"; };
  const PlayerPtr& me = call.commander;
  if (isWorldOwner(registry, me)) {
    say(context, call, me->name + " (Me/Owner) " + mark(*me));
  } else {
    say(context, call, me->name + " (Me) " + mark(*me));
    // There may be no host player yet, in which case the owner's line is left out.
    if (const PlayerPtr& owner = registry.hostPlayer)
      say(context, call, owner->name + " (Owner) " + mark(*owner));
  }
  for (const auto& [key, p] : registry.records()) {
    // The commander and the owner already have their lines above, so they are passed over here, as
    // are records whose info has not arrived.
    if (!p->gotInfo || p == me || isWorldOwner(registry, p)) continue;
    say(context, call, p->name + " " + mark(*p));
  }
}

// The limit is one of the owner's settings, so it is stored with the owner's player data under the
// world's seed. Without a host player nothing is written.
void savePlayerLimit(CommandContext& context) {
  const SessionValues& session = *context.stores.session;
  if (const PlayerPtr& owner = context.players.hostPlayer)
    context.stores.playerData.savePlayerData(*owner, true, session.worldSeed, session.owner);
}

// Speaks only when the limit leaves no room. With 3 players, a limit of 3 gives the "same as"
// warning, 2 gives the "less than" one, and 4 gives none. The limit itself is not altered, and
// nobody is removed.
void playerLimitWarnings(CommandContext& context, const CommandCall& call, std::int32_t limit) {
  const auto count = static_cast<std::int64_t>(context.players.getPlayerCount());
  const std::string figures = "(" + std::to_string(limit) + ") is ";
  const std::string players = "(" + std::to_string(count) + ").";
  if (count == limit)
    say(context, call,
        "WARNING : Player limit " + figures + "same as number of connected players " + players +
            " No new players can join!");
  if (count > limit)
    say(context, call,
        "WARNING : Player limit " + figures + "less than current number of players " + players +
            " If a player disconnects they won't be able to join again !");
}

// Also the answer to a wrong number of words, an unknown player or a state other than ON or OFF,
// so a mistyped ".lo" changes nothing.
void lockHelp(CommandContext& context, const CommandCall& call) {
  say(context, call,
      {"Locks a player in position (prevents movement).", "List status | .lo", "All: .lo all [ON|OFF]",
       "A player: .lo [Player] [ON|OFF]"});
}

void invisibleHelp(CommandContext& context, const CommandCall& call) {
  say(context, call,
      {"Make yourself/player invisible.", "Show Status : .in", "Yourself : .in me ON",
       "A player : .in [Player] ON"});
}

// ".in" with "ON" or "OFF" for `target`; `subject` is "You are" or "<name> is".
void setVisibility(CommandContext& context, const CommandCall& call, const PlayerPtr& target,
                   const std::string& subject, const std::string& state) {
  // The comparison is exact, so callers pass the state already in upper case.
  if (state != "ON" && state != "OFF") {
    invisibleHelp(context, call);
    return;
  }
  const bool hide = state == "ON";
  // A repeated order ends here, so the injector is called only when the flag really changes.
  if (target->invisible == hide) {
    say(context, call, "Error : " + subject + (hide ? " already Invisible!" : " already Visible!"));
    return;
  }
  target->invisible = hide;
  say(context, call, subject + (hide ? " now Invisible." : " now Visible"));
  if (hide)
    context.injector.hidePlayer(target);
  else
    context.injector.unHidePlayer(target);
}

}  // namespace

// Takes exactly one word after the command. The argc test must come first, because words[1] exists
// only when an argument was given.
void killPlayer(CommandContext& context, const CommandCall& call) {
  if (call.argc != 1 || call.words[1] == "?") {
    say(context, call, {"Kill a player.", "Usage : .k [Player]"});
    return;
  }
  const std::string& name = call.words[1];
  const PlayerPtr target = findTarget(context, call, name);
  if (!target) return;
  // The owner is turned away before any message or packet goes out.
  if (isWorldOwner(context.players, target)) {
    say(context, call, "Error : You can't kill the server owner!");
    return;
  }
  say(context, call, "You killed " + name + ".");
  context.chat.clientMessage(target, call.header,
                             call.commander->name + " used the .kill command to kill you!");
  // ENTITY_EVENT | eid u64 | event: the game sees the target die by his own hand.
  util::ByteWriter event;
  // One byte of identifier, eight of entity id with the highest byte first and one of event make a
  // 10-byte packet.
  event.u8(context.stores.ids.ENTITY_EVENT_PACKET).u64be(target->eid).u8(kDeathEvent);
  // The packet goes into the game under the target's name, not the commander's. The two flags ask
  // for the data frame and for the protocol's wrapper byte.
  context.injector.sendPacketToPlayerSS(target, event.data(), true, true);
}

// Everything after the player's name is the reason, so unlike ".k" this takes any number of
// further words.
void kickPlayer(CommandContext& context, const CommandCall& call) {
  if (call.argc == 0) {
    say(context, call, {"Kick a player.", "Usage : .kick [Player] {Reason}", "Eg. .kick steve you griefed!"});
    return;
  }
  const PlayerPtr target = findTarget(context, call, call.words[1]);
  if (!target) return;
  if (isWorldOwner(context.players, target)) {
    say(context, call, "Error : You can't kick the world owner!");
    return;
  }
  say(context, call, target->name + " was kicked!");
  context.chat.kick(target, "You were kicked by " + call.commander->name + ", Reason: " + reasonOf(call));
  // Names and reasons come from players, so each passes through outside() before it reaches the
  // log.
  util::log::info(util::log::outside(target->name) + " (" + playerOrigin(*target) + ") was kicked by " +
                  util::log::outside(call.commander->name) +
                  ", reason: " + util::log::outside(reasonOf(call)));
  // Runs after the kick, so that the count is checked against what the kick left.
  context.players.checkAndUpdateSrvPlayerCount();
}

// Has three forms: no argument lists the bans, "?" shows the help, and anything else is taken as a
// player to kick and ban.
void banPlayer(CommandContext& context, const CommandCall& call) {
  BanList& banList = context.stores.banList;
  if (call.argc == 0) {
    std::string items;
    for (const auto& [clientId, entry] : banList.entries().entries()) {
      const auto fields = banEntryFields(entry);
      // An entry of one field is listed as "(Local)" and one of two as "(Internet)"; longer ones
      // are left out. The result reads like "steve (Local), alex (Internet)".
      if (fields.size() > 2) continue;
      if (!items.empty()) items += ", ";
      items += std::string(fields[0]) + (fields.size() == 1 ? " (Local)" : " (Internet)");
    }
    // Tests the text rather than the ban list, so a list holding only left-out entries also reads
    // as empty.
    if (items.empty()) {
      say(context, call, "No banned users.");
      return;
    }
    say(context, call, {"Banned users:", items});
    return;
  }
  const std::string& name = call.words[1];
  if (name == "?") {
    say(context, call,
        {"Ban a player (and device).",
         "NOTE: This will ban the device to prevent players connecting with a new name.",
         "List banned players : .ban", "Ban players : .ban [Player] {Reason}",
         "Eg. .ban steve you griefed!"});
    return;
  }
  const PlayerPtr target = findTarget(context, call, name);
  if (!target) return;
  if (isWorldOwner(context.players, target)) {
    say(context, call, "Error : You can't ban the world owner!");
    return;
  }
  say(context, call, target->name + " was kicked and banned!");
  context.chat.kick(target, "You were banned by " + call.commander->name + ", Reason: " + reasonOf(call));
  // The same lower-case form serves the name key, the entry and the ".unban" hint in the log.
  // "Steve" without an identifier is kept under "NAME:steve".
  const std::string lowerName = util::utf8ToLower(target->name);
  // Without a connection request there is no identifier: the name keeps the ban, under a key
  // that no 16-digit identifier can equal.
  const std::string key =
      target->clientID.empty() ? std::string(kNameBanKeyPrefix) + lowerName : target->clientID;
  // The pID is passed on only for a player marked srvClient. The entry carries the name because
  // unbanPlayer() searches by name, not by key.
  banList.entries().set(key, makeBanEntry(lowerName, target->srvClient ? target->pID : std::nullopt));
  banList.saveBanList();
  context.players.checkAndUpdateSrvPlayerCount();
  util::log::info(util::log::outside(target->name) + " (" + playerOrigin(*target) + ") was banned by " +
                  util::log::outside(call.commander->name) +
                  ", reason: " + util::log::outside(reasonOf(call)) + "; \".unban " +
                  util::log::outside(lowerName) + "\" lifts it");
}

void unbanPlayer(CommandContext& context, const CommandCall& call) {
  // Lower case matches the form banPlayer() stores, so ".unban Steve" finds "steve". The name
  // stays empty unless there is exactly one argument, which keeps words[1] from being read when it
  // does not exist.
  const std::string name = call.argc == 1 ? util::utf8ToLower(call.words[1]) : std::string();
  if (call.argc != 1 || name == "?") {
    say(context, call,
        {"Unban a player (and device).", "NOTE: This will unban the device not just the player.",
         "Usage : .unban [Player]"});
    return;
  }
  BanList& banList = context.stores.banList;
  // One name may stand under several identifiers, and all of them are lifted. The keys are copied
  // out first, because erasing while walking the entries would disturb the loop.
  std::vector<std::string> lifted;
  for (const auto& [clientId, entry] : banList.entries().entries())
    if (bannedName(entry) == name) lifted.push_back(clientId);
  for (const std::string& clientId : lifted) banList.entries().erase(clientId);
  banList.saveBanList();
  say(context, call, lifted.empty() ? playerNotFound(name) : name + " was unbanned.");
  if (!lifted.empty())
    util::log::info(util::log::outside(name) + " was unbanned by " +
                    util::log::outside(call.commander->name));
}

// The global lock and each player's own lock are separate flags, and a player counts as locked
// when either is set. After ".lo steve on", ".lo all on" and ".lo all off", steve is still locked.
void lockPlayers(CommandContext& context, const CommandCall& call) {
  OwnerWorldSettings& owner = context.stores.session->owner;
  if (call.words.size() == 1) {
    statusLines(context, call,
                [](const players::PlayerGame& p, bool global) { return p.positionLocked || global; });
    return;
  }
  if (call.words.size() != 3 || call.words[1] == "?") {
    lockHelp(context, call);
    return;
  }
  const std::string first = util::utf8ToUpper(call.words[1]);
  const std::string state = util::utf8ToUpper(call.words[2]);
  // "all" is tested before any name lookup, so a player called "all" cannot be locked alone.
  if (first == "ALL") {
    if (state != "ON" && state != "OFF") {
      lockHelp(context, call);
      return;
    }
    owner.globalPositionLock = state == "ON";
    say(context, call,
        owner.globalPositionLock ? "All players are now LOCKED." : "All players are now UNLOCKED.");
    return;
  }
  // Single locks are refused while the global one is on, since unlocking one player would have no
  // effect under it.
  if (owner.globalPositionLock) {
    say(context, call, {"All players are currently locked,", "Turn off with '.lo all off' first."});
    return;
  }
  const PlayerPtr target = context.players.getPlayerByNAME(call.words[1]);
  if (!target) {
    lockHelp(context, call);
    return;
  }
  if (isWorldOwner(context.players, target)) {
    say(context, call, "You can't lock the owner!");
    return;
  }
  if (state != "ON" && state != "OFF") {
    lockHelp(context, call);
    return;
  }
  target->positionLocked = state == "ON";
  say(context, call, target->name + (target->positionLocked ? " has been LOCKED." : " has been UNLOCKED."));
}

// The help needs no permission, so each gate is checked only once the form of the command is
// known: " IN " for the status list and oneself, " INO " for somebody else.
void invisiblePlayers(CommandContext& context, const CommandCall& call) {
  constexpr std::string_view kOwnCode = " IN ";
  if (call.words.size() == 1) {
    if (!context.gates.commandAllowed(call.commander, kOwnCode, call.header)) return;
    statusLines(context, call, [](const players::PlayerGame& p, bool) { return p.invisible; });
    return;
  }
  if (call.words.size() != 3 || call.words[1] == "?") {
    invisibleHelp(context, call);
    return;
  }
  const std::string state = util::utf8ToUpper(call.words[2]);
  if (util::utf8ToUpper(call.words[1]) == "ME") {
    if (!context.gates.commandAllowed(call.commander, kOwnCode, call.header)) return;
    setVisibility(context, call, call.commander, "You are", state);
    return;
  }
  // This gate comes before the name lookup, so a commander without it does not learn whether the
  // player exists.
  if (!context.gates.commandAllowed(call.commander, " INO ", call.header,
                                    "You do not have permission to change visibility for other players."))
    return;
  const PlayerPtr target = context.players.getPlayerByNAME(call.words[1]);
  // The null test on `target` matters: with no host player either, two nulls would compare equal
  // and an unknown name would get the owner's refusal instead of the help. The owner may still
  // name himself.
  if (target && target == context.players.hostPlayer && !isWorldOwner(context.players, call.commander)) {
    say(context, call, "Error : Sorry, you cannot change visibility for the world owner!");
    return;
  }
  if (!target) {
    invisibleHelp(context, call);
    return;
  }
  setVisibility(context, call, target, target->name + " is", state);
}

void playerLimit(CommandContext& context, const CommandCall& call) {
  OwnerWorldSettings& owner = context.stores.session->owner;
  if (call.argc == 0) {
    // Zero stands for no limit, both here and when "off" stores it.
    if (owner.playerJoinLimit == 0) {
      say(context, call, "Player limit OFF.");
      return;
    }
    say(context, call, "Player limit " + std::to_string(owner.playerJoinLimit) + ".");
    playerLimitWarnings(context, call, owner.playerJoinLimit);
    return;
  }
  const std::string argument = util::utf8ToLower(call.words[1]);
  if (argument == "off") {
    owner.playerJoinLimit = 0;
    say(context, call, "Player limit is OFF.");
    savePlayerLimit(context);
    return;
  }
  // A result of 0 leads to the help, so ".pl 0" does not remove the limit; only "off" does.
  const std::int32_t limit = util::checkInt(std::string_view(argument));
  if (limit == 0) {
    say(context, call,
        {"Set a player limit. NOTE: setting this to 1 means noone can join.", "Show : .pl",
         "Set : .pl [No of Players]", "Remove : .pl off"});
    return;
  }
  if (limit > kLargestPlayerLimit) {
    say(context, call, "ERROR: Player limit must be between 0 and 4. MCPE has a max limit of 4 players :(");
    return;
  }
  owner.playerJoinLimit = limit;
  say(context, call, "Player limit set to " + std::to_string(limit) + ".");
  // Stored before the warnings, which only inform: a limit at or below the present count is kept
  // all the same.
  savePlayerLimit(context);
  playerLimitWarnings(context, call, limit);
}

}  // namespace zarn::server
