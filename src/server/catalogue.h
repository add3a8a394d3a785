// The item, effect and enchantment catalogue: the names players see and type in the give and
// effect commands, and that the host sees in the pages' list of forbidden items.
//
// Three fixed maps, made once by the module initialiser (module_init.h) from the rows of
// catalogue_data.cpp and never changed afterwards, so any thread may read them without a lock:
//   ItemTable         item id -> entry: a plain name, or a base name with type names by meta
//   EffectTable       potion meta -> effect name
//   EnchantmentTable  enchantment id -> enchantment name
//
// The folded form of a name is its lower case with every U+0020 space removed ("Polished
// Granite" -> "polishedgranite"); plain and base names are distinct in folded form and none is
// made of digits only, so a folded text or an id text names at most one item.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/bridge.h"

namespace zarn::server {

struct CatalogueEntry {
  std::string name;                  // the plain name, or the base name of a typed item
  std::map<int, std::string> types;  // meta -> type name; empty for a plain item
  // foldedName(name), made once with the table: every item lookup compares what was typed with
  // the folded names of all entries.
  std::string folded;
  bool typed() const { return !types.empty(); }
};

using ItemTable = std::map<int, CatalogueEntry>;
using EffectTable = std::map<int, std::string>;
using EnchantmentTable = std::map<int, std::string>;

ItemTable buildItemTable();
EffectTable buildEffectTable();
EnchantmentTable buildEnchantmentTable();

// The three tables together, as the give commands and checkers read them.
struct Catalogue {
  const ItemTable& items;
  const EffectTable& effects;
  const EnchantmentTable& enchantments;
};

// Lower case with every space removed.
std::string foldedName(std::string_view name);
// A name with its spaces removed, letter case kept ("Diamond Sword" -> "DiamondSword").
std::string withoutSpaces(std::string_view name);

// The entry under an id written as the table's key: decimal digits without sign or leading zeros.
// Any other text (and an id the catalogue lacks) finds nothing.
const CatalogueEntry* findItem(const ItemTable& items, std::string_view idText);

// The id of the item whose folded name the text is in lower case (its spaces are kept, so a text
// with a space names no item), else the text's number (checkInt), else 0.
std::int32_t checkItem(const ItemTable& items, std::string_view text);
// The meta of the entry's type that the lower-cased text names in folded form (0 for the base
// name), else the number the text itself is (checkInt), else 0. `entry` may be null.
std::int32_t checkMeta(const CatalogueEntry* entry, std::string_view text);

// The script the page command "getItemData" evaluates for an item id and a meta ("all" for every
// meta): updatePreventList with the id, the meta, the display text and the image path.
std::string getItemDataScript(const ItemTable& items, std::string_view id, std::string_view meta);
// The script "checkItemValid" evaluates for a text the user typed: checkItemValid_cb with the
// folded name and the id, plus the types as compact JSON for a typed item.
std::string checkItemValidScript(const ItemTable& items, std::string_view text);

// "getItemData" (never answered; one script call) and "checkItemValid" (answered at once, then one
// script call). The handlers keep references to `items` and `script`.
void registerCatalogueCommands(platform::CommandRouter& router, const ItemTable& items,
                               platform::ScriptSink& script);

}  // namespace zarn::server
