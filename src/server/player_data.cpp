/*
 * Turns a player record into a per-world file and back: the name is built from the record and
 * seed, and the content is JSON that passes through the stored-data key. Loading and saving both
 * derive the name with the same function, so a saved file is found again only while the record's
 * name, identifier and the seed are unchanged. Loading replaces unusable values with fallbacks
 * instead of failing. For the host player the same file also carries the world settings, passed in
 * a separate struct.
 */
#include "server/player_data.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/stored_data.h"
#include "platform/json_text.h"

namespace zarn::server {
namespace {

// The buffer holds exactly eight digits and the terminating NUL. The unsigned cast makes seed -1
// print as FFFFFFFF.
std::string seedHex(std::int32_t worldSeed) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<std::uint32_t>(worldSeed));
  return buf;
}

// The integer of a JSON number, kept inside the 32-bit range; anything else is 0.
std::int32_t integerValue(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // Unsigned values are tested first: one above the signed 64-bit range would turn negative if
    // read as int64 and clamp to the wrong end.
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                 ? std::numeric_limits<std::int32_t>::max()
                 : static_cast<std::int32_t>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2. The range tests must precede
    // the cast, because converting an out-of-range double to an integer is undefined; they also
    // catch the infinities.
    const double d = std::trunc(value.get<double>());
    if (!(d == d)) return 0;  // NaN
    if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
      return std::numeric_limits<std::int32_t>::max();
    if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
      return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(d);
  }
  return 0;
}

}  // namespace

std::string escapeFileNamePart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    // The percent sign is escaped too, so that a literal "%2F" becomes "%252F" and stays distinct
    // from an escaped slash.
    if (c == '/' || c == '\\' || c == '\0' || c == '%' || (c == '.' && i == 0)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string playerDataFileName(const players::PlayerGame& record, bool isHostPlayer, std::int32_t worldSeed) {
  if (isHostPlayer) return "_" + seedHex(worldSeed);
  // Each part is escaped on its own, so a dot that starts the identifier is escaped even in
  // mid-name.
  return "_" + escapeFileNamePart(record.uname) + escapeFileNamePart(record.clientID) + seedHex(worldSeed);
}

// The documents and groups are held by reference and must outlive the store.
PlayerDataStore::PlayerDataStore(const platform::Documents& documents, std::string storedDataKey,
                                 const PermissionGroups& groups)
    : documents_(documents), storedDataKey_(std::move(storedDataKey)), groups_(groups) {}

bool PlayerDataStore::loadPlayerData(players::PlayerGame& record, bool isHostPlayer, std::int32_t worldSeed,
                                     OwnerWorldSettings& owner) const {
  // One that does not decode is set aside, so that the save at the player's leave cannot replace it.
  const config::StoredJson stored =
      config::readStoredJson(documents_, playerDataFileName(record, isHostPlayer, worldSeed), storedDataKey_,
                             "a stored player file", "the player starts from the defaults");
  if (!stored.found) return false;
  const nlohmann::json& data = stored.value;
  // The returned pointer refers into the stored value and is valid only while that lives. Content
  // that is not an object yields null for every key, which leads to the fallbacks below.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!data.is_object()) return nullptr;
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };

  const auto* group = member("permissions");
  if (group && group->is_string() && groups_.contains(group->get_ref<const std::string&>())) {
    record.permissions = group->get<std::string>();
  } else {
    record.permissions = std::string(kDefaultGroup);
  }
  if (isHostPlayer) {
    const auto* lock = member("gPositionLocked");
    owner.globalPositionLock = lock && lock->is_string() && lock->get_ref<const std::string&>() == "ON";
    const auto* limit = member("playerLimit");
    // A negative limit is kept as read; the login check treats anything below 1 as no limit.
    owner.playerJoinLimit = limit ? integerValue(*limit) : 0;
  }
  return true;
}

void PlayerDataStore::savePlayerData(const players::PlayerGame& record, bool isHostPlayer,
                                     std::int32_t worldSeed, const OwnerWorldSettings& owner) const {
  // The ordered type writes members in insertion order, where plain json would sort them by key.
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["permissions"] = record.permissions;
  if (isHostPlayer) {
    file["gPositionLocked"] = owner.globalPositionLock ? "ON" : "OFF";
    file["playerLimit"] = owner.playerJoinLimit;
  }
  const std::string text = platform::jsonText(file);
  documents_.write(playerDataFileName(record, isHostPlayer, worldSeed), config::odata(text, storedDataKey_));
}

std::string getTypes(const players::PlayerGame& record, bool globalPositionLock) {
  std::string items;
  if (record.positionLocked || globalPositionLock) items = "LO";
  // The space goes in only after a lock mark, so an invisible player without a lock gets " [IN]".
  if (record.invisible) items += items.empty() ? "IN" : " IN";
  return items.empty() ? std::string() : " [" + items + "]";
}

}  // namespace zarn::server
