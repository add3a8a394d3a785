// JSON texts from outside: nesting that would overflow the stack once the value is copied or saved.
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <fstream>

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
