#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/documents.h"
#include "platform/settings.h"
#include "temp_dir.h"
#include "util/log.h"

namespace zarn::platform {
namespace {

TEST(Settings, WrongTypesCountAsMissing) {
  const Settings s(nlohmann::json::parse(R"({"host": 7, "port": "19132", "flag": 1, "name": "x",
                                             "count": 3, "ratio": 2.5, "on": true, "nothing": null})"));
  EXPECT_EQ(s.getString("host", "fallback"), "fallback");
  EXPECT_EQ(s.getInt("port", 19130), 19130);
  EXPECT_EQ(s.getInt("ratio", 4), 4);
  EXPECT_EQ(s.getBool("flag", false), false);
  EXPECT_EQ(s.getString("nothing", "d"), "d");
  EXPECT_EQ(s.getString("name"), "x");
  EXPECT_EQ(s.getInt("count"), 3);
  EXPECT_EQ(s.getBool("on"), true);
  EXPECT_EQ(s.getString("absent", "d"), "d");
  EXPECT_EQ(Settings(nlohmann::json{{"big", 18446744073709551615ULL}}).getInt("big", 7), 7);  // no wrap
  EXPECT_TRUE(Settings(nlohmann::json::array()).raw().is_object());  // a non-object gives empty settings
}

TEST(Settings, GetOrCreateKeepsTheValueAcrossLoads) {
  test::TempDir dir;
  const auto path = dir.path() / "conf" / "settings.json";
  int made = 0;
  const auto generate = [&] { return "generated-" + std::to_string(++made); };
  auto s = Settings::load(path);  // no file yet
  EXPECT_EQ(s.getOrCreate("pageInitKey", generate), "generated-1");
  EXPECT_EQ(s.getOrCreate("pageInitKey", generate), "generated-1");
  EXPECT_EQ(Settings::load(path).getOrCreate("pageInitKey", generate), "generated-1");
  EXPECT_EQ(made, 1);
}

TEST(Settings, AnUnreadableFileIsKeptAsideBeforeTheFirstSave) {
  test::TempDir dir;
  const auto path = dir.path() / "settings.json";
  { std::ofstream(path) << R"({"gamePort": 19133,)"; }  // a typo by hand: not JSON
  auto s = Settings::load(path);
  EXPECT_EQ(s.getInt("gamePort", 19132), 19132);
  s.getOrCreate("pageInitKey", [] { return std::string("k"); });
  std::ifstream aside(dir.path() / "settings.json.invalid");
  std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, R"({"gamePort": 19133,)");
  EXPECT_EQ(Settings::load(path).getString("pageInitKey"), "k");
}

// Why a settings file cannot be used says where it breaks, never what it holds: the content may be
// a secret.
TEST(Settings, LoadProblemSaysWhereTheTextBreaks) {
  struct Case {
    const char* text;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {R"({"gamePort": 19133})", std::nullopt},
      {R"({"gamePort": 19133,)", "syntax error at line 1, column 20"},
      {"{\n  \"storedDataKey\": \"s3cr3t\"\n  \"gamePort\": 1\n}", "syntax error at line 3, column 12"},
      {"[1, 2]", "it is not a JSON object"},
      {"", "syntax error at line 1, column 1"},
      // Numbers no double can hold: where the number starts, as for any other fault.
      {R"({"maxPlayers": 1e400})", "a number too large to hold at line 1, column 16"},
      {"{\n  \"gamePort\": -1e400\n}", "a number too large to hold at line 2, column 15"},
      {"{\"a\":31e7775}", "a number too large to hold at line 1, column 6"},
  };
  test::TempDir dir;
  const auto path = dir.path() / "settings.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(path) << c.text; }
    EXPECT_EQ(Settings::load(path).loadProblem(), c.problem);
  }
  const std::string digits400 = "9" + std::string(399, '0');
  { std::ofstream(path) << "{\"uiPort\": " + digits400 + "}"; }
  const auto s = Settings::load(path);
  EXPECT_EQ(s.loadProblem(), "a number too large to hold at line 1, column 12");
  EXPECT_EQ(s.getInt("uiPort", 5), 5);  // defaults, as for any unreadable file
  std::filesystem::remove(path);
  EXPECT_EQ(Settings::load(path).loadProblem(), std::nullopt);  // no file: nothing wrong
}

