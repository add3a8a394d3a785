// The catalogue: its tables row by row against the published ones, the counts and rows they must
// hold, the item lookups, and the two page commands' scripts.
#include "server/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include "server/module_init.h"
#include "server_test_support.h"
#include "test_catalogue.h"

namespace zarn::server::testing {
namespace {

// Hands out the shared table by reference, so tests can hold references and pointers to its
// entries, as the checkMeta cases do.
const ItemTable& items() {
  return testCatalogue().items;
}

#include "server/catalogue_rows.inc"

// Cuts a line at its tabs and keeps empty fields: "a", two tabs and "b" give "a", "" and "b", and
// an empty line gives one empty field. The fields are views into the caller's text, so that text
// must outlive them.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// The three tables as the published rows spell them.
struct PublishedTables {
  ItemTable items;
  EffectTable effects;
  EnchantmentTable enchantments;
};

// Reads rows of the form kind, key, name, then for items any number of meta and type name pairs,
// all tab separated. A key that comes twice keeps its first row, so a repeated key shows up as a
// count that is too low in EveryRowAsPublished.
PublishedTables publishedTables() {
  PublishedTables t;
  std::string_view rows = kPublishedCatalogueRows;
  while (!rows.empty()) {
    const std::size_t end = rows.find('\n');
    const std::string_view line = rows.substr(0, end);
    // The last row may lack its newline: substr(0, npos) has then taken all that was left, and the
    // empty view ends the loop.
    rows = end == std::string_view::npos ? std::string_view() : rows.substr(end + 1);
    // An empty line would split into a single field, and f.at(1) below would throw.
    if (line.empty()) continue;
    const std::vector<std::string_view> f = splitTabs(line);
    // A row with too few fields or a key that isn't a number throws here and fails the test,
    // rather than being passed over.
    const int key = std::stoi(std::string(f.at(1)));
    const std::string name(f.at(2));
    if (f[0] == "effect") {
      t.effects.emplace(key, name);
    } else if (f[0] == "enchantment") {
      t.enchantments.emplace(key, name);
    } else {
      // Any kind other than the two above is read as an item.
      CatalogueEntry entry{name, {}};
      // Pairs start after the kind, key and name: with seven fields, metas are read at 3 and 5 and
      // their names at 4 and 6.
      for (std::size_t i = 3; i + 1 < f.size(); i += 2)
        entry.types.emplace(std::stoi(std::string(f[i])), f[i + 1]);
      t.items.emplace(key, std::move(entry));
    }
  }
  return t;
}

TEST(Catalogue, EveryRowAsPublished) {
  const PublishedTables published = publishedTables();
  ASSERT_EQ(published.items.size(), 347u);  // the copy itself is whole
  ASSERT_EQ(published.effects.size(), 20u);
  ASSERT_EQ(published.enchantments.size(), 25u);

  const ItemTable& table = items();
  // Equal sizes, together with every published id being found below, mean the table has no extra
  // rows either.
  EXPECT_EQ(table.size(), published.items.size());
  for (const auto& [id, entry] : published.items) {
    SCOPED_TRACE(id);
    const auto it = table.find(id);
    // Has to stop the test, since the next lines dereference the iterator.
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.name, entry.name);
    EXPECT_EQ(it->second.types, entry.types);
  }
  EXPECT_EQ(buildEffectTable(), published.effects);
  EXPECT_EQ(buildEnchantmentTable(), published.enchantments);
}

TEST(Catalogue, TablesHoldEveryRow) {
  const ItemTable& table = items();
  EXPECT_EQ(table.size(), 347u);
  // The table is ordered by id, so its ends are the lowest and highest ids. With 347 rows between
  // 1 and 466, the ids have gaps.
  EXPECT_EQ(table.begin()->first, 1);
  EXPECT_EQ(table.rbegin()->first, 466);
  std::size_t typed = 0, typeNames = 0;
  std::set<std::string> folded;
  for (const auto& [id, entry] : table) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(entry.name.empty());
    // Distinct in folded form and never digits only, so a text names at most one item.
    const std::string f = foldedName(entry.name);
    // insert reports false when an earlier item already folded to the same name.
    EXPECT_TRUE(folded.insert(f).second) << f;
    EXPECT_NE(f.find_first_not_of("0123456789"), std::string::npos);
    if (!entry.typed()) continue;
    ++typed;
    typeNames += entry.types.size();
    EXPECT_GE(entry.types.size(), 2u);
    EXPECT_LE(entry.types.size(), 36u);
    for (const auto& [meta, type] : entry.types) EXPECT_FALSE(type.empty()) << meta;
  }
  EXPECT_EQ(typed, 36u);
  EXPECT_EQ(typeNames, 342u);

