// Per-world player files: each player's permission group and, in the owner's file, the owner's
// world settings (global position lock, player limit).
//
// One file per world and player, in the data folder, scrambled with the stored-data key:
//   "_%08X"          the owner's file: "_" and the world seed as 8 upper-case hex digits
//                    (a negative seed as its 32-bit two's complement)
//   "_<UNAME><ID>%08X"  another player's: his upper-case name, his client identifier, the seed
// The content is compact JSON: {"permissions":"<group>"} plus, for the owner,
// "gPositionLocked":"ON"|"OFF" and "playerLimit":<integer>.
//
// Names come from login packets, so a name part is escaped before it joins the file name:
// "/", "\", NUL and "%" become "%2F", "%5C", "%00", "%25", and a leading "." becomes "%2E".
// Ordinary names pass unchanged, and no name can reach outside the folder. The files are read
// and written as bytes: the scrambled form of non-ASCII text is not valid UTF-8.
// Main queue only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/documents.h"
#include "players/player_game.h"
#include "server/permissions.h"

namespace zarn::server {

// The owner's world settings as the moderation commands keep them for the session.
struct OwnerWorldSettings {
  bool globalPositionLock = false;
  std::int32_t playerJoinLimit = 0;  // 0 = no limit
};

// A name or identifier as it stands in a file name (see above).
std::string escapeFileNamePart(std::string_view part);
std::string playerDataFileName(const players::PlayerGame& record, bool isHostPlayer, std::int32_t worldSeed);

class PlayerDataStore {
 public:
  PlayerDataStore(const platform::Documents& documents, std::string storedDataKey,
                  const PermissionGroups& groups);

  // Whether the record's file was found. When it was, the record's group becomes the file's
  // group, or "Default" when the file names none or a group that no longer exists; for the owner
  // also the lock ("ON" sets it) and the limit (0 when missing or not a number). A file that does
  // not decode or parse still counts as found and gives exactly those fallbacks; one that does not
  // decode into JSON is set aside beside it first, with a console line (config/stored_data.h), so
  // that the next save does not overwrite it. Without a file nothing changes.
  bool loadPlayerData(players::PlayerGame& record, bool isHostPlayer, std::int32_t worldSeed,
                      OwnerWorldSettings& owner) const;
  // Writes the record's file; a failed write keeps the old one.
  void savePlayerData(const players::PlayerGame& record, bool isHostPlayer, std::int32_t worldSeed,
                      const OwnerWorldSettings& owner) const;

 private:
  const platform::Documents& documents_;
  std::string storedDataKey_;
  const PermissionGroups& groups_;
};

// The lock marks the player list shows: " [LO]", " [IN]", " [LO IN]" or "".
std::string getTypes(const players::PlayerGame& record, bool globalPositionLock);

}  // namespace zarn::server