// A stored file that cannot be written says which and why on the console.
TEST(Documents, AFailedWriteIsReportedWithItsReason) {
  test::TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink());
  const auto target = dir.path() / "file" / "banlist";  // its folder is a file
  EXPECT_FALSE(writeFileAtomically(target, "{}"));
  ASSERT_EQ(recorder.records().size(), 1u);
  EXPECT_EQ(recorder.records()[0].level, util::log::Level::error);
  EXPECT_NE(recorder.records()[0].text.find("cannot write " + target.string() + ": Not a directory"),
            std::string::npos)
      << recorder.records()[0].text;
}

TEST(Settings, DescribeMasksSecrets) {
  Settings s;
  s.set("storedDataKey", "very-secret");
  s.set("relayDigestSalt", "salt");
  s.set("uiPort", 8080);
  EXPECT_EQ(s.describe("storedDataKey").find("very-secret"), std::string::npos);
  EXPECT_EQ(s.describe("relayDigestSalt").find("salt\""), std::string::npos);
  EXPECT_EQ(s.describe("uiPort"), "uiPort=8080");
  EXPECT_EQ(s.describe("gamePort"), "gamePort=(default)");
}

TEST(Settings, SaveReplacesTheFileWholeOrNotAtAll) {
  test::TempDir dir;
  const auto path = dir.path() / "settings.json";
  std::ofstream(path) << R"({"keep": "old"})";
  auto s = Settings::load(path);
  s.set("gamePort", 19132);
  ASSERT_TRUE(s.save());
  const auto back = Settings::load(path);
  EXPECT_EQ(back.getString("keep"), "old");
  EXPECT_EQ(back.getInt("gamePort"), 19132);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // may hold secrets: owner only
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left

  // A save that cannot complete reports it and leaves no temporary file behind.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  auto t = Settings::load(blocked);
  t.set("a", 1);
  EXPECT_FALSE(t.save());
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Documents, OnlyPlainNamesInsideTheFolder) {
  test::TempDir dir;
  Documents docs(dir.path() / "docs");
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"config.cfg", true},   {"tmp1.0.swp", true},
      {".hidden", true},      {"", false},
      {".", false},           {"..", false},
      {"../x", false},        {"a/b", false},
      {"/etc/passwd", false}, {std::string("a\0b", 3), false},
      {"x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Documents::isPlainName(c.name), c.plain);
    EXPECT_EQ(docs.write(c.name, "data"), c.plain);
    EXPECT_EQ(docs.read(c.name).has_value(), c.plain);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  EXPECT_FALSE(docs.remove("../docs"));
  std::filesystem::create_directory(dir.path() / "docs" / "folder");
  EXPECT_FALSE(docs.read("folder").has_value());  // a folder is not a stored file
}

TEST(Documents, BytesRoundTripUnchanged) {
  test::TempDir dir;
  Documents docs(dir.path());
  const std::string bytes("\x00\xff\xfe\x80 not utf-8 \xc3\x28\r\n\x00", 20);
  ASSERT_TRUE(docs.write("banlist", bytes));
  EXPECT_EQ(docs.read("banlist"), bytes);
  ASSERT_TRUE(docs.write("banlist", "shorter"));  // a rewrite replaces the whole file
  EXPECT_EQ(docs.read("banlist"), "shorter");
  ASSERT_TRUE(docs.write("config.cfg", ""));
  EXPECT_EQ(docs.read("config.cfg"), "");
  EXPECT_EQ(docs.list(), (std::vector<std::string>{"banlist", "config.cfg"}));
  EXPECT_TRUE(docs.remove("banlist"));
  EXPECT_FALSE(docs.exists("banlist"));
  EXPECT_EQ(docs.read("banlist"), std::nullopt);
}

}  // namespace
}  // namespace zarn::platform
