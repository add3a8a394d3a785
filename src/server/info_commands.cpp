/*
 * Answers questions about the players and the world, carries private messages and changes
 * permission groups. Each body first tests the number of arguments and shows its usage when they
 * do not fit, then reads the live registry and session values and answers within the same call.
 * Two bodies leave something behind: privateChat stores the partner in the commander's record, and
 * setPermissions stores a group in the target's record and has that record saved.
 */
#include "server/info_commands.h"

#include "players/position.h"
#include "server/player_data.h"
#include "server/session_events.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

using players::PlayerPtr;

// A position as a whole number: cut towards zero, and never an undefined conversion (a position
// comes from a player's packet and can be NaN, infinite or far out of range).
std::string whole(float v) {
  return std::to_string(players::positionToInt(v));
}

std::string position(const players::PlayerGame& p) {
  return "(" + whole(p.fx) + ", " + whole(p.fy) + ", " + whole(p.fz) + ")";
}

// A number without a name is shown instead of hidden: 7 gives "UNKNOWN (7)". The game mode below
// is treated the same way.
std::string generatorName(std::int32_t generator) {
  switch (generator) {
    case 0:
      return "Old World";
    case 1:
      return "Infinite";
    case 2:
      return "Flat";
    default:
      return "UNKNOWN (" + std::to_string(generator) + ")";
  }
}

std::string gameModeName(std::int32_t mode) {
  switch (mode) {
    case 0:
      return "Survival";
    case 1:
      return "Creative";
    case 2:
      return "Adventure";
    case 3:
      return "Spectator";
    default:
      return "UNKNOWN (" + std::to_string(mode) + ")";
  }
}

}  // namespace

// Lists the commander first, then the owner if that is somebody else, then the other players, so
// nobody appears twice.
void listPlayers(CommandContext& context, const CommandCall& call) {
  if (call.argc > 0) {
    say(context, call, {"List players and roles. (LO = Locked), (IN = Invisible)", "Usage : .l"});
    return;
  }
  // The lock belongs to the whole session, not to a player, so it is read once and handed to
  // getTypes for each line.
  const bool globalLock = context.stores.session->owner.globalPositionLock;
  const players::PlayerRegistry& registry = context.players;
  const auto number = [](const players::PlayerGame& p) { return std::to_string(p.playerID); };
  const PlayerPtr& me = call.commander;

  say(context, call, "ID Name (Who) [PermGroup] [Modes]");
  if (isWorldOwner(registry, me)) {
    say(context, call, number(*me) + " " + me->name + " (Me/Owner) [Owner]" + getTypes(*me, globalLock));
  } else {
    say(context, call,
        number(*me) + " " + me->name + " (Me) [" + me->permissions + "]" + getTypes(*me, globalLock));
    // The registry may have no host player at the moment; his line is then left out.
    if (const PlayerPtr& owner = registry.hostPlayer)
      say(context, call, number(*owner) + " " + owner->name + " (Owner)" + getTypes(*owner, globalLock));
  }
  for (const auto& [key, p] : registry.records()) {
    // Skips records whose info has not arrived and the players listed above. `p == me` compares
    // pointers, so the commander must be the registry's own record, not a copy.
    if (!p->gotInfo || p == me || isWorldOwner(registry, p)) continue;
    say(context, call, number(*p) + " " + p->name + " [" + p->permissions + "]" + getTypes(*p, globalLock));
  }
}

void worldInfo(CommandContext& context, const CommandCall& call) {
  if (call.argc > 0) {
    say(context, call, {"Show game/world information.", "Usage : .i"});
    return;
  }
  const SessionValues& session = *context.stores.session;
  const std::int32_t limit = session.owner.playerJoinLimit;
  say(context, call, "Seed : " + std::to_string(session.worldSeed));
  say(context, call, "Seed Generator : " + generatorName(session.worldGenerator));
  say(context, call, "Gamemode : " + gameModeName(session.worldGameMode));
  say(context, call, "No Players : " + std::to_string(context.players.getPlayerCount()));
  // A limit below 1 means no limit: 0 shows "OFF", 10 shows "10".
  say(context, call,
      limit < 1 ? std::string("Player Limit : OFF") : "Player Limit : " + std::to_string(limit));
  // The std::string is needed, because + cannot join two plain literals.
  say(context, call,
      std::string("Global Players Locked : ") + (session.owner.globalPositionLock ? "ON" : "OFF"));
}

