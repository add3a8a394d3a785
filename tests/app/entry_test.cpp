/*
 * Checks the pieces that prepare a run: the device name, the command line, the default places for
 * settings and data, the search for the pages folder, the module's shared objects and the checks
 * of settings and desktop session. Most tests walk a table of cases, with SCOPED_TRACE naming the
 * one that fails. Environment variables reach the code through a lookup function, so the tests
 * neither read nor change those of the process. The pages test works on real directories under the
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/command_line.h"
#include "app/device_name.h"
#include "app/startup_checks.h"
#include "core_fixture.h"
#include "server/module_init.h"

namespace zarn::app {
namespace {

// A known identifier gives its model name, and an unknown one comes back unchanged. The match is
// exact: a lower-case letter or a trailing space is enough to miss. For x86_64 and i386 the
// device's own model name is used instead.
TEST(DeviceName, PlatformStringCases) {
  struct Case {
    const char* machine;
    const char* expected;
  };
  // The number before the comma does not settle the model: iPad2,4 is an iPad 2 while iPad2,5 is
  // an iPad Mini. iPad4,6 has no entry although its neighbours do, so it stays as it is.
  const Case cases[] = {
      {"iPhone1,1", "iPhone 1G"},
      {"iPhone3,3", "iPhone 4"},
      {"iPhone7,1", "iPhone 6 Plus"},
      {"iPhone7,2", "iPhone 6"},
      {"iPod5,1", "iPod Touch 5G"},
      {"iPad1,1", "iPad"},
      {"iPad2,4", "iPad 2"},
      {"iPad2,5", "iPad Mini"},
      {"iPad4,4", "iPad Mini"},
      {"iPad4,5", "iPad Mini"},
      {"iPad3,6", "iPad 4"},
      {"iPad4,3", "iPad Air"},
      {"iPad5,4", "iPad Air 2"},
      {"iPad4,9", "iPad Mini 3"},
      {"iPad4,6", "iPad4,6"},
      {"iphone1,1", "iphone1,1"},
      {"iPhone1,1 ", "iPhone1,1 "},
      {"aarch64", "aarch64"},
      {"", ""},
      {"x86_64", "Test Box"},
      {"i386", "Test Box"},
  };
  testing::StubDevice device;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    device.machine_ = c.machine;
    EXPECT_EQ(platformString(device), c.expected);
  }
}

// Tries 3 families with 9 by 9 numbers, 243 identifiers in all, and counts those that have a name.
// An entry with a two-digit number would lie outside this search and not be counted.
TEST(DeviceName, TableHoldsFortyFourIdentifiersOfTwentyThreeNames) {
  std::map<std::string, int> perName;
  int found = 0;
  for (const char* family : {"iPhone", "iPod", "iPad"})
    for (int major = 1; major <= 9; ++major)
      for (int minor = 1; minor <= 9; ++minor) {
        const std::string id = std::string(family) + std::to_string(major) + "," + std::to_string(minor);
        if (auto name = modelNameForMachine(id)) {
          ++found;
          ++perName[std::string(*name)];
        }
      }
  EXPECT_EQ(found, 44);
  EXPECT_EQ(perName.size(), 23u);
  // Indexing the map adds a name that is not there yet, so this has to come after the check of its
  // size.
  EXPECT_EQ(perName["iPad Mini"], 5);
}

// The parser returns either a CommandLine or a text that tells what is wrong; the tests look only
// at which of the two it is, not at the wording.
TEST(CommandLine, Parse) {
  auto ok = [](std::vector<std::string_view> args) {
    auto r = parseCommandLine(args);
    // The text after << is evaluated only when the expectation fails. That matters because
    // std::get throws if the variant holds the other type.
    EXPECT_TRUE(std::holds_alternative<CommandLine>(r)) << std::get<std::string>(r);
    return std::holds_alternative<CommandLine>(r) ? std::get<CommandLine>(r) : CommandLine{};
  };
  const auto none = ok({});
  EXPECT_FALSE(none.settingsFile || none.dataDir || none.uiPort);
  // A value may follow as the next argument or after an equals sign.
  const auto all = ok({"--settings", "/s.json", "--data-dir=/d", "--ui-port", "0"});
  EXPECT_EQ(all.settingsFile, std::filesystem::path("/s.json"));
  EXPECT_EQ(all.dataDir, std::filesystem::path("/d"));
  // Port 0 is a valid value and differs from no port given, which leaves uiPort empty.
  EXPECT_EQ(all.uiPort, 0);
  EXPECT_EQ(ok({"--ui-port=65535"}).uiPort, 65535);
  const auto flags = ok({"--no-browser", "--ui-port", "1", "--version", "--help"});
  EXPECT_TRUE(flags.noBrowser && flags.version && flags.help);
  EXPECT_EQ(flags.uiPort, 1);
  EXPECT_FALSE(none.noBrowser || none.version || none.help);

  // Refused are unknown options, bare words, missing or empty values, ports outside 0 to 65535 or
  // not purely digits, repeated options, and values given to plain flags. In the fourth case
  // --data-dir must not be swallowed as the value of --settings.
  for (std::vector<std::string_view> bad : std::vector<std::vector<std::string_view>>{
           {"--verbose"},
           {"settings"},
           {"--settings"},
           {"--settings", "--data-dir", "/d"},
           {"--settings="},
           {"--ui-port", "65536"},
           {"--ui-port", "-1"},
           {"--ui-port", "80x"},
           {"--ui-port", "123456"},
           {"--data-dir", "/a", "--data-dir", "/b"},
           {"--no-browser", "--no-browser"},
           {"--no-browser=yes"},
           {"--help=1"},
       }) {
    std::string joined;
    for (auto a : bad) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    EXPECT_TRUE(std::holds_alternative<std::string>(parseCommandLine(bad)));
  }
}

// The XDG variables win over HOME only when they hold an absolute path. A relative one such as rel
// and an empty one are passed over, and the folders below HOME are used.
TEST(CommandLine, DefaultPlaces) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* settings;
    const char* data;
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config/zarn/settings.json", "/home/u/.local/share/zarn"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/dat"}},
       "/cfg/zarn/settings.json",
       "/dat/zarn"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}},
       "/home/u/.config/zarn/settings.json",
       "/home/u/.local/share/zarn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // An absent variable gives nullopt and one set to nothing gives an empty string, so the code
    // under test can meet both.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(defaultSettingsFile(env), std::filesystem::path(c.settings));
    EXPECT_EQ(defaultDataDir(env), std::filesystem::path(c.data));
  }
}

// The folders are made one by one, from the lowest rank to the highest, so that each new one has
// to win over those already there. The order is: the chosen folder, www beside the program,
// share/zarn/www next to the program's folder, then the source folder.
TEST(CommandLine, FindsThePagesFolder) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time apart. What an earlier run with the same id
  // left behind is removed first, as a leftover www would change the results.
  const fs::path root = fs::temp_directory_path() / ("zarn-pages-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  const fs::path source = "/src/www";
  EXPECT_EQ(findPagesDir(std::nullopt, root / "bin", source), source);
  // A chosen folder is returned as given, though the test never creates it.
  EXPECT_EQ(findPagesDir(std::string("/chosen"), root / "bin", source), fs::path("/chosen"));
  fs::create_directories(root / "share" / "zarn" / "www");
  // Paths are compared by their text, so the result must not contain a step such as bin/.. on the
  // way to share.
  EXPECT_EQ(findPagesDir(std::nullopt, root / "bin", source), root / "share" / "zarn" / "www");
  fs::create_directories(root / "bin" / "www");
  // An empty choice counts as no choice. Both www folders exist now, and the one beside the
  // program comes first.
  EXPECT_EQ(findPagesDir(std::string(), root / "bin", source), root / "bin" / "www");
  // The EXPECT checks above do not leave the test when they fail, so this cleanup is still
  // reached.
  fs::remove_all(root);
}

TEST(ModuleInit, MakesTheSharedObjects) {
  server::ModuleObjects objects = server::initializeModule();
  EXPECT_EQ(objects.voiceControlPayload, util::Bytes{0x00});
  EXPECT_EQ(objects.srvDelimiter, util::Bytes{0x01});
  EXPECT_EQ(objects.dropPlaceholder, (util::Bytes{0x85, 0x03, 0x00, 0x00, 0x00, 0x00}));
  // Right after start, before any file is read: exactly the three built-in groups.
  EXPECT_EQ(objects.permissionGroups, server::builtInPermissionGroups());
  // ASSERT stops the test here if the size is wrong; the three lines below would otherwise index
  // past the end. They also fix the order of the groups.
  ASSERT_EQ(objects.permissionGroups.size(), 3u);
  EXPECT_EQ(objects.permissionGroups.entries()[0].first, "Default");
  EXPECT_EQ(objects.permissionGroups.entries()[1].first, "NonDestructive");
  EXPECT_EQ(objects.permissionGroups.entries()[2].first, "Full");
  // Each call makes objects of its own: fixtures never share state.
  server::ModuleObjects other = server::initializeModule();
  // Writes to one set and reads the other: if both shared a buffer, the first byte below would be
  // 0.
  other.dropPlaceholder[0] = 0;
  EXPECT_EQ(objects.dropPlaceholder[0], 0x85);
}

}  // namespace
}  // namespace zarn::app

namespace zarn::app {
namespace {

// A setting the user got wrong is named by its key, with what is used instead; one that is right
// or absent says nothing.
TEST(StartupChecks, SettingProblemsNameTheKey) {
  struct Case {
    nlohmann::json values;
    std::vector<std::string> expected;
  };
  // The wrong value is shown as JSON, so a text keeps its quotes: "19132" is refused as a port
  // although its digits would fit. uiPort allows 0 and gamePort does not, and DEBUG passes in
  // upper case. With two problems, openBrowser comes before logLevel, which is not the
  // alphabetical order that the JSON object keeps.
  const Case cases[] = {
      {nlohmann::json::object(), {}},
      {{{"gamePort", 19133}, {"uiPort", 0}, {"logLevel", "DEBUG"}, {"openBrowser", false}}, {}},
      {{{"gamePort", 70000}}, {"\"gamePort\": 70000 is not a port (1-65535); 19132 is used"}},
      {{{"uiPort", -1}}, {"\"uiPort\": -1 is not a port (0-65535); 0 (a free port) is used"}},
      {{{"wifiPort", "19132"}}, {"\"wifiPort\": \"19132\" is not a port (1-65535); 19132 is used"}},
      {{{"logLevel", "loud"}, {"openBrowser", "no"}},
       {"\"openBrowser\": \"no\" is not true or false; true is used",
        "\"logLevel\": \"loud\" is not one of error, warn, info, debug; info is used"}},
      {{{"wifiInterface", 5}}, {"\"wifiInterface\": 5 is not a text; any interface is used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.dump());
    EXPECT_EQ(settingProblems(platform::Settings(c.values)), c.expected);
  }
}

// A count that is zero, negative or not a whole number is named with the value its subsystem
// really uses instead; a key that nothing reads is named with the known key nearest to it.
TEST(StartupChecks, CountsSayTheValueUsedAndUnknownKeysTheNearestKnownOne) {
  struct Case {
    nlohmann::json values;
    std::vector<std::string> expected;
  };
  // descriptorReserve may be 0, the other counts start at 1. A negative reserve therefore falls
  // back to 0, and the others to the defaults of their subsystems. The largest unsigned 64-bit
  // number is refused as well and printed in full, not as -1.
  const Case cases[] = {
      {{{"maxPlayers", 8}, {"handshakeTimeoutSeconds", 9}, {"maxSplitBytes", 1}, {"descriptorReserve", 0}},
       {}},
      {{{"maxPlayers", -5}}, {"\"maxPlayers\": -5 is not a whole number of 1 or more; 32 is used"}},
      {{{"maxPlayers", 0}}, {"\"maxPlayers\": 0 is not a whole number of 1 or more; 32 is used"}},
      {{{"handshakeMargin", 2.5}},
       {"\"handshakeMargin\": 2.5 is not a whole number of 1 or more; 224 is used"}},
      {{{"handshakeTimeoutSeconds", "9"}},
       {"\"handshakeTimeoutSeconds\": \"9\" is not a whole number of 1 or more; 5 is used"}},
      {{{"maxSplitFragments", -1}},
       {"\"maxSplitFragments\": -1 is not a whole number of 1 or more; 1024 is used"}},
      {{{"maxPeerToPeerHosts", 0}},
       {"\"maxPeerToPeerHosts\": 0 is not a whole number of 1 or more; 32 is used"}},
      {{{"maxRecordsPerSource", 18446744073709551615ULL}},
       {"\"maxRecordsPerSource\": 18446744073709551615 is not a whole number of 1 or more; 4 is used"}},
      {{{"descriptorReserve", -3}},
       {"\"descriptorReserve\": -3 is not a whole number of 0 or more; 0 is used"}},
      {{{"wifiAdress", "127.0.0.2"}},
       {"\"wifiAdress\" is not a setting zarn reads: it is ignored; did you mean wifiAddress?"}},
      {{{"MaxPlayers", 4}},
       {"\"MaxPlayers\" is not a setting zarn reads: it is ignored; did you mean maxPlayers?"}},
      {{{"signinClientSecrets", "s3cr3t"}},
       {"\"signinClientSecrets\" is not a setting zarn reads: it is ignored; did you mean "
        "signInClientSecret?"}},
      {{{"colour", "blue"}}, {"\"colour\" is not a setting zarn reads: it is ignored"}},  // nothing near
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.dump());
    const auto problems = settingProblems(platform::Settings(c.values));
    EXPECT_EQ(problems, c.expected);
    // A misspelt key may hold a secret, as signinClientSecrets does here, so the message names the
    // key alone, while the count messages quote the wrong value.
    for (const std::string& p : problems)
      EXPECT_EQ(p.find("s3cr3t"), std::string::npos);  // values of unknown keys stay unsaid
  }
}

// One of the two variables is enough, but it must have content: an empty DISPLAY counts as no
// session.
TEST(StartupChecks, DesktopSessionFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool present;
  };
  const Case cases[] = {{{}, false},
                        {{{"DISPLAY", ""}}, false},
                        {{{"DISPLAY", ":0"}}, true},
                        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(desktopSessionPresent([&](const char* name) -> std::optional<std::string> {
                auto it = c.env.find(name);
                if (it == c.env.end()) return std::nullopt;
                return it->second;
              }),
              c.present);
  }
}

}  // namespace
}  // namespace zarn::app
