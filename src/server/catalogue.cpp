/*
 * Builds the item, effect and enchantment tables from fixed rows, finds items and their types from
 * text, and answers two script commands. Item names are also stored folded, in lower case without
 * spaces, and the name searches compare against that form. The command handlers turn their
 * arguments into a script call through the two script builders. They hold references to the item
 * table and the script sink, so both must outlive the handlers.
 */
#include "server/catalogue.h"

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "server/catalogue_data.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

// `0 "Oak", 1 "Spruce"` -> {0: Oak, 1: Spruce}. The rows are our own fixed data; the catalogue
// tests check every count, so a slip in a row shows there.
std::map<int, std::string> parseTypes(std::string_view text) {
  std::map<int, std::string> types;
  std::size_t i = 0;
  // Each turn reads one pair: separators, digits, then the quoted name. In `0 "Oak", 1 "Spruce"`
  // the first turn stops just past Oak's closing quote, and the second skips the comma and the
  // space.
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
    int meta = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true)
      meta = meta * 10 + (text[i] - '0');
    const std::size_t open = text.find('"', i);
    const std::size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
    // A pair without digits or without both quotes ends the parsing, and the pairs read before it
    // are kept.
    if (!digits || close == std::string_view::npos) break;
    // emplace leaves an existing key alone, so the first name given for a number stays.
    types.emplace(meta, std::string(text.substr(open + 1, close - open - 1)));
    i = close + 1;
  }
  return types;
}

std::map<int, std::string> namedTable(std::span<const catalogue_data::NamedRow> rows) {
  std::map<int, std::string> table;
  for (const auto& row : rows) table.emplace(row.key, std::string(row.name));
  return table;
}

// The key text of a table: decimal digits, no sign, no leading zero, within int range.
std::optional<int> keyOf(std::string_view text) {
  // Nine digits reach at most 999999999, so the sum below cannot overflow a 32-bit int. Barring
  // leading zeros leaves each number a single spelling.
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The arguments of the scripts built here pass through this, since ids and names can come from the
// command's own text and a bare quote would end the literal early.
std::string jsQuoted(std::string_view value) {
  return "'" + util::js_escape(value) + "'";
}

}  // namespace

ItemTable buildItemTable() {
  ItemTable table;
  for (const auto& row : catalogue_data::itemRows())
    table.emplace(row.id, CatalogueEntry{std::string(row.name), parseTypes(row.types), foldedName(row.name)});
  return table;
}

EffectTable buildEffectTable() {
  return namedTable(catalogue_data::effectRows());
}

EnchantmentTable buildEnchantmentTable() {
  return namedTable(catalogue_data::enchantmentRows());
}

// "Golden Apple" becomes "goldenapple". Only the space character is removed, not other white
// space.
std::string foldedName(std::string_view name) {
  std::string lower = util::utf8ToLower(name);
  std::erase(lower, ' ');
  return lower;
}

std::string withoutSpaces(std::string_view name) {
  std::string out(name);
  std::erase(out, ' ');
  return out;
}

// The pointer refers into the table, so it holds only while that entry stays there; text that is
// not a plain key gives nullptr, like an unknown id.
const CatalogueEntry* findItem(const ItemTable& items, std::string_view idText) {
  const auto key = keyOf(idText);
  if (!key) return nullptr;
  const auto it = items.find(*key);
  return it == items.end() ? nullptr : &it->second;
}

// Names are tried before numbers. Spaces in the text are not removed here, so "goldenapple" can
// match a folded name while "golden apple" cannot.
std::int32_t checkItem(const ItemTable& items, std::string_view text) {
  const std::string lower = util::utf8ToLower(text);
  for (const auto& [id, entry] : items)
    if (entry.folded == lower) return id;
  return util::checkInt(std::string_view(lower));
}

// Type names come first, then the item's own name, which stands for 0; a type named like its item
// therefore gives its own number. An untyped or null entry leaves only the reading as a number.
std::int32_t checkMeta(const CatalogueEntry* entry, std::string_view text) {
  if (entry && entry->typed()) {
    const std::string lower = util::utf8ToLower(text);
    for (const auto& [meta, type] : entry->types)
      if (foldedName(type) == lower) return meta;
    if (entry->folded == lower) return 0;
  }
  return util::checkInt(text);
}

std::string getItemDataScript(const ItemTable& items, std::string_view id, std::string_view meta) {
  // These values are the fallback: an unknown id is shown as its own text with the placeholder
  // image. For a typed item called "Wood" with id 5, where 1 is "Spruce", meta "1" gives
  // "Wood:Spruce" and "img/5_1.png", while "all" gives "Wood (All)" and keeps the placeholder.
  std::string suffix = meta == "all" ? std::string(" (All)") : ":" + std::string(meta);
  std::string display(id);
  std::string image = "img/noImage.png";
  if (const CatalogueEntry* entry = findItem(items, id)) {
    display = entry->name;
    if (!entry->typed()) {
      image = "img/" + std::string(id) + ".png";
    } else if (const auto key = keyOf(meta); key && entry->types.contains(*key)) {
      suffix = ":" + entry->types.at(*key);
      image = "img/" + std::string(id) + "_" + std::string(meta) + ".png";
    }
  }
  return "updatePreventList( " + jsQuoted(id) + ", " + jsQuoted(meta) + ", " + jsQuoted(display + suffix) +
         ", " + jsQuoted(image) + " );";
}

std::string checkItemValidScript(const ItemTable& items, std::string_view text) {
  const std::string folded = foldedName(text);
  for (const auto& [id, entry] : items) {
    const std::string& candidate = entry.folded;
    const std::string idText = std::to_string(id);
    // Ids are compared as text, so "5" finds item 5 and "05" does not.
    if (folded != candidate && folded != idText) continue;
    if (!entry.typed()) return "checkItemValid_cb( " + jsQuoted(candidate) + ", " + jsQuoted(idText) + " )";
    // The types travel as one quoted JSON text, such as {"0":"Oak","1":"Spruce"}, in a third
    // argument that untyped items do not get.
    nlohmann::json types = nlohmann::json::object();
    for (const auto& [meta, type] : entry.types) types[std::to_string(meta)] = type;
    return "checkItemValid_cb( " + jsQuoted(candidate) + ", " + jsQuoted(idText) + ", " +
           jsQuoted(platform::jsonText(types)) + ")";
  }
  // No item matched: the callback still runs, with the folded text and whatever number checkInt
  // reads from it.
  return "checkItemValid_cb( " + jsQuoted(folded) + ", " +
         jsQuoted(std::to_string(util::checkInt(std::string_view(folded)))) + " )";
}

void registerCatalogueCommands(platform::CommandRouter& router, const ItemTable& items,
                               platform::ScriptSink& script) {
  router.add("getItemData", [&items, &script](const platform::BridgeCommand& c) {
    const auto id = c.argText(0);
    const auto meta = c.argText(1);
    // Nothing to show without both; the callback is never answered either way.
    if (id && meta) script.evaluateScript(getItemDataScript(items, *id, *meta));
  });
  router.add("checkItemValid", [&items, &script](const platform::BridgeCommand& c) {
    // The command itself is answered first, and the result follows in a separate script call. A
    // missing argument counts as empty text.
    script.answerCommand(c.callbackId);
    script.evaluateScript(checkItemValidScript(items, c.argText(0).value_or("")));
  });
}

}  // namespace zarn::server
