// The host's choice of hosting configuration through the real executable: nobody signed in, the
// host chooses one with the network off and blocks kept whole; a friend on the network is refused
// after the page loads the configurations again and after a restart, and the console and the
// page's status say which configuration is in force. And the stored configurations outlive a
// settings file that is reset, since their key lives in the data folder; a file their key cannot
// decode is set aside, never overwritten. Everything on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/hosting.h"
#include "config/stored_data.h"
#include "hosted_world.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClient;
using nlohmann::json;

const std::string kFriendHost = "127.0.0.3";

// "Default (Local)" and the host's second configuration: the network off, peer-to-peer on, no
// block broken; element 0's "selected" names the chosen one.
json twoConfigurations(int selected) {
  return json::array({{{"selected", selected},
                       {"name", "Default (Local)"},
                       {"localWiFi_on", true},
                       {"localBT_on", true},
                       {"internet_on", false}},
                      {{"name", "Net off"},
                       {"localWiFi_on", false},
                       {"localBT_on", true},
                       {"internet_on", false},
                       {"adventureMode_break_on", 1}}});
}

const std::string kNetOffLine =
    "\"Net off\" (on the network off, peer-to-peer on, over the Internet off; players may not break blocks; "
    "0 "
    "items prevented)";

// A page command and the text of its answer.
std::optional<std::string> ask(BridgeClient& bridge, int id, const std::string& action,
                               json args = json::array()) {
  if (!bridge.send({{"id", id}, {"action", action}, {"args", std::move(args)}})) return std::nullopt;
  const auto messages = bridge.receiveUntilAnswer(id);
  if (!messages || messages->empty()) return std::nullopt;
  const json& answer = messages->back();
  return answer.contains("message") && answer["message"].is_string() ? answer["message"].get<std::string>()
                                                                     : std::string();
}

// The files of the data folder, by name, as a restart finds them.
std::map<std::string, std::string> dataFiles(const ZarnProcess& zarn) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(zarn.dir() / "data")) {
    if (!entry.is_regular_file() || entry.path().filename() == "zarn.lock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

class HostingChoice : public ::testing::Test {
 protected:
  // zarn on the world, its console read by the test; the page started and in the background.
  void start(const std::map<std::string, std::string>& files = {}) {
    world.zarn =
        std::make_unique<ZarnProcess>(hostingSettings(world.game.port(), world.wifiHost, world.wifiPort),
                                      ZarnProcess::Launch{.captureConsole = true, .dataFiles = files});
    ASSERT_TRUE(world.zarn->started()) << world.zarn->firstLine();
    world.bridge = BridgeClient::connect(world.zarn->port(), world.zarn->token(), world.zarn->origin());
    ASSERT_TRUE(world.bridge);
    ASSERT_TRUE(startPageInBackground(*world.bridge));
  }

  // A friend on the network pings the world: whether the game heard him, or he heard anything.
  bool friendGetsThrough() {
    const std::size_t pingersBefore = world.game.pingingPorts().size();
    FakeClient friendOnTheNetwork(kFriendHost, world.wifiHost, world.wifiPort);
    friendOnTheNetwork.ping();
    const bool answered = friendOnTheNetwork.waitFor([](const auto& seen) { return !seen.empty(); }, 1500ms);
    return answered || world.game.pingingPorts().size() > pingersBefore;
  }

  // The page's status: the configuration in force as the page shows it.
  json inForce(int id) {
    const auto status = ask(*world.bridge, id, "shellStatus");
    if (!status) return nullptr;
    return json::parse(*status, nullptr, false).value("hosting", json());
  }

  HostedWorld world;
};

TEST_F(HostingChoice, ANetworkOffChoiceHoldsThroughLoadsAndARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(world.waitForLogin());
  ASSERT_TRUE(world.zarn->waitForConsole("the active hosting configuration is \"Default (Local)\""))
      << world.zarn->console();
  EXPECT_TRUE(friendGetsThrough()) << "the network is open at first";

  // The host saves a second configuration and chooses it: the friend is refused at once.
  ASSERT_TRUE(ask(*world.bridge, 10, "saveHostingConfig", {twoConfigurations(1).dump()}));
  ASSERT_TRUE(world.zarn->waitForConsole("the active hosting configuration is now " + kNetOffLine))
      << world.zarn->console();
  EXPECT_FALSE(friendGetsThrough());

  // The page opens Hosting, again and again: the configurations load, the choice holds.
  for (int id = 11; id < 14; ++id) {
    const auto text = ask(*world.bridge, id, "loadHostingConfig");
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)[0]["selected"], 1);
  }
  EXPECT_FALSE(friendGetsThrough());
  const json shown = inForce(14);
  EXPECT_EQ(shown["active"], 1);
  EXPECT_EQ(shown["name"], "Net off");
  EXPECT_EQ(shown["waitsForSignIn"], false);
  EXPECT_EQ(shown["switches"]["localWiFi_on"], false);
  EXPECT_EQ(shown["switches"]["adventureMode_break_on"], true);
  EXPECT_FALSE(world.zarn->waitForConsole("the active hosting configuration is now", 1s))
      << "no load changed it:\n"
      << world.zarn->console();

  // zarn starts again on the same data folder: the choice is in force from the start.
  const auto files = dataFiles(*world.zarn);
  world.bridge.reset();
  world.zarn.reset();
  ASSERT_NO_FATAL_FAILURE(start(files));
  ASSERT_TRUE(world.waitForLogin(2));
  ASSERT_TRUE(world.zarn->waitForConsole("the active hosting configuration is " + kNetOffLine))
      << world.zarn->console();
  EXPECT_EQ(inForce(20)["name"], "Net off");
  const auto text = ask(*world.bridge, 21, "loadHostingConfig");
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text), twoConfigurations(1));
  EXPECT_FALSE(friendGetsThrough());
  EXPECT_EQ(inForce(22)["name"], "Net off");

  // The first configuration chosen again: the same friend gets through, so it was the choice.
  ASSERT_TRUE(ask(*world.bridge, 23, "saveHostingConfig", {twoConfigurations(0).dump()}));
  EXPECT_TRUE(friendGetsThrough());
  EXPECT_EQ(inForce(24)["name"], "Default (Local)");
}

