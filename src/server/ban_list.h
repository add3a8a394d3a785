// The ban list: client identifier (the 16 upper-case hex digits of a client's RakNet GUID) ->
// ban entry, kept for the whole run and stored in the file "banlist" as a JSON object of texts.
//
// A ban entry is the banned player's name in lower case, or, for a player who came through the
// relay server, that name, a comma and his relay identifier ("alex,1234"). Main queue only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/documents.h"
#include "server/text_map.h"

namespace zarn::server {

inline constexpr std::string_view kBanListFile = "banlist";

// The entry ".ban" writes: the lower-case name, with ",<relay id>" for a relay player.
std::string makeBanEntry(std::string_view lowerCaseName, const std::optional<std::string>& relayId);
// The entry split at every comma ("a" -> {"a"}, "a,b" -> {"a", "b"}, "" -> {""}).
std::vector<std::string_view> banEntryFields(std::string_view entry);
// The text before the first comma.
std::string_view bannedName(std::string_view entry);
// The relay identifier of an entry that has exactly two fields.
std::optional<std::string_view> bannedRelayId(std::string_view entry);

class BanList {
 public:
  explicit BanList(const platform::Documents& documents);

  // Start-up: the file's entries replace the list. A missing file, or one that is not a JSON
  // object, gives an empty list, which is written at once. Members that are not texts are left out.
  void loadBanList();
  // Compact JSON, replaced atomically; a failed write keeps the old file.
  void saveBanList();

  // Entries in the list's order (the order the admission test walks and the listing shows).
  const TextMap& entries() const { return entries_; }
  TextMap& entries() { return entries_; }

 private:
  const platform::Documents& documents_;
  TextMap entries_;
};

}  // namespace zarn::server
