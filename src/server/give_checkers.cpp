/*
 * Turns the text argument of a give into an item and a list of enchantments, or into lines that
 * tell the player what was wrong with it. Both checkers cut text with splitFields, one at colons,
 * the other at commas and then colons, and look the pieces up in the catalogue by name or number.
 * A failed check appends its lines to the caller's list and returns nothing, so for enchantments
 * an empty list means success without enchantments and must not be mixed up with nothing.
 */
#include "server/give_checkers.h"

#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string invalidItem(std::string_view text) {
  return "Error - '" + std::string(text) +
         "' is an invalid item, and no similar items were found in the item list.";
}

std::string description(const EnchantmentTable& enchantments, std::int32_t id, std::int32_t level) {
  const auto it = enchantments.find(id);
  const std::string name = it == enchantments.end() ? std::to_string(id) : it->second;
  return name + " (" + std::to_string(level) + ")";
}

}  // namespace

// The fields are views into `text`, which must outlive them. A separator at the end yields a last
// empty field ("a," gives "a" and ""), and the result has at least one field, so callers read
// fields[0] without a test.
std::vector<std::string_view> splitFields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    fields.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

std::string enchantmentListMessage(const EnchantmentTable& enchantments) {
  std::vector<std::string> items;
  for (const auto& [id, name] : enchantments) items.push_back(std::to_string(id) + " " + withoutSpaces(name));
  return joined(items);
}

std::optional<GiveItem> item_checker(const Catalogue& catalogue, std::string_view text,
                                     GiveAnswers& answers) {
  const std::vector<std::string_view> fields = splitFields(text, ':');
  const std::int32_t id = checkItem(catalogue.items, fields[0]);

  // The lookup reports failure as zero or less. The same text is then searched for inside the
  // listed names, so a part of a name is enough to get suggestions.
  if (id <= 0) {
    const std::string search = foldedName(fields[0]);
    std::vector<std::string> matches;
    for (const auto& [itemId, entry] : catalogue.items) {
      const std::string listed = withoutSpaces(entry.name);
      // An empty search text is found in every string; without this test it would list the whole
      // catalogue.
      if (!search.empty() && util::utf8ToLower(listed).find(search) != std::string::npos)
        matches.push_back(std::to_string(itemId) + "-" + listed);
    }
    if (matches.empty()) {
      answers.push_back(invalidItem(text));
    } else {
      answers.push_back("Could not find '" + std::string(text) + "', searching item list:");
      answers.push_back(joined(matches));
    }
    return std::nullopt;
  }
  // An id the drop packet cannot carry would spill into the fields behind it.
  if (id > kMaxItemField) {
    answers.push_back(invalidItem(text));
    return std::nullopt;
  }

  const std::string key = std::to_string(id);
  const auto found = catalogue.items.find(id);
  // A numeric id the catalogue lacks is accepted: the entry stays null and the number takes the
  // place of the name.
  const CatalogueEntry* entry = found == catalogue.items.end() ? nullptr : &found->second;

  if (fields.size() == 1) {
    if (entry && entry->typed()) {
      answers.push_back("Possible types for " + entry->name + " :");
      std::vector<std::string> types;
      for (const auto& [meta, type] : entry->types)
        types.push_back(std::to_string(meta) + " " + withoutSpaces(type));
      answers.push_back(joined(types));
      // Reading the first type relies on typed() being true just for entries with at least one
      // type.
      answers.push_back("Eg. .g " + entry->name + ":" + std::to_string(entry->types.begin()->first));
      return std::nullopt;
    }
    return GiveItem{id, 0, entry ? entry->name : key};
  }

  const std::int32_t meta = checkMeta(entry, fields[1]);
  if (meta > kMaxItemField) {
    answers.push_back(invalidItem(text));
    return std::nullopt;
  }
  const std::string metaKey = std::to_string(meta);
  if (!entry) return GiveItem{id, meta, key + ":" + metaKey};
  // The display text is for the answers; the packet is built from id and meta.
  const auto type = entry->types.find(meta);
  return GiveItem{id, meta, entry->name + ":" + (type == entry->types.end() ? metaKey : type->second)};
}

std::optional<std::vector<GiveEnchantment>> enchantment_checker(const Catalogue& catalogue,
                                                                std::optional<std::string_view> text,
                                                                GiveAnswers& answers) {
  if (!text) return std::nullopt;
  const std::vector<std::string_view> fields = splitFields(*text, ',');
  std::vector<GiveEnchantment> result;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string shown(fields[i]);
    // `parts` are views into `folded`, so it must stay a named local for the whole pass. The
    // errors quote `shown`, the field as typed.
    const std::string folded = foldedName(shown);
    const std::vector<std::string_view> parts = splitFields(folded, ':');
    // Exactly one colon is required. A trailing comma fails here too: "dirt," has the fields
    // "dirt" and "", and "" splits into one part, not two.
    if (parts.size() != 2) {
      answers.push_back("Error : '" + shown + "' - Invalid enchantment/level. Possible levels 1-" +
                        std::to_string(kMaxEnchantmentLevel) + ", possible enchantment types :");
      answers.push_back(enchantmentListMessage(catalogue.enchantments));
      return std::nullopt;
    }
    const std::int32_t level = util::checkInt(parts[1]);
    if (level < 1 || level > kMaxEnchantmentLevel) {
      answers.push_back("Error : '" + shown + "' - Enchantment level must be 1 - 32767.");
      return std::nullopt;
    }
    const std::string_view name = parts[0];
    // The size before the loop tells afterwards whether a name matched: "all" adds one entry for
    // each table row, an unknown name adds none and goes on to be read as a number.
    const std::size_t before = result.size();
    for (const auto& [id, enchantment] : catalogue.enchantments)
      if (name == "all" || name == foldedName(enchantment))
        result.push_back({id, level, description(catalogue.enchantments, id, level)});
    if (result.size() != before) continue;

    // Not a name: a number, read from a leading sign and digits (saturating), the rest ignored.
    const int n = util::leadingInt(name);
    // Zero stands both for the id 0 and for text without a number, so it is accepted just when the
    // text is exactly "0"; "00" is answered as invalid.
    if (n == 0 && name != "0") {
      answers.push_back("Error : '" + shown + "' - Invalid enchantment! Possible enchantment types :");
      answers.push_back(enchantmentListMessage(catalogue.enchantments));
      return std::nullopt;
    }
    if (n < 0 || n > kMaxEnchantmentId) {
      answers.push_back("Error : '" + shown + "' - Enchantment type must be 0 - 32767.");
      return std::nullopt;
    }
    // The id need not be in the table. Repeats are not merged: two fields with the same id give
    // two entries.
    result.push_back({n, level, description(catalogue.enchantments, n, level)});
  }
  return result;
}

}  // namespace zarn::server