// No argument asks for the commander himself, one for a player or for all. A "?" or more than one
// argument falls through to the usage at the end.
void coordinates(CommandContext& context, const CommandCall& call) {
  if (call.argc == 0) {
    say(context, call, "You are at " + position(*call.commander));
    return;
  }
  if (call.argc == 1 && call.words[1] != "?") {
    const std::string& name = call.words[1];
    // "all" is tested before the names, in any letter case, so a player called "All" cannot be
    // asked for alone.
    if (util::utf8ToUpper(name) == "ALL") {
      for (const auto& [key, p] : context.players.records())
        if (p->gotInfo) say(context, call, p->name + " is at " + position(*p));
      return;
    }
    const PlayerPtr target = context.players.getPlayerByNAME(name);
    say(context, call, target ? target->name + " is at " + position(*target) : playerNotFound(name));
    return;
  }
  say(context, call,
      {"Show your/player/all coordinates.", "Your coords : .c", "Player coords : .c [Player]",
       "All coords : .c all"});
}

void privateMessage(CommandContext& context, const CommandCall& call) {
  if (call.argc < 2) {
    say(context, call,
        {"Private message a player.", "Usage : .msg [Player] [Message]", "Eg. .msg steve where are you?"});
    return;
  }
  const PlayerPtr target = findTarget(context, call, call.words[1]);
  if (!target) return;
  // words[0] is the command and words[1] the player, so the message starts at words[2]: ".msg
  // steve where are you?" sends "where are you?".
  const std::string text = joinWords(call.words, 2);
  // The arrow shows the direction: the receiver sees "<- (sender)", the commander "-> (receiver)"
  // with the same text.
  context.chat.clientMessage(target, call.header, "<- (" + call.commander->name + ") " + text);
  say(context, call, "-> (" + target->name + ") " + text);
}

// The partner is kept as a pointer in the commander's record; null means that no private chat is
// active.
void privateChat(CommandContext& context, const CommandCall& call) {
  if (call.argc != 1) {
    say(context, call,
        {"Private chat a player.",
         "NOTE: All future messages will go to this player ONLY until you turn chat off.",
         "Chat a player : .chat [Player]", "Chat a player : .chat off", "Eg. .chat steve"});
    return;
  }
  players::MCPlayer& me = *call.commander;
  const std::string& name = call.words[1];
  if (util::utf8ToUpper(name) == "OFF") {
    if (!me.chatPlayer) {
      say(context, call, "Error : There are no private chats active.");
      return;
    }
    // The answer must come before the reset, since it takes the name from the pointer that is
    // cleared next.
    say(context, call, "Private chat to " + me.chatPlayer->name + " turned off.");
    me.chatPlayer = nullptr;
    return;
  }
  // The result is stored before it is tested, so an unknown name also ends a chat that was active.
  me.chatPlayer = context.players.getPlayerByNAME(name);
  say(context, call, me.chatPlayer ? "Private chating to " + me.chatPlayer->name : playerNotFound(name));
}

// The argument count selects the action: none lists the groups, one shows a player's group, two
// set it.
void setPermissions(CommandContext& context, const CommandCall& call) {
  // Missing arguments become empty strings, so no word is read that is not there.
  const std::string first = call.argc > 0 ? call.words[1] : std::string();
  const std::string group = call.argc > 1 ? util::utf8ToLower(call.words[2]) : std::string();
  if (first == "?" || call.argc > 2) {
    say(context, call,
        {"List/Set player permissions.", "List Groups : .sp", "Check Player : .sp [Player]",
         "Set : .sp [Player] [PermGroup]"});
    return;
  }
  const PermissionGroups& groups = context.stores.groups;
  if (call.argc == 0) {
    // The default group is named first and skipped in the loop; it thus appears exactly once,
    // whether or not the table has an entry for it.
    std::string names = "> " + std::string(kDefaultGroup);
    for (const auto& [name, codes] : groups.entries())
      if (name != kDefaultGroup) names += ", " + name;
    say(context, call,
        {"Available Permission Groups:", names, "Check Player : .sp [Player]",
         "Set : .sp [Player] [PermGroup]"});
    return;
  }
  const PlayerPtr target = findTarget(context, call, first);
  if (!target) return;
  const bool owner = isWorldOwner(context.players, target);
  if (call.argc == 1) {
    say(context, call,
        owner ? "'" + target->name + "' is world owner and has access to every command."
              : "'" + target->name + "' has '" + target->permissions + "' permissions.");
    return;
  }
  // Tested before the group is looked up, so for the owner this answer comes even when the group
  // does not exist.
  if (owner) {
    say(context, call,
        "Error : '" + target->name + "' is world owner and always has access to every command.");
    return;
  }
  // The lookup ignores letter case and returns the name as the table spells it. That spelling is
  // stored, so later lookups by exact name find the group.
  const std::optional<std::string> found = findGroupIgnoringCase(groups, group);
  if (!found) {
    say(context, call, "Error : Permission Group '" + group + "' not found.");
    return;
  }
  // The new group must be in the record before the save, which is handed that record.
  target->permissions = *found;
  const SessionValues& session = *context.stores.session;
  context.stores.playerData.savePlayerData(*target, false, session.worldSeed, session.owner);
  say(context, call, "'" + target->name + "' now has '" + *found + "' permissions.");
}

}  // namespace zarn::server
