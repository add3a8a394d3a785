// "config.cfg": loading, saving, the choice and the configuration in force, its switches and what
// the console says of it; the stored-data key and the files it cannot decode.
#include "config/hosting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "config/stored_data.h"
#include "config_fixture.h"
#include "util/log.h"

namespace zarn::config {
namespace {

using nlohmann::json;

constexpr HostingSwitches kLocal{false, true, true, false, false};
constexpr HostingSwitches kAllOff{};

class Hosting : public testing::ConfigFixture {
 protected:
  Hosting() { hosting.registerCommands(router); }

  void store(const std::string& text) { documents.write("config.cfg", odata(text, key)); }
  std::optional<std::string> stored() {
    auto bytes = documents.read("config.cfg");
    if (!bytes) return std::nullopt;
    return odata(*bytes, key);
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
  HostingConfigs hosting{key, documents, script, [this] { return person; }};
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
  EXPECT_EQ(signedOut[0]["selected"], 1) << "the page keeps the choice, and hears what is in force apart";
  EXPECT_EQ(hosting.hostingConfigIndex(), 0u);
  EXPECT_EQ(hosting.chosenIndex(), 1u);
  EXPECT_TRUE(hosting.waitsForSignIn());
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
  // Hosting over the Internet needs somebody signed in, on a save as on a load.
  EXPECT_EQ(command("saveHostingConfig", json::array({kTwo})), std::nullopt);
  EXPECT_EQ(stored(), kTwo);
  EXPECT_EQ(hosting.hostingConfigIndex(), 0u) << "the chosen one waits for a sign-in";
  EXPECT_TRUE(hosting.waitsForSignIn());
  EXPECT_FALSE(hosting.internetOn());
  person = "1234";
  command("saveHostingConfig", json::array({kTwo}));
  EXPECT_EQ(hosting.hostingConfigIndex(), 1u);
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
  // (A text that is not JSON at all, or too deep to read, is a file that cannot be decoded: see
  // UndecodableFileIsSetAside.)
  const Case cases[] = {
      {R"({"selected":0})", false},
      {R"([7, {"internet_on":true}])", true},
      {R"([{"selected":"1","internet_on":"1","localWiFi_on":"yes","localBT_on":null}])", true},
      {R"([{"localWiFi_on":0,"localBT_on":false,"adventureMode_break_on":0.5,"preventItems":{}}])", true},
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

// A file that does not decode into JSON (another installation's key, or damage) goes out of the
// way under a name of its own, with a line; the built-in configurations apply, and the next save
// writes a new "config.cfg" beside what was set aside, which nothing overwrites.
TEST_F(Hosting, UndecodableFileIsSetAside) {
  const std::string otherKey = "an0therinstallati0nskey0f41lettersanddig";
  const std::string cases[] = {
      odata(std::string(kTwo), otherKey),                                         // written with another key
      odata(std::string("not json"), key),                                        // damaged
      std::string("\xFF\xFE\x80", 3),                                             // not text once decoded
      odata(testing::deeplyNested(R"([{"selected":0,"x":)", 200000, "}]"), key),  // too deep to read
  };
  std::vector<std::string> asides;
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(asides.size());
    util::log::RecordingSink lines;
    util::log::ScopedSink scoped(lines.sink());
    documents.write("config.cfg", bytes);
    HostingConfigs fresh{key, documents, script};
    fresh.loadHostingConfig();
    EXPECT_EQ(fresh.hostingConfigs(), defaultHostingConfigs());
    EXPECT_EQ(fresh.switches(), kLocal);
    EXPECT_FALSE(documents.exists("config.cfg"));
    const std::string aside = asides.empty() ? "config.cfg.invalid"
                                             : "config.cfg." + std::to_string(asides.size() + 1) + ".invalid";
    EXPECT_EQ(documents.read(aside), bytes);
    EXPECT_NE(lines.allText().find("the stored hosting configurations (config.cfg) cannot be read with this "
                                   "installation's stored-data key"),
              std::string::npos)
        << lines.allText();
    EXPECT_NE(lines.allText().find("It is set aside as " + aside), std::string::npos) << lines.allText();
    EXPECT_EQ(lines.records().front().level, util::log::Level::warn);
    asides.push_back(aside);

    fresh.saveHostingConfig();
    EXPECT_EQ(documents.read(aside), bytes) << "the next save leaves it alone";
  }
  for (std::size_t i = 0; i < asides.size(); ++i) EXPECT_EQ(documents.read(asides[i]), cases[i]);
}

// Nobody signed in, the host chooses a configuration that closes the network and keeps blocks
// whole: it stays in force through every later load (the page opening Hosting) and a restart,
// and the page reads the choice back as it made it.
TEST_F(Hosting, ChoiceThatNeedsNoSignInStaysInForce) {
  const std::string netOff =
      R"x([{"selected":1,"name":"Default (Local)","localWiFi_on":true,"localBT_on":true},)x"
      R"({"name":"Net off","localWiFi_on":false,"localBT_on":true,"adventureMode_break_on":1}])";
  const HostingSwitches kNetOff{false, true, false, true, false};
  hosting.loadHostingConfig();
  command("saveHostingConfig", json::array({netOff}));
  EXPECT_EQ(hosting.hostingConfigIndex(), 1u);
  EXPECT_EQ(hosting.switches(), kNetOff);
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    EXPECT_EQ(command("loadHostingConfig"), netOff);
    EXPECT_EQ(hosting.hostingConfigIndex(), 1u);
    EXPECT_EQ(hosting.switches(), kNetOff);
  }
  hosting.signInChanged();
  EXPECT_EQ(hosting.switches(), kNetOff) << "a sign-out leaves it";

  HostingConfigs restarted{key, documents, script};
  restarted.loadHostingConfig();
  EXPECT_EQ(restarted.hostingConfigIndex(), 1u);
  EXPECT_EQ(restarted.switches(), kNetOff);
  EXPECT_FALSE(restarted.waitsForSignIn());
}

// A chosen configuration that hosts over the Internet waits while nobody is signed in, whether it
// came from the file or from the page, and comes and goes with the sign-in.
TEST_F(Hosting, InternetChoiceFollowsTheSignIn) {
  command("saveHostingConfig", json::array({kTwo}));
  EXPECT_EQ(hosting.inForceStatus(),
            json::parse(R"({"active":0,"name":"L","chosen":1,"chosenName":"I","waitsForSignIn":true,)"
                        R"("switches":{"localWiFi_on":true,"localBT_on":true,"internet_on":false,)"
                        R"("adventureMode_break_on":false,"adventureMode_place_on":false}})"));
  person = "1234";
  hosting.loadHostingConfig();  // as the friends refresh after a sign-in does
  EXPECT_EQ(hosting.hostingConfigIndex(), 1u);
  EXPECT_FALSE(hosting.waitsForSignIn());
  EXPECT_EQ(hosting.inForceStatus()["active"], 1);
  EXPECT_EQ(hosting.inForceStatus()["switches"]["internet_on"], true);
  person.reset();
  hosting.signInChanged();
  EXPECT_EQ(hosting.hostingConfigIndex(), 0u);
  EXPECT_TRUE(hosting.waitsForSignIn());
  EXPECT_EQ(hosting.switches(), kLocal);
  EXPECT_EQ(stored(), kTwo) << "the choice is kept";

  command("saveHostingConfig", json::array({"[]"}));
  EXPECT_EQ(
      hosting.inForceStatus(),
      json::parse(R"({"active":null,"name":null,"chosen":null,"chosenName":null,"waitsForSignIn":false,)"
                  R"("switches":{"localWiFi_on":false,"localBT_on":false,"internet_on":false,)"
                  R"("adventureMode_break_on":false,"adventureMode_place_on":false}})"));
}

// A save the file could not take is what is in force: a load does not go back to the older file.
TEST_F(Hosting, LoadAfterAFailedWriteKeepsWhatIsInForce) {
  store(kTwo);
  hosting.loadHostingConfig();
  ASSERT_EQ(hosting.switches(), kLocal);
  // A folder where the file would go: the write's rename fails.
  std::filesystem::remove(dir / "config.cfg");
  std::filesystem::create_directory(dir / "config.cfg");
  const std::string netOff = R"([{"selected":0,"name":"Net off","localWiFi_on":false,"localBT_on":true}])";
  command("saveHostingConfig", json::array({netOff}));
  EXPECT_EQ(hosting.switches(), (HostingSwitches{false, true, false, false, false}));
  EXPECT_EQ(command("loadHostingConfig"), netOff);
  EXPECT_EQ(hosting.switches(), (HostingSwitches{false, true, false, false, false}));

  std::filesystem::remove(dir / "config.cfg");
  hosting.saveHostingConfig();  // the file takes it again
  EXPECT_EQ(json::parse(*stored()), json::parse(netOff));
  EXPECT_EQ(command("loadHostingConfig"), json::parse(netOff).dump());
}

// A configuration's name comes from whatever page saved it: the console shows it as text (escaped,
// cut to the console's bound), the page gets it whole.
TEST_F(Hosting, ConsoleShowsConfigurationNamesAsText) {
  const std::string hostile = "\x1b[2J\x07\xE2\x80\xAE" + std::string(300, 'x');
  const std::string internet = "Net\x1b]0;owned\x07";
  const json configs = json::array({{{"selected", 1}, {"name", hostile}, {"localWiFi_on", true}},
                                    {{"name", internet}, {"internet_on", true}}});
  util::log::RecordingSink lines;
  util::log::ScopedSink scoped(lines.sink());
  hosting.loadHostingConfig();
  command("saveHostingConfig", json::array({configs.dump()}));
  const auto records = lines.records();
  ASSERT_EQ(records.size(), 2u) << lines.allText();
  const std::string& line = records[1].text;
  for (const char c : line)
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << "a raw control in: " << line;
  EXPECT_NE(line.find("\"\\x1b[2J\\x07\\u202exxx"), std::string::npos) << line;
  EXPECT_NE(line.find("x\xE2\x80\xA6\" (on the network on"), std::string::npos) << "cut: " << line;
  EXPECT_NE(line.find("the chosen one, \"Net\\x1b]0;owned\\x07\", hosts over"), std::string::npos) << line;
  EXPECT_EQ(line.find(std::string(100, 'x')), std::string::npos) << "the name is cut: " << line;
  EXPECT_EQ(hosting.inForceStatus()["name"], hostile);
  EXPECT_EQ(hosting.inForceStatus()["chosenName"], internet);
}

// The switches' listener hears every change of what is in force, whatever made it (the first
// load, a sign-in, a sign-out, a page save), after the console's line of it, and nothing from a
// load that changes nothing: a network-off choice is not lost and told back on a page's visit.
TEST_F(Hosting, SwitchesListenerFollowsWhatIsInForce) {
  const HostingSwitches kInternet{true, true, true, true, true};
  const HostingSwitches kNetOff{false, true, false, false, false};
  struct Heard {
    HostingSwitches before;
    HostingSwitches now;
    std::size_t linesBefore;  // console lines said by then
  };
  util::log::RecordingSink lines;
  util::log::ScopedSink scoped(lines.sink());
  std::vector<Heard> heard;
  hosting.onSwitchesChanged([&](const HostingSwitches& before) {
    heard.push_back({before, hosting.switches(), lines.records().size()});
  });
  const auto expectHeard = [&](const char* step,
                               std::vector<std::pair<HostingSwitches, HostingSwitches>> want) {
    SCOPED_TRACE(step);
    ASSERT_EQ(heard.size(), want.size()) << lines.allText();
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(heard[i].before, want[i].first) << i;
      EXPECT_EQ(heard[i].now, want[i].second) << i;
      EXPECT_EQ(heard[i].linesBefore, lines.records().size()) << "the console's line comes first";
    }
    heard.clear();
  };

