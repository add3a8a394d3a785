// A small map of texts that keeps the order in which its keys were first added, and its form in
// the data folder: a compact JSON object whose members are all texts.
//
// The permission groups and the ban list are both such maps. Their order is the order the pages,
// ".sp" and the ban listing show, and it survives a save and a load because the file keeps the
// members in that order. Both maps stay small (a handful of groups, one entry per banned client),
// so lookups are linear.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::server {

class TextMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  TextMap() = default;
  TextMap(std::initializer_list<Entry> entries);

  // Exact compare of the key.
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, or adds the key at the end.
  void set(std::string_view key, std::string value);
  bool erase(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const TextMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The map as stored: compact JSON, members in the map's order. Text that is not valid UTF-8
// (a ban entry holds a name taken raw from a login packet) is stored with U+FFFD in place of
// the bad bytes rather than failing the whole write.
std::string serializeTextMap(const TextMap& map);

// Reads a stored map from the file's bytes. Bytes that do not parse into a JSON object give
// nullopt (the caller treats the file as missing); members whose value is not a text are left
// out, so every value of the result is a text.
std::optional<TextMap> parseTextMap(std::string_view bytes);

}  // namespace zarn::server
