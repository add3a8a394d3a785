// The rows of the item, effect and enchantment catalogue as written in catalogue_data.cpp.
// Only the catalogue (catalogue.cpp) reads them; everything else uses its maps.
#pragma once

#include <span>
#include <string_view>

namespace zarn::server::catalogue_data {

// An item: its id, its name, and its types as `0 "Oak", 1 "Spruce"` (empty for a plain item).
struct ItemRow {
  int id;
  std::string_view name;
  std::string_view types;
};

// An effect by potion meta, or an enchantment by id.
struct NamedRow {
  int key;
  std::string_view name;
};

std::span<const ItemRow> itemRows();
std::span<const NamedRow> effectRows();
std::span<const NamedRow> enchantmentRows();

}  // namespace zarn::server::catalogue_data
