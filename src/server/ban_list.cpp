/*
 * Builds and splits ban entries, and loads and saves the list as a text map. The entry functions
 * share one format, fields parted by commas, and the views they return point into the caller's
 * entry text.
 */
#include "server/ban_list.h"

namespace zarn::server {

std::string makeBanEntry(std::string_view lowerCaseName, const std::optional<std::string>& relayId) {
  std::string entry(lowerCaseName);
  if (relayId) {
    entry += ',';
    entry += *relayId;
  }
  return entry;
}

std::vector<std::string_view> banEntryFields(std::string_view entry) {
  std::vector<std::string_view> fields;
  // With no comma left, substr takes the whole remainder, so even an empty entry yields one field.
  for (;;) {
    const auto comma = entry.find(',');
    fields.push_back(entry.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    entry.remove_prefix(comma + 1);
  }
}

std::string_view bannedName(std::string_view entry) {
  return entry.substr(0, entry.find(','));
}

std::optional<std::string_view> bannedRelayId(std::string_view entry) {
  const auto fields = banEntryFields(entry);
  // "alex" has one field and "a,b,c" has three, so neither gives an identifier.
  if (fields.size() != 2) return std::nullopt;
  return fields[1];
}

BanList::BanList(const platform::Documents& documents) : documents_(documents) {}

void BanList::loadBanList() {
  const auto bytes = documents_.read(kBanListFile);
  auto stored = bytes ? parseTextMap(*bytes) : std::nullopt;
  if (!stored) {
    entries_ = TextMap();
    saveBanList();
    return;
  }
  entries_ = std::move(*stored);
}

void BanList::saveBanList() {
  documents_.write(kBanListFile, serializeTextMap(entries_));
}

}  // namespace zarn::server
