/*
 * Keeps a small ordered list of text pairs and turns it into JSON and back. Both the list and the
 * JSON object hold the keys in the order they were added, so that order survives a save and a
 * load.
 */
#include "server/text_map.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/json_text.h"

namespace zarn::server {

TextMap::TextMap(std::initializer_list<Entry> entries) {
  // Going through set makes a repeated key keep its first place and take its last value.
  for (const auto& [key, value] : entries) set(key, value);
}

// The pointer leads into the vector, so it must not be kept across a set or an erase.
const std::string* TextMap::find(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

void TextMap::set(std::string_view key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

bool TextMap::erase(std::string_view key) {
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  // The entries behind it move up, so the others keep their order.
  entries_.erase(it);
  return true;
}

std::string serializeTextMap(const TextMap& map) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map.entries()) object[key] = value;
  return platform::jsonText(object);
}

std::optional<TextMap> parseTextMap(std::string_view bytes) {
  const auto parsed = platform::parseOrderedJsonText(bytes);
  if (!parsed.is_object()) return std::nullopt;
  TextMap map;
  for (const auto& [key, value] : parsed.items())
    if (value.is_string()) map.set(key, value.get<std::string>());
  return map;
}

}  // namespace zarn::server
