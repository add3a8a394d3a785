// The game's part of a player record, what the rules and the commands read and change: the
// player's identity in the world (entity id, names, player number, web identity), its position
// and dimension, moderation and chat state and its permission group. Main queue only.
//
// The entity id, the names, the player number and gotInfo are what the registry finds a record
// by, and inBed what it counts: once the record is registered they change through the registry
// (setEid, setName, setPlayerNumber, setGotInfo, setInBed), which keeps its indexes with them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_queue.h"

namespace zarn::players {

struct MCPlayer;
using PlayerPtr = std::shared_ptr<MCPlayer>;

inline constexpr std::uint64_t kUnknownEid = std::numeric_limits<std::uint64_t>::max();

struct PlayerGame {
  std::string permissions;                   // permission group name
  std::optional<std::string> srvClientNick;  // nickname reported by a relay player
  std::optional<std::string> srvSes;         // web session reported by a relay player
  std::string clientID;                      // client GUID, 16 hex digits
  std::string UUID;                          // 32 hex digits
  std::string name;                          // unique in-game name
  std::string uname;                         // name in upper case: the key of name lookups
  std::string uoldname;                      // upper-case name logged in with, when renamed
  std::string lastMsg;                       // hex text of the last chat packet (duplicate guard)
  platform::TimePoint msgTime{};
  platform::TimePoint lastBlockBreakMsg{};
  PlayerPtr chatPlayer;        // private-chat partner; cleared when this record leaves the registry
  std::uint64_t eid = 0;       // entity id; kUnknownEid until known
  std::uint32_t playerID = 0;  // short player number, 0 for the owner
  float fx = 0.0f;
  float fy = 0.0f;
  float fz = 0.0f;
  float fyaw = 0.0f;
  float fpitch = 0.0f;
  float fbodyyaw = 0.0f;
  std::uint8_t dimension = 0;
  // The game has sent this player its START_GAME: lookups and counts consider only such records.
  bool gotInfo = false;
  bool inBed = false;
  bool inOVERWORLD = false;
  bool kicked = false;
  bool sentWelcome = false;
  bool positionLocked = false;
  bool invisible = false;
};

}  // namespace zarn::players
