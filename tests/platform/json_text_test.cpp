// JSON texts from outside: nesting that would overflow the stack once the value is copied or saved.
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/settings.h"
#include "temp_dir.h"

namespace zarn::platform {
namespace {

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonText, DepthCountsOnlyStructure) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"7", 0, true},
      {"[]", 0, false},
      {nested(3), 3, true},
      {nested(4), 3, false},
      {R"([{"a":[1]},{"b":{}}])", 3, true},
      {R"({"a":{"b":[{}]}})", 3, false},
      {R"(["[[[[", "{{{{"])", 1, true},       // brackets inside strings
      {R"(["\"[[[[", "\\", [1]])", 2, true},  // escaped quotes and backslashes keep the string state
      {R"(["\\"[[[["])", 2, false},           // an escaped backslash ends with the string
      {"]]]]" + nested(2), 2, true},          // stray closers do not buy depth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonDepthWithin(c.text, c.limit), c.within);
  }
}

TEST(JsonText, ParseRefusesDeepTextsAndNeverThrows) {
  EXPECT_EQ(parseJsonText(R"({"a":[1,{"b":"c"}]})"), nlohmann::json::parse(R"({"a":[1,{"b":"c"}]})"));
  EXPECT_EQ(parseJsonText(nested(kMaxJsonDepth)).size(), 1u);
  for (const std::string& text : {nested(kMaxJsonDepth + 1), nested(200000), std::string("{\"a\":"),
                                  std::string("\"\xC3\""), std::string()}) {
    EXPECT_TRUE(parseJsonText(text).is_discarded()) << text.substr(0, 20);
  }
}

// A number no double can hold is bad input like a syntax error: no reader may throw on it, and the
// fault says where the number starts.
TEST(JsonText, NumbersTooLargeToHoldAreFaultsWithTheirPlace) {
  const std::string digits400 = "1" + std::string(399, '0');
  struct Case {
    std::string text;
    std::optional<JsonFault> fault;
  };
  using K = JsonFault::Kind;
  const Case cases[] = {
      {R"({"a": 1e300, "b": -1e-400, "c": 18446744073709551616})", std::nullopt},  // held as doubles
      {"1e400", JsonFault{K::numberTooLarge, 1, 1}},
      {R"({"maxPlayers": 1e400})", JsonFault{K::numberTooLarge, 1, 16}},
      {"{\n  \"a\": -1e400\n}", JsonFault{K::numberTooLarge, 2, 8}},
      {"[" + digits400 + "]", JsonFault{K::numberTooLarge, 1, 2}},
      {"[-" + digits400 + ", 1]", JsonFault{K::numberTooLarge, 1, 2}},
      {R"({"x":31e7775})", JsonFault{K::numberTooLarge, 1, 6}},
      {R"({"a": 1,)", JsonFault{K::syntax, 1, 9}},  // past the end
      {"", JsonFault{K::syntax, 1, 1}},
      {nested(kMaxJsonDepth + 1), JsonFault{K::tooDeep, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto fault = jsonFault(c.text);
    EXPECT_EQ(parseJsonText(c.text).is_discarded(), c.fault.has_value());
    EXPECT_EQ(parseOrderedJsonText(c.text).is_discarded(), c.fault.has_value());
    ASSERT_EQ(fault.has_value(), c.fault.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->kind, c.fault->kind);
    EXPECT_EQ(fault->line, c.fault->line);
    EXPECT_EQ(fault->column, c.fault->column);
  }
}

// What the bridge makes of a message that is readable save for its numbers too large to hold.
TEST(JsonText, NullingHugeNumbersKeepsTheRestOfTheMessage) {
  const std::string digits400 = "1" + std::string(399, '9');
  struct Case {
    std::string text;
    std::size_t tooLarge;
    std::string expected;  // the value read, written out; "" for a discarded one
  };
  const Case cases[] = {
      {R"({"id": 4, "args": [1e400, -1e400, 2]})", 2, R"({"args":[null,null,2],"id":4})"},
      {R"({"id": 4, "args": [)" + digits400 + "]}", 1, R"({"args":[null],"id":4})"},
      {R"({"id": 4, "args": ["1e400", 1e300]})", 0,
       R"({"args":["1e400",1e+300],"id":4})"},  // a text is a text
      {R"({"s": "\"1e400", "n": 1E+400})", 1,
       R"({"n":null,"s":"\"1e400"})"},         // escaped quotes stay in the text
      {R"({"id": 4, "args": [1e400)", 1, ""},  // still broken elsewhere
      {"1e400", 1, "null"},
      {"not json", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::size_t tooLarge = 99;
    const auto value = parseJsonTextNullingHugeNumbers(c.text, tooLarge);
    EXPECT_EQ(tooLarge, c.tooLarge);
    EXPECT_EQ(value.is_discarded() ? std::string() : value.dump(), c.expected);
  }
}

TEST(JsonText, DeepSettingsFileIsUnreadableAndKeptAside) {
  test::TempDir dir;
  const auto path = dir.path() / "settings.json";
  const std::string deep = R"({"uiPort": 8080, "x": )" + nested(200000) + "}";
  { std::ofstream(path) << deep; }
  auto s = Settings::load(path);
  EXPECT_EQ(s.getInt("uiPort", 1), 1);
  s.set("uiPort", 8081);
  EXPECT_TRUE(s.save());
  EXPECT_EQ(Settings::load(path).getInt("uiPort"), 8081);
  std::ifstream aside(dir.path() / "settings.json.invalid");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), deep);
}

}  // namespace
}  // namespace zarn::platform
