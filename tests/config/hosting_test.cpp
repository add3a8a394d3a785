// "config.cfg": loading, saving, selection and the switches of the active configuration.
#include "config/hosting.h"

#include <gtest/gtest.h>

#include "config/stored_data.h"
#include "config_fixture.h"

namespace zarn::config {
namespace {

using nlohmann::json;

constexpr HostingSwitches kLocal{false, true, true, false, false};
constexpr HostingSwitches kAllOff{};

class Hosting : public testing::ConfigFixture {
 protected:
  Hosting() { hosting.registerCommands(router); }

  void store(const std::string& text) { documents.write("config.cfg", odata(text, storedDataKey(settings))); }
  std::optional<std::string> stored() {
    auto bytes = documents.read("config.cfg");
    if (!bytes) return std::nullopt;
    return odata(*bytes, storedDataKey(settings));
  }
  // Sends a page command and returns its answer's text.
  std::optional<std::string> command(const char* action, json args = json::array()) {
    script.clear();
    platform::BridgeCommand c{++lastId, action, std::move(args)};
    EXPECT_TRUE(router.dispatch(c));
    const auto answer = script.findAnswer(lastId);
    EXPECT_TRUE(answer);
    return answer ? script.entries()[*answer].message : std::nullopt;
  }

  std::optional<std::string> person;
  HostingConfigs hosting{settings, documents, script, [this] { return person; }};
  platform::CommandRouter router;
  std::int64_t lastId = 0;
};

// Two elements: element 1 has every switch on and is stored as selected.
const std::string kTwo =
    R"([{"selected":1,"name":"L","localWiFi_on":true,"localBT_on":true,"internet_on":false},)"
    R"({"name":"I","internet_on":true,"localBT_on":1,"localWiFi_on":2,"adventureMode_break_on":1,)"
    R"("adventureMode_place_on":1,"preventItems":[{"id":46,"meta":"all"}]}])";

TEST_F(Hosting, FirstStartGivesTheDefault) {
  const auto answer = command("loadHostingConfig");
  ASSERT_TRUE(answer);
  const json page = json::parse(*answer);
  EXPECT_EQ(page, defaultHostingConfigs());
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["name"], "Default (Local)");
  EXPECT_FALSE(page[0].contains("configPlayerId"));
  EXPECT_EQ(page[1]["configPlayerId"], "default");
  EXPECT_EQ(page[1]["title"], "Zarn PE Server");
  EXPECT_EQ(page[1]["preventItems"].size(), 14u);
  EXPECT_EQ(page[1]["preventItems"][12],
            (json{{"id", 325}, {"meta", 51}, {"name", "Bucket:Fire"}, {"image", "img/325_46.png"}}));
  EXPECT_EQ(hosting.hostingConfigIndex(), 0u);
  EXPECT_EQ(hosting.switches(), kLocal);
  EXPECT_EQ(hosting.preventItems().size(), 14u);
  EXPECT_FALSE(documents.exists("config.cfg")) << "a load never writes";
}

TEST_F(Hosting, StoredSelectionNeedsSomebodySignedIn) {
  store(kTwo);
  const json signedOut = json::parse(*command("loadHostingConfig"));
  EXPECT_EQ(signedOut[0]["selected"], 0);
  EXPECT_EQ(hosting.hostingConfigIndex(), 0u);
  EXPECT_EQ(hosting.switches(), kLocal);
  EXPECT_EQ(stored(), kTwo) << "the file keeps the stored choice";

  person = "1234";
  EXPECT_EQ(command("loadHostingConfig"), kTwo) << "the text as stored";
  EXPECT_EQ(hosting.hostingConfigIndex(), 1u);
  EXPECT_EQ(hosting.switches(), (HostingSwitches{true, true, true, true, true}));
  EXPECT_EQ(hosting.preventItems(), json::parse(R"([{"id":46,"meta":"all"}])"));

  person = "";
  hosting.loadHostingConfig();
  EXPECT_EQ(hosting.hostingConfigIndex(), 0u) << "an empty identifier is nobody";
}

TEST_F(Hosting, SelectionNamingNoElement) {
  person = "1234";
  for (const char* selected : {"5", "-1", "1e30"}) {
    SCOPED_TRACE(selected);
    store(R"([{"selected":)" + std::string(selected) + R"(,"localWiFi_on":true},{"internet_on":true}])");
    EXPECT_EQ(json::parse(*command("loadHostingConfig"))[0]["selected"], 0);
    EXPECT_EQ(hosting.hostingConfigIndex(), 0u);
    EXPECT_EQ(hosting.switches(), (HostingSwitches{false, false, true, false, false}));
  }
}

TEST_F(Hosting, PageSaveAppliesAtOnce) {
  EXPECT_EQ(command("saveHostingConfig", json::array({kTwo})), std::nullopt);
  EXPECT_EQ(stored(), kTwo);
  EXPECT_EQ(hosting.hostingConfigIndex(), 1u) << "no sign-in test on a save";
  EXPECT_TRUE(hosting.internetOn());

  command("saveHostingConfig", json::array({"[]"}));
  EXPECT_EQ(stored(), "[]");
  EXPECT_EQ(hosting.currentHostingConfig(), nullptr);
  EXPECT_EQ(hosting.switches(), kAllOff);
  EXPECT_TRUE(hosting.preventItems().empty());
  EXPECT_EQ(command("loadHostingConfig"), "[]");
}

TEST_F(Hosting, SaveWithoutTextWritesNothing) {
  store(kTwo);
  hosting.loadHostingConfig();
  for (json args : {json::array(), json::array({7}), json::array({nullptr})}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(command("saveHostingConfig", args), std::nullopt);
    EXPECT_EQ(stored(), kTwo);
    EXPECT_EQ(hosting.switches(), kLocal);
  }
  hosting.hostingConfigs().reset();
  hosting.saveHostingConfig();
  EXPECT_EQ(stored(), kTwo) << "nothing in memory, nothing written";
}

TEST_F(Hosting, NonAsciiTitleRoundTrip) {
  const std::string text = R"([{"selected":0,"title":"Zarn ÄÖü 世界 🎮","localWiFi_on":true}])";
  command("saveHostingConfig", json::array({text}));
  EXPECT_EQ(stored(), text);
  EXPECT_EQ(json::parse(*command("loadHostingConfig")), json::parse(text));
  EXPECT_EQ((*hosting.currentHostingConfig())["title"], "Zarn ÄÖü 世界 🎮");

  // The internal writer stores the edited configurations as compact JSON.
  (*hosting.hostingConfigs())[0]["hostedFriends"] = json::object();
  hosting.saveHostingConfig();
  EXPECT_EQ(json::parse(*stored()), *hosting.hostingConfigs());
  EXPECT_NE(stored()->find("世界"), std::string::npos);
}

TEST_F(Hosting, OddContentTurnsEveryFlagOff) {
  struct Case {
    std::string text;
    bool parsed;
  };
  const Case cases[] = {
      {R"({"selected":0})", false},
      {"not json", false},
      {R"([7, {"internet_on":true}])", true},
      {R"([{"selected":"1","internet_on":"1","localWiFi_on":"yes","localBT_on":null}])", true},
      {R"([{"localWiFi_on":0,"localBT_on":false,"adventureMode_break_on":0.5,"preventItems":{}}])", true},
      // Too deep to copy or write out again: refused where it is read.
      {testing::deeplyNested(R"([{"selected":0,"localWiFi_on":true,"x":)", 200000, "}]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    store(c.text);
    EXPECT_EQ(command("loadHostingConfig"), c.text) << "the page gets the text as read";
    EXPECT_EQ(hosting.hostingConfigs().has_value(), c.parsed);
    EXPECT_EQ(hosting.switches(), kAllOff);
    EXPECT_TRUE(hosting.preventItems().empty());
  }
}

TEST_F(Hosting, UndecodableFileGivesTheDefault) {
  documents.write("config.cfg", std::string("\xFF\xFE\x80", 3));
  EXPECT_EQ(json::parse(*command("loadHostingConfig")), defaultHostingConfigs());
  EXPECT_EQ(hosting.switches(), kLocal);
}

TEST(StoredData, ScramblingTwiceGivesTheDataBack) {
  const std::string key = "abcdefghijklmnopqrstuvwxyz0123456789abcde";
  const std::string texts[] = {"", "a", "{\"title\":\"x\"}", std::string(200, 'q'), "é世"};
  for (const std::string& text : texts) {
    const std::string once = odata(text, key);
    EXPECT_EQ(once.size(), text.size());
    EXPECT_EQ(odata(once, key), text);
  }
  // Byte i meets key byte i mod 41: the 42nd byte meets the first key byte again.
  const std::string zeros(42, '\0');
  const std::string scrambled = odata(zeros, key);
  EXPECT_EQ(scrambled.substr(0, 41), key);
  EXPECT_EQ(scrambled[41], 'a');
  EXPECT_EQ(odata(std::string("A"), key), std::string(1, 'A' ^ 'a'));
  // An ASCII text stays ASCII.
  for (char c : odata(std::string("Default (Local)"), key)) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(StoredData, KeyIsMadeOnceAndKept) {
  const auto path = testing::freshDir() / "settings.json";
  std::string first;
  {
    auto settings = platform::Settings::load(path);
    first = storedDataKey(settings);
    EXPECT_EQ(first.size(), 41u);
    EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    EXPECT_EQ(storedDataKey(settings), first);
    EXPECT_EQ(settings.describe("storedDataKey"), "storedDataKey=(set)") << "never shown in a log";
  }
  auto reloaded = platform::Settings::load(path);
  EXPECT_EQ(storedDataKey(reloaded), first);
  std::filesystem::remove_all(path.parent_path());
}

}  // namespace
}  // namespace zarn::config