  // The lambda returns a copy of the types, which lasts only until the end of the expectation that
  // calls it. Don't keep an iterator or reference into the result.
  const auto types = [&](int id) { return table.at(id).types; };
  EXPECT_EQ(types(1).at(0), "Stone");
  EXPECT_EQ(types(1).at(6), "Polished Andesite");
  EXPECT_EQ(types(325), (std::map<int, std::string>{{0, "Empty"},
                                                    {1, "Milk"},
                                                    {8, "Water"},
                                                    {9, "Still Water"},
                                                    {10, "Lava"},
                                                    {11, "Still Lava"},
                                                    {46, "TNT"},
                                                    {51, "Fire"}}));
  EXPECT_EQ(types(383).size(), 27u);
  EXPECT_EQ(types(383).begin()->first, 10);
  EXPECT_EQ(types(383).rbegin()->second, "Witch");
  EXPECT_EQ(types(145),
            (std::map<int, std::string>{{0, "Normal"}, {4, "Slightly Damaged"}, {8, "Very Damaged"}}));
  EXPECT_EQ(types(438).size(), 36u);
  // Both ids must carry the same 36 types.
  EXPECT_EQ(types(373), types(438));
  EXPECT_EQ(table.at(342).name, "MinecartWithChest");
  EXPECT_EQ(table.at(255).name, "reserved");
  EXPECT_EQ(table.at(466).name, "Enchanted Golden Apple");
  // 29 is a gap inside the range; 467 is the first id past its end.
  EXPECT_FALSE(table.contains(29));
  EXPECT_FALSE(table.contains(467));
}

TEST(Catalogue, EffectsAndEnchantments) {
  const EffectTable effects = buildEffectTable();
  EXPECT_EQ(effects.size(), 20u);
  EXPECT_EQ(effects.begin()->first, 6);
  EXPECT_EQ(effects.at(6), "Night Vision");
  EXPECT_EQ(effects.at(22), "Healing II");
  EXPECT_EQ(effects.rbegin()->second, "Weakness");
  // Every effect's meta is a splash potion type of that name (the Long variant where there is one).
  const auto& potions = items().at(438).types;
  for (const auto& [meta, name] : effects) {
    SCOPED_TRACE(meta);
    // A meta that the potion lacks makes at() throw, which fails the test.
    const std::string& type = potions.at(meta);
    EXPECT_TRUE(type == name || type == name + " Long") << type;
  }
  const EnchantmentTable enchantments = buildEnchantmentTable();
  EXPECT_EQ(enchantments.size(), 25u);
  // 25 distinct whole keys running from 0 to 24 leave no room for a gap.
  EXPECT_EQ(enchantments.begin()->first, 0);
  EXPECT_EQ(enchantments.rbegin()->first, 24);
  EXPECT_EQ(enchantments.at(11), "Bane of Arthropods");
  EXPECT_EQ(enchantments.at(23), "Luck of the Sea");
}