// zarn without a world, its console read: enough for the page's hosting commands.
std::unique_ptr<ZarnProcess> startWithData(json settings, const std::map<std::string, std::string>& files) {
  settings["webServiceHost"] = "127.0.0.1:9";
  return std::make_unique<ZarnProcess>(std::move(settings),
                                       ZarnProcess::Launch{.captureConsole = true, .dataFiles = files});
}

const std::string kKept = json::array({{{"selected", 0}, {"name", "Kept"}, {"localWiFi_on", false}}}).dump();

// The configurations saved by a run whose settings file is then reset (a new one without the key)
// are still there at the next start: for a new installation, and for one of an earlier version
// whose key was in its settings file only.
TEST(StoredDataKeyE2E, StoredConfigurationsOutliveAResetSettingsFile) {
  const std::string earlierKey = "earlierversi0nkeyearlierversi0nkey0123456";
  struct Case {
    const char* name;
    json settings;
    std::map<std::string, std::string> files;
    bool saves;  // the first run saves kKept through the page; otherwise the files hold it
    std::string line;
  };
  const Case cases[] = {
      {"a new installation", json::object(), {}, true, ""},
      {"an earlier version's installation",
       {{"storedDataKey", earlierKey}},
       {{std::string(config::kHostingConfigFile), config::odata(kKept, earlierKey)}},
       false,
       "the settings file's storedDataKey is now kept in the data folder too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = startWithData(c.settings, c.files);
    ASSERT_TRUE(first->started()) << first->firstLine();
    auto bridge = BridgeClient::connect(first->port(), first->token(), first->origin());
    ASSERT_TRUE(bridge);
    if (c.saves) {
      ASSERT_TRUE(ask(*bridge, 1, "saveHostingConfig", {kKept}));
    } else {
      EXPECT_EQ(ask(*bridge, 1, "loadHostingConfig"), kKept);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(first->waitForConsole(c.line)) << first->console();
    }
    EXPECT_EQ(first->settingsNow().value("storedDataKey", ""), c.settings.value("storedDataKey", ""))
        << "the settings file is not where the key is kept";
    const auto files = dataFiles(*first);
    ASSERT_TRUE(files.contains(std::string(config::kStoredDataKeyFile)));
    bridge.reset();
    first.reset();

    auto next = startWithData(json::object(), files);  // the settings reset
    ASSERT_TRUE(next->started()) << next->firstLine();
    bridge = BridgeClient::connect(next->port(), next->token(), next->origin());
    ASSERT_TRUE(bridge);
    EXPECT_EQ(ask(*bridge, 2, "loadHostingConfig"), kKept);
    EXPECT_TRUE(next->waitForConsole("the active hosting configuration is \"Kept\"")) << next->console();
    EXPECT_EQ(next->console().find("cannot be read"), std::string::npos) << next->console();
  }
}

// A "config.cfg" of another installation's key (or damaged): set aside with a line, the built-in
// configurations meanwhile, and the next save writes beside it.
TEST(StoredDataKeyE2E, AFileTheKeyCannotDecodeIsSetAsideNeverOverwritten) {
  const std::string theirs = config::odata(kKept, "an0therinstallati0nskey0f41lettersanddig");
  auto zarn = startWithData(json::object(), {{std::string(config::kHostingConfigFile), theirs}});
  ASSERT_TRUE(zarn->started()) << zarn->firstLine();
  auto bridge = BridgeClient::connect(zarn->port(), zarn->token(), zarn->origin());
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(
      zarn->waitForConsole("the stored hosting configurations (config.cfg) cannot be read with this "
                           "installation's stored-data key: "
                           "it was written with another key, or it is damaged. It is set aside as "
                           "config.cfg.invalid, where nothing "
                           "overwrites it; the built-in configurations apply until one is saved"))
      << zarn->console();
  const auto answer = ask(*bridge, 1, "loadHostingConfig");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer), config::defaultHostingConfigs());
  ASSERT_TRUE(ask(*bridge, 2, "saveHostingConfig", {kKept}));
  const auto files = dataFiles(*zarn);
  EXPECT_EQ(files.at("config.cfg.invalid"), theirs);
  EXPECT_EQ(config::odata(files.at(std::string(config::kHostingConfigFile)),
                          files.at(std::string(config::kStoredDataKeyFile))),
            kKept);
}

}  // namespace
}  // namespace zarn::e2e