  store(kTwo);
  hosting.loadHostingConfig();
  expectHeard("the first load", {{kAllOff, kLocal}});
  command("loadHostingConfig");
  expectHeard("the page opens Hosting", {});
  person = "1234";
  hosting.loadHostingConfig();
  expectHeard("a sign-in", {{kLocal, kInternet}});
  hosting.loadHostingConfig();
  expectHeard("the friends refresh", {});
  person.reset();
  hosting.signInChanged();
  expectHeard("a sign-out", {{kInternet, kLocal}});

  const std::string netOff = R"([{"selected":1,"name":"L","localWiFi_on":true,"localBT_on":true},)"
                             R"({"name":"Net off","localWiFi_on":false,"localBT_on":true}])";
  command("saveHostingConfig", json::array({netOff}));
  expectHeard("a network-off choice", {{kLocal, kNetOff}});
  command("loadHostingConfig");
  hosting.signInChanged();
  expectHeard("a visit and a sign-out leave it in force", {});
  EXPECT_EQ(hosting.switches(), kNetOff);
}

// What the console says of the configuration in force: at start, at each change and why, and
// nothing when nothing changed.
TEST_F(Hosting, ConsoleSaysWhichIsInForceAndWhy) {
  const std::string local =
      R"x("L" (on the network on, peer-to-peer on, over the Internet off; 0 items prevented))x";
  const std::string internet =
      R"x("I" (on the network on, peer-to-peer on, over the Internet on; players may not break blocks; )x"
      R"x(players may not place blocks; 1 item prevented))x";
  const std::string waits =
      " until somebody signs in: the chosen one, \"I\", hosts over the Internet, which needs a signed-in "
      "person";
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string line;  // empty: no line
  };
  const std::string localOnly = R"([{"selected":0,"name":"L","localWiFi_on":true,"localBT_on":true},)"
                                R"({"name":"I","internet_on":true}])";
  const std::vector<Step> steps = {
      {"start with the Internet configuration chosen", [&] { store(kTwo), hosting.loadHostingConfig(); },
       "the active hosting configuration is " + local + waits},
      {"the page opens Hosting", [&] { command("loadHostingConfig"); }, ""},
      {"somebody signs in", [&] { person = "1234", hosting.loadHostingConfig(); },
       "the active hosting configuration is now " + internet +
           ", the chosen one, now that somebody is signed in; it was " + local},
      {"the friends refresh", [&] { hosting.loadHostingConfig(); }, ""},
      {"he signs out", [&] { person.reset(), hosting.signInChanged(); },
       "the active hosting configuration is now " + local + waits + "; it was " + internet},
      {"the first is chosen", [&] { command("saveHostingConfig", json::array({localOnly})); },
       "the active hosting configuration stays " + local + ", now the chosen one"},
      {"the Internet one is chosen again", [&] { command("saveHostingConfig", json::array({kTwo})); },
       "the active hosting configuration stays " + local + waits},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    util::log::RecordingSink lines;
    util::log::ScopedSink scoped(lines.sink());
    step.act();
    const auto records = lines.records();
    if (step.line.empty()) {
      EXPECT_TRUE(records.empty()) << lines.allText();
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << lines.allText();
    EXPECT_EQ(records[0].text, step.line);
    EXPECT_EQ(records[0].level, util::log::Level::info);
  }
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

// The key is made once and kept in the data folder, beside the files it decodes: a settings file
// removed or reset leaves it, and the settings file is never written for it.
TEST(StoredData, KeyIsMadeOnceAndKeptInTheDataFolder) {
  const auto dir = testing::freshDir();
  const auto path = dir / "config" / "settings.json";
  const platform::Documents documents{dir / "data"};
  util::log::RecordingSink lines;
  util::log::ScopedSink scoped(lines.sink());
  std::string first;
  {
    auto settings = platform::Settings::load(path);
    first = storedDataKey(settings, documents);
    EXPECT_EQ(first.size(), 41u);
    EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    EXPECT_EQ(storedDataKey(settings, documents), first);
    EXPECT_EQ(documents.read(kStoredDataKeyFile), first);
    EXPECT_FALSE(settings.has("storedDataKey"));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing written to the settings file";
  auto reset = platform::Settings::load(path);
  EXPECT_EQ(storedDataKey(reset, documents), first);
  EXPECT_EQ(util::log::mask("k=" + first), "k=" + std::string(util::log::kMasked)) << "never shown in a line";
  EXPECT_EQ(lines.allText(), "") << "nothing to say";
  std::filesystem::remove_all(dir);
}

// Which key wins: the data folder's; a settings file of an earlier version carries its key there.
TEST(StoredData, TheDataFolderKeyWinsAndASettingsKeyCarriesOver) {
  const std::string folderKey = "f0lderkeyf0lderkeyf0lderkeyf0lderkey12345";
  const std::string settingsKey = "settingskeysettingskeysettingskey12345678";
  struct Case {
    const char* name;
    std::optional<std::string> inFolder;
    std::optional<std::string> inSettings;
    std::optional<std::string> expected;  // nothing: a new one
    std::string line;                     // what the console says; empty: nothing
    util::log::Level level = util::log::Level::info;
  };
  const Case cases[] = {
      {"the folder's key", folderKey, std::nullopt, folderKey, ""},
      {"the same key in both", folderKey, folderKey, folderKey, ""},
      {"an earlier version's key carries over", std::nullopt, settingsKey, settingsKey,
       "the settings file's storedDataKey is now kept in the data folder too, as "},
      {"an empty key file is no key", "", settingsKey, settingsKey, "is now kept in the data folder too"},
      {"another key in the settings file is not used", folderKey, settingsKey, folderKey,
       "the settings file's storedDataKey is not the key of this data folder's stored files: the key kept "
       "beside "
       "them, ",
       util::log::Level::warn},
      {"neither: a new one", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = testing::freshDir();
    const platform::Documents documents{dir};
    if (c.inFolder) {
      ASSERT_TRUE(documents.write(kStoredDataKeyFile, *c.inFolder));
    }
    nlohmann::json values = nlohmann::json::object();
    if (c.inSettings) values["storedDataKey"] = *c.inSettings;
    const platform::Settings settings{values};
    util::log::RecordingSink lines;
    std::string key;
    {
      util::log::ScopedSink scoped(lines.sink());
      key = storedDataKey(settings, documents);
    }
    if (c.expected) {
      EXPECT_EQ(key, *c.expected);
    }
    EXPECT_EQ(key.size(), 41u);
    EXPECT_EQ(documents.read(kStoredDataKeyFile), key) << "the folder holds the key in use";
    EXPECT_EQ(storedDataKey(platform::Settings{}, documents), key) << "the settings file is not needed again";
    if (c.line.empty()) {
      EXPECT_EQ(lines.allText(), "");
    } else {
      ASSERT_EQ(lines.records().size(), 1u) << lines.allText();
      EXPECT_NE(lines.records()[0].text.find(c.line), std::string::npos) << lines.allText();
      EXPECT_EQ(lines.records()[0].level, c.level);
    }
    for (const std::string& secret : {folderKey, settingsKey})
      EXPECT_EQ(lines.allText().find(secret), std::string::npos);
    std::filesystem::remove_all(dir);
  }
}

// The key is a secret and the files it cannot decode are the host's: both are written as every
// stored file is, for zarn's user alone (0600, whatever the umask), never through a link planted at
// the name, and into the folder that was opened, even when its name leads elsewhere by then.
TEST(StoredData, TheKeyAndTheFilesSetAsideGoThroughTheOpenFolderForZarnsUserAlone) {
  const auto dir = testing::freshDir();
  const auto given = dir / "data";
  const auto moved = dir / "moved";
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const platform::Documents documents{given};
  ASSERT_TRUE(documents.write("config.cfg", "not what the key decodes"));
  std::filesystem::rename(given, moved);
  std::filesystem::create_directory_symlink(elsewhere, given);
  // A link at the key's name, to a file of the host's that holds a key-like text.
  const std::string planted = "plantedkeyplantedkeyplantedkeyplantedkey1";
  const auto victim = dir / "victim";
  { std::ofstream(victim) << planted; }
  std::filesystem::create_symlink(victim, moved / std::string(kStoredDataKeyFile));

  const mode_t before = ::umask(0);
  util::log::RecordingSink lines;
  std::string key;
  StoredJson config;
  {
    util::log::ScopedSink scoped(lines.sink());
    key = storedDataKey(platform::Settings{}, documents);
    config = readStoredJson(documents, "config.cfg", key, "the hosting configurations", "the first applies");
  }
  ::umask(before);

  EXPECT_NE(key, planted) << "the link is not read through";
  EXPECT_EQ(key.size(), kStoredDataKeyLength);
  EXPECT_TRUE(config.found);
  EXPECT_FALSE(config.decoded);
  const auto contentOf = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(contentOf(victim), planted) << "nor written through";
  for (const char* name : {"stored-data-key", "config.cfg.invalid"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::lstat((moved / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(contentOf(moved / std::string(kStoredDataKeyFile)), key);
  EXPECT_EQ(contentOf(moved / "config.cfg.invalid"), "not what the key decodes");
  EXPECT_FALSE(std::filesystem::exists(moved / "config.cfg"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing went where the name leads now";
  EXPECT_EQ(lines.allText().find(key), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarn::config