TEST(Catalogue, ModuleInitialiserMakesTheTables) {
  const ModuleObjects modules = initializeModule();
  EXPECT_EQ(modules.itemTable.size(), 347u);
  EXPECT_EQ(modules.catalogue().effects.size(), 20u);
  // Compares addresses, not contents: catalogue() must refer to the module's own table, not to a
  // copy of it.
  EXPECT_EQ(&modules.catalogue().enchantments, &modules.enchantmentTable);
}

// Letter case doesn't matter in a name, but a space in the text stops the match. Text that names
// no item is read as a number, which needn't be in the catalogue (999). Negative or unreadable
// text gives 0, and 2147483648, one more than an int32 holds, gives the largest value, 2147483647.
TEST(Catalogue, CheckItemReadsFoldedNamesThenNumbers) {
  const struct {
    const char* text;
    std::int32_t id;
  } cases[] = {{"DiamondSword", 276},
               {"diamondsword", 276},
               {"Diamond Sword", 0},
               {"0276", 276},
               {"999", 999},
               {"-1", 0},
               {"", 0},
               {"wool", 35},
               {"JACKOLANTERN", 91},
               {"tnt", 46},
               {"2147483648", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(checkItem(items(), c.text), c.id) << c.text;
}

// Type names are tried first, by the same folding as item names, then numbers, with no check that
// the item has that meta: 99 passes for wool. A null entry has no names to match, so only numbers
// count. The result 0 is ambiguous: it is wool's White as well as the answer to text that can't be
// read.
TEST(Catalogue, CheckMetaReadsTypeNamesThenNumbers) {
  const CatalogueEntry& wool = items().at(35);
  const CatalogueEntry& dirt = items().at(3);
  const struct {
    const CatalogueEntry* entry;
    const char* text;
    std::int32_t meta;
  } cases[] = {{&wool, "lightblue", 3}, {&wool, "LightBlue", 3}, {&wool, "Light Blue", 0},
               {&wool, "wool", 0},      {&wool, "12", 12},       {&wool, "99", 99},
               {&wool, "x", 0},         {&dirt, "5", 5},         {&dirt, "abc", 0},
               {nullptr, "7", 7},       {nullptr, "seven", 0},   {&items().at(1), "granite", 1}};
  for (const auto& c : cases) EXPECT_EQ(checkMeta(c.entry, c.text), c.meta) << c.text;
}

// Id and meta are matched as text, not as numbers: "035" finds no item and "ALL" isn't "all", so
// both are shown as they came. For "all", an item with types such as wool gets the placeholder
// image, while one without, such as TNT, gets its own.
TEST(Catalogue, GetItemDataScript) {
  const struct {
    const char* id;
    const char* meta;
    const char* script;
  } cases[] = {
      {"35", "3", "updatePreventList( '35', '3', 'Wool:Light Blue', 'img/35_3.png' );"},
      {"35", "all", "updatePreventList( '35', 'all', 'Wool (All)', 'img/noImage.png' );"},
      {"46", "all", "updatePreventList( '46', 'all', 'TNT (All)', 'img/46.png' );"},
      {"8", "all", "updatePreventList( '8', 'all', 'Water (All)', 'img/8.png' );"},
      {"325", "8", "updatePreventList( '325', '8', 'Bucket:Water', 'img/325_8.png' );"},
      {"276", "5", "updatePreventList( '276', '5', 'Diamond Sword:5', 'img/276.png' );"},
      {"999", "all", "updatePreventList( '999', 'all', '999 (All)', 'img/noImage.png' );"},
      {"35", "99", "updatePreventList( '35', '99', 'Wool:99', 'img/noImage.png' );"},
      {"35", "ALL", "updatePreventList( '35', 'ALL', 'Wool:ALL', 'img/noImage.png' );"},
      {"035", "03", "updatePreventList( '035', '03', '035:03', 'img/noImage.png' );"},
      // Page text reaches the page as one string literal, whatever it holds.
      {"x'y", "a\\b", "updatePreventList( 'x\\'y', 'a\\\\b', 'x\\'y:a\\\\b', 'img/noImage.png' );"},
  };
  for (const auto& c : cases) EXPECT_EQ(getItemDataScript(items(), c.id, c.meta), c.script);
}

TEST(Catalogue, CheckItemValidScript) {
  // The metas are sorted as text, so "10" to "15" come between "1" and "2". In these raw strings
  // the backslashes are part of the expected script, where the JSON sits inside a quoted literal.
  const std::string woolTypes =
      R"({\"0\":\"White\",\"1\":\"Orange\",\"10\":\"Purple\",\"11\":\"Blue\",\"12\":\"Brown\",\"13\":\"Green\",)"
      R"(\"14\":\"Red\",\"15\":\"Black\",\"2\":\"Magenta\",\"3\":\"Light Blue\",\"4\":\"Yellow\",\"5\":\"Lime\",)"
      R"(\"6\":\"Pink\",\"7\":\"Gray\",\"8\":\"Light Gray\",\"9\":\"Cyan\"})";
  // Unlike checkItem alone, the command accepts spaces: "W o o L" finds wool. The first argument
  // sent back is the folded name even when an id was typed, so "35" gives 'wool'. The third
  // argument appears only for items that have types.
  const struct {
    const char* text;
    std::string script;
  } cases[] = {
      {"Diamond Sword", "checkItemValid_cb( 'diamondsword', '276' )"},
      {"35", "checkItemValid_cb( 'wool', '35', '" + woolTypes + "')"},
      {"W o o L", "checkItemValid_cb( 'wool', '35', '" + woolTypes + "')"},
      {"anvil",
       R"(checkItemValid_cb( 'anvil', '145', '{\"0\":\"Normal\",\"4\":\"Slightly Damaged\",\"8\":\"Very Damaged\"}'))"},
      {"999", "checkItemValid_cb( '999', '999' )"},
      {"hello", "checkItemValid_cb( 'hello', '0' )"},
      {"it's", "checkItemValid_cb( 'it\\'s', '0' )"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkItemValidScript(items(), c.text), c.script) << c.text;
}

TEST(Catalogue, PageCommandsAnswerAsThePagesExpect) {
  platform::CommandRouter router;
  AnswerSink sink;
  registerCatalogueCommands(router, items(), sink);

  ASSERT_TRUE(router.dispatch({4, "getItemData", nlohmann::json::array({"999", "all"})}));
  // The id may also arrive as a JSON number; it must give the same script as the text "46" would.
  ASSERT_TRUE(router.dispatch({5, "getItemData", nlohmann::json::array({46, "all"})}));
  EXPECT_TRUE(sink.answers.empty());  // never answered, also for an id the catalogue lacks
  EXPECT_EQ(sink.scripts,
            (std::vector<std::string>{"updatePreventList( '999', 'all', '999 (All)', 'img/noImage.png' );",
                                      "updatePreventList( '46', 'all', 'TNT (All)', 'img/46.png' );"}));

  // Emptied so that the comparison below sees only the scripts of the next two commands.
  sink.scripts.clear();
  ASSERT_TRUE(router.dispatch({6, "checkItemValid", nlohmann::json::array({"tnt"})}));
  // A missing argument counts as empty text, giving an empty name and id 0, and the command is
  // still answered.
  ASSERT_TRUE(router.dispatch({7, "checkItemValid", nlohmann::json::array()}));
  // Stops the test before answers[0] is read from a list that might be empty.
  ASSERT_EQ(sink.answers.size(), 2u);
  EXPECT_EQ(sink.answers[0].id, 6);
  // The answer carries no message; the result reaches the page through the script alone.
  EXPECT_EQ(sink.answers[0].message, std::nullopt);
  EXPECT_EQ(sink.scripts,
            (std::vector<std::string>{"checkItemValid_cb( 'tnt', '46' )", "checkItemValid_cb( '', '0' )"}));
}

}  // namespace
}  // namespace zarn::server::testing
