// The give checkers: what they read from an item field and its enchantment fields, and what they
// answer when they read nothing.
#include "server/give_checkers.h"

#include <gtest/gtest.h>

#include "test_catalogue.h"

namespace zarn::server::testing {
namespace {

// Ids 0 to 24 in order, names without spaces. The refusal cases compare this whole text with the
// second answer, so a changed name, separator or order in the catalogue's list fails them.
const std::string kEnchantmentList =
    "0 Protection, 1 FireProtection, 2 FeatherFalling, 3 BlastProtection, 4 ProjectileProtection, 5 Thorns, "
    "6 Respiration, 7 DepthStrider, 8 AquaAffinity, 9 Sharpness, 10 Smite, 11 BaneofArthropods, 12 "
    "Knockback, "
    "13 FireAspect, 14 Looting, 15 Efficiency, 16 SilkTouch, 17 Unbreaking, 18 Fortune, 19 Power, 20 Punch, "
    "21 Flame, 22 Infinity, 23 LuckoftheSea, 24 Lure";

// The text is quoted as typed, type part included: "dirt:65536" must come back whole, not as
// "dirt".
std::string invalidItem(const std::string& text) {
  return "Error - '" + text + "' is an invalid item, and no similar items were found in the item list.";
}

// Name in either case or number leads to the same item, and a number the catalogue doesn't know
// passes with itself as its display. A missing type counts as 0. For wool an unknown type word
// also falls back to 0 ("wool:foo" gives White), an unknown type number is kept (99), and a third
// part is ignored ("wool:3:7" gives 3).
TEST(ItemChecker, GivesIdMetaAndDisplay) {
  const struct {
    const char* text;
    std::int32_t id, meta;
    // The type shows up as a name where the catalogue has one ("wool:3" gives "Wool:Light Blue"),
    // as a number where it has none ("276:5" gives "Diamond Sword:5"), and not at all for a plain
    // "276".
    const char* display;
  } cases[] = {
      {"diamondsword", 276, 0, "Diamond Sword"},
      {"DIAMONDSWORD", 276, 0, "Diamond Sword"},
      {"276", 276, 0, "Diamond Sword"},
      {"276:5", 276, 5, "Diamond Sword:5"},
      {"999", 999, 0, "999"},
      {"999:3", 999, 3, "999:3"},
      {"wool:3", 35, 3, "Wool:Light Blue"},
      {"wool:lightblue", 35, 3, "Wool:Light Blue"},
      {"35:3", 35, 3, "Wool:Light Blue"},
      {"wool:99", 35, 99, "Wool:99"},
      {"wool:foo", 35, 0, "Wool:White"},
      {"wool:wool", 35, 0, "Wool:White"},
      {"wool:3:7", 35, 3, "Wool:Light Blue"},
      {"spawnegg:zombie", 383, 32, "Spawn Egg:Zombie"},
      {"bucket:51", 325, 51, "Bucket:Fire"},
      {"65535:65535", 65535, 65535, "65535:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GiveAnswers answers;
    const auto item = item_checker(testCatalogue(), c.text, answers);
    // An assertion, not an expectation: the next lines dereference the item, so a refused text has
    // to end the test here.
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, c.id);
    EXPECT_EQ(item->meta, c.meta);
    EXPECT_EQ(item->display, c.display);
    EXPECT_TRUE(answers.empty());
  }
}

// Three ways to give nothing: an item that needs a type answers with its types, a text found
// inside item names answers with those items, and the rest are invalid. "Sword:3" is searched for
// as "Sword", yet the answer quotes it in full.
TEST(ItemChecker, AnswersInsteadOfGiving) {
  const std::string woolTypes =
      "0 White, 1 Orange, 2 Magenta, 3 LightBlue, 4 Yellow, 5 Lime, 6 Pink, 7 Gray, 8 LightGray, 9 Cyan, "
      "10 Purple, 11 Blue, 12 Brown, 13 Green, 14 Red, 15 Black";
  // Matches may lie in the middle of a name, as "BlockOfDiamond" shows for "diamon", and letter
  // case doesn't count. The list runs in id order, from 56 to 313.
  const std::string diamonds =
      "56-DiamondOre, 57-BlockOfDiamond, 264-Diamond, 276-DiamondSword, 277-DiamondShovel, "
      "278-DiamondPickaxe, "
      "279-DiamondAxe, 293-DiamondHoe, 310-DiamondHelmet, 311-DiamondChestplate, 312-DiamondLeggings, "
      "313-DiamondBoots";
  const struct {
    const char* text;
    std::vector<std::string> answers;
  } cases[] = {
      {"wool", {"Possible types for Wool :", woolTypes, "Eg. .g Wool:0"}},
      {"spawnegg", {"Possible types for Spawn Egg :", "", "Eg. .g Spawn Egg:10"}},
      {"diamnd", {invalidItem("diamnd")}},
      {"sword",
       {"Could not find 'sword', searching item list:",
        "267-IronSword, 268-WoodenSword, 272-StoneSword, 276-DiamondSword, 283-GoldenSword"}},
      {"diamon", {"Could not find 'diamon', searching item list:", diamonds}},
      {"Sword:3",
       {"Could not find 'Sword:3', searching item list:",
        "267-IronSword, 268-WoodenSword, 272-StoneSword, 276-DiamondSword, 283-GoldenSword"}},
      {"", {invalidItem("")}},
      {"0", {invalidItem("0")}},
      {"-1", {invalidItem("-1")}},
      {"steve", {invalidItem("steve")}},
      // Too wide for the drop's u16 fields: refused rather than written past them.
      {"65536", {invalidItem("65536")}},
      {"99999999999", {invalidItem("99999999999")}},
      {"dirt:65536", {invalidItem("dirt:65536")}},
      {"wool:4294967296", {invalidItem("wool:4294967296")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GiveAnswers answers;
    EXPECT_FALSE(item_checker(testCatalogue(), c.text, answers));
    // Checked before the loop because the loop indexes both lists by the same i.
    ASSERT_EQ(answers.size(), c.answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // An empty expected line means "there is a line here, its text is not compared". The spawn
      // egg's type list uses this; the count above still demands that the line exists.
      if (!c.answers[i].empty()) {
        EXPECT_EQ(answers[i], c.answers[i]);
      }
    }
  }
  GiveAnswers potion;
  // The same three answers as for wool: heading, type list, example. Only the two ends of the long
  // list are compared. A name that occurs twice gets a number, as in "Mundane2".
  item_checker(testCatalogue(), "potion", potion);
  ASSERT_EQ(potion.size(), 3u);
  EXPECT_TRUE(
      potion[1].starts_with("0 Water, 1 Mundane, 2 Mundane2, 3 Thick, 4 Awkward, 5 NightVision, "
                            "6 NightVisionLong,"));
  EXPECT_TRUE(potion[1].ends_with("34 Weakness, 35 WeaknessLong"));
}

// The part before the first comma is the item and is not looked at, so "sword" alone yields an
// empty list, which still counts as success. Numbers are read from their leading digits: "5x:2" is
// enchantment 5 and "+7:3" is 7. An id without a name, such as 30, is described by its number.
TEST(EnchantmentChecker, ReadsEveryFieldAfterTheItem) {
  using E = std::vector<std::tuple<int, int, std::string>>;
  const struct {
    const char* text;
    E expected;
  } cases[] = {
      {"sword", {}},
      {"sword,sharpness:5", {{9, 5, "Sharpness (5)"}}},
      {"sword,Fire Aspect:2", {{13, 2, "Fire Aspect (2)"}}},
      {"sword,9:5", {{9, 5, "Sharpness (5)"}}},
      {"sword,30:2", {{30, 2, "30 (2)"}}},
      {"sword,0:1", {{0, 1, "Protection (1)"}}},
      {"sword,5x:2", {{5, 2, "Thorns (2)"}}},
      {"sword,+7:3", {{7, 3, "Depth Strider (3)"}}},
      {"sword,32767:32767", {{32767, 32767, "32767 (32767)"}}},
      {"ironsword,power:2,punch:4", {{19, 2, "Power (2)"}, {20, 4, "Punch (4)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GiveAnswers answers;
    const auto got = enchantment_checker(testCatalogue(), std::string_view(c.text), answers);
    ASSERT_TRUE(got);
    E seen;
    // Flattened to tuples so that one comparison covers ids, levels, descriptions and their order.
    for (const auto& e : *got) seen.emplace_back(e.enchantment, e.level, e.description);
    EXPECT_EQ(seen, c.expected);
    EXPECT_TRUE(answers.empty());
  }
  GiveAnswers answers;
  // "all" stands for the ids 0 to 24, one entry each in id order, so a single field grows into 25
  // enchantments.
  const auto all = enchantment_checker(testCatalogue(), std::string_view("x,all:1"), answers);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 25u);
  for (int id = 0; id < 25; ++id) EXPECT_EQ((*all)[static_cast<std::size_t>(id)].enchantment, id);
  // No text at all gives no list, unlike a text without fields, and it adds no answer either.
  EXPECT_FALSE(enchantment_checker(testCatalogue(), std::nullopt, answers));
  EXPECT_TRUE(answers.empty());
}

// One bad field voids the whole text: with "sharpness:5,bogus:1" nothing is returned and the one
// complaint is about bogus. Zero is accepted as "0" but not as "00", which is taken for an unknown
// name. A trailing comma makes an empty field, and that is refused too.
TEST(EnchantmentChecker, RefusesAFieldAndDropsTheEarlierOnes) {
  // Begins with the closing quote because each case puts "Error : '" and the field in front. This
  // text is for a field that isn't exactly one name and one level; the next one is for a name that
  // isn't known.
  const std::string form =
      "' - Invalid enchantment/level. Possible levels 1-32767, possible enchantment types :";
  const std::string invalid = "' - Invalid enchantment! Possible enchantment types :";
  const struct {
    const char* text;
    std::vector<std::string> answers;
  } cases[] = {
      {"x,00:1", {"Error : '00:1" + invalid, kEnchantmentList}},
      {"x,xyz:1", {"Error : 'xyz:1" + invalid, kEnchantmentList}},
      {"x,-1:1", {"Error : '-1:1' - Enchantment type must be 0 - 32767."}},
      {"x,32768:1", {"Error : '32768:1' - Enchantment type must be 0 - 32767."}},
      // A number far past any int saturates and is refused as out of range.
      {"x,99999999999999999999:1",
       {"Error : '99999999999999999999:1' - Enchantment type must be 0 - 32767."}},
      {"x,-99999999999999999999:1",
       {"Error : '-99999999999999999999:1' - Enchantment type must be 0 - 32767."}},
      {"x,sharpness:0", {"Error : 'sharpness:0' - Enchantment level must be 1 - 32767."}},
      {"x,sharpness:x", {"Error : 'sharpness:x' - Enchantment level must be 1 - 32767."}},
      {"x,sharpness:32768", {"Error : 'sharpness:32768' - Enchantment level must be 1 - 32767."}},
      {"x,sharpness", {"Error : 'sharpness" + form, kEnchantmentList}},
      {"x,sharpness:1:2", {"Error : 'sharpness:1:2" + form, kEnchantmentList}},
      {"x,sharpness:1,", {"Error : '" + form, kEnchantmentList}},
      {"diamondsword,sharpness:5,bogus:1", {"Error : 'bogus:1" + invalid, kEnchantmentList}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GiveAnswers answers;
    EXPECT_FALSE(enchantment_checker(testCatalogue(), std::string_view(c.text), answers));
    EXPECT_EQ(answers, c.answers);
  }
}

}  // namespace
}  // namespace zarn::server::testing
