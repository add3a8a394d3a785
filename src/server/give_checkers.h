// The give checkers: they read the item argument of ".g" against the catalogue.
//
// The argument is a comma-separated list. Its first field names the item as "item[:meta]" (item
// name without spaces in any letter case, or id; meta a type name or number; further ":" fields
// are ignored); every further field names an enchantment as "enchantment:level" (a name without
// spaces, "all" or an id; a level of 1 to 32767), read in folded form.
//
// A checker either returns what it read or answers the player and returns nothing: its answers
// (each one notice under "[Give]") are appended to `answers`, for the command to send. Pure: only
// the fixed catalogue is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalogue.h"

namespace zarn::server {

struct GiveItem {
  std::int32_t id;
  std::int32_t meta;
  std::string display;  // "Wool:Light Blue", "Diamond Sword", "999:3"
};

struct GiveEnchantment {
  std::int32_t enchantment;
  std::int32_t level;
  std::string description;  // "Sharpness (5)", or "30 (2)" for an id the table lacks
};

using GiveAnswers = std::vector<std::string>;

// The widest value an item id or meta can take in the packets that carry it (a u16 field).
inline constexpr std::int32_t kMaxItemField = 0xFFFF;
inline constexpr std::int32_t kMaxEnchantmentLevel = 32767;
inline constexpr std::int32_t kMaxEnchantmentId = 32767;

// The item field. Nothing, with the answers, for an unknown name (similar names are listed), for a
// typed item without a meta (its types are listed), and for an id or meta too wide for the packet.
std::optional<GiveItem> item_checker(const Catalogue& catalogue, std::string_view text, GiveAnswers& answers);

// The whole comma-separated argument; its first field (the item) is skipped. The enchantments of
// the further fields in their order, empty for an argument of one field; nothing, with the answers,
// when a field is not a valid enchantment and level. No text: nothing, and no answer.
std::optional<std::vector<GiveEnchantment>> enchantment_checker(const Catalogue& catalogue,
                                                                std::optional<std::string_view> text,
                                                                GiveAnswers& answers);

// "0 Protection, 1 FireProtection, ..., 24 Lure".
std::string enchantmentListMessage(const EnchantmentTable& enchantments);

// The text split at every `separator`; the empty text is one empty field.
std::vector<std::string_view> splitFields(std::string_view text, char separator);

}  // namespace zarn::server
