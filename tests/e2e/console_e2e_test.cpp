// The real executable as a person meets it: faults of the players' path on its console and as
// the open page's alert, and an installed copy that finds its pages from another folder.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "config/stored_data.h"
#include "fakes/fake_web_service.h"
#include "hosted_world.h"
#include "zarn_process.h"

extern char** environ;

namespace zarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Messages from the bridge until a script shows an alert holding `part`.
::testing::AssertionResult alertArrives(BridgeClient& bridge, std::string_view part) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = bridge.receive(1s);
    if (!message || !message->contains("js") || !(*message)["js"].is_string()) continue;
    const std::string script = (*message)["js"];
    if (script.starts_with("consoleAlert(") && script.find(part) != std::string::npos)
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no alert with \"" << part << "\"";
}

TEST(ConsoleE2E, FaultsOfThePlayersPathGiveTheirLineAndThePagesAlert) {
  fakes::FakeGame game;
  boost::asio::io_context io;
  // Another program holds the players' port.
  boost::asio::ip::udp::socket holder(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
  const std::uint16_t heldPort = holder.local_endpoint().port();

  struct Case {
    const char* name;
    nlohmann::json settings;
    std::function<::testing::AssertionResult(BridgeClient&)> pageSteps;
    std::string fault;
  };
  nlohmann::json unknownInterface = hostingSettings(game.port(), "127.0.0.2", freeUdpPort("127.0.0.2"));
  unknownInterface.erase("wifiAddress");
  unknownInterface["wifiInterface"] = "zarn-no-such-if";
  const Case cases[] = {
      {"a busy players' port", hostingSettings(game.port(), "127.0.0.2", heldPort), startPageInBackground,
       "cannot listen on 127.0.0.2:" + std::to_string(heldPort) + ": Address already in use"},
      {"an unknown interface", unknownInterface, answerBackwardInit,
       "no network interface matches the wifiInterface setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnProcess zarn(c.settings, ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(c.pageSteps(*bridge));
    EXPECT_TRUE(alertArrives(*bridge, c.fault));
    const auto line = zarn.waitForConsole(c.fault);
    ASSERT_TRUE(line) << zarn.console();
    EXPECT_NE(line->find(" error "), std::string::npos) << *line;
    EXPECT_EQ(zarn.console().find(zarn.token()), std::string::npos);  // the page's token never shows
  }
}

// The fake player's login and the session's join address, on the console of a hosted world; the
// world is asked for only where none is open yet: zarn started beside an open world asks for none.
TEST(ConsoleE2E, ASessionSaysWherePlayersJoinAndThatTheFakePlayerLoggedIn) {
  for (const bool openFirst : {true, false}) {
    SCOPED_TRACE(openFirst ? "started beside an open world" : "started before the world opens");
    const std::uint16_t gamePort = freeUdpPortBelowEphemeral("127.0.0.1");
    std::optional<fakes::FakeGame> game;
    if (openFirst) game.emplace(fakes::FakeGame::Options{.port = gamePort});
    const std::uint16_t wifiPort = freeUdpPort("127.0.0.2");
    ZarnProcess zarn(hostingSettings(gamePort, "127.0.0.2", wifiPort),
                     ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(startPageInBackground(*bridge));
    const std::string waiting = "waiting for the world on 127.0.0.1:" + std::to_string(gamePort) +
                                ": open a world in the game; hosting starts as soon as it is there";
    if (!openFirst) {
      EXPECT_TRUE(zarn.waitForConsole(waiting)) << zarn.console();
      game.emplace(fakes::FakeGame::Options{.port = gamePort});
    }
    for (const std::string& part :
         {"session started: players on the network join at 127.0.0.2:" + std::to_string(wifiPort),
          std::string(
              "the fake player logged into the world: players on the network can join at 127.0.0.2:")})
      EXPECT_TRUE(zarn.waitForConsole(part)) << part << "\n" << zarn.console();
    if (openFirst) {
      EXPECT_EQ(zarn.console().find("open a world"), std::string::npos) << zarn.console();
      EXPECT_EQ(zarn.console().find("waiting for"), std::string::npos) << zarn.console();
    }
  }
}

// The status as the page asks for it; null when no answer came.
nlohmann::json pageStatus(BridgeClient& bridge, int id) {
  if (!bridge.send({{"id", id}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}}))
    return nullptr;
  const auto answers = bridge.receiveUntilAnswer(id);
  if (!answers || answers->empty() || !answers->back().contains("message")) return nullptr;
  const nlohmann::json& message = answers->back()["message"];
  return message.is_string() ? nlohmann::json::parse(message.get<std::string>(), nullptr, false) : nullptr;
}

// A friend's ping to zarn's address gets the world's pong within `limit`.
bool friendHearsTheWorld(fakes::FakeClient& friendClient, std::chrono::milliseconds limit) {
  const std::size_t before = friendClient.seen().size();
  friendClient.ping();
  return friendClient.waitFor(
      [&](const std::vector<fakes::SeenDatagram>& seen) {
        for (std::size_t i = before; i < seen.size(); ++i)
          if (!seen[i].data.empty() && seen[i].data[0] == 0x1C) return true;
        return false;
      },
      limit);
}

// The host's configuration with "on the network" off: zarn listens at its address, but its
// lines and the page say that players there are turned away and name the way in that is open,
// and a friend there hears nothing; the switch turned during the session is said as it turns.
TEST(ConsoleE2E, TheNetworkSwitchedOffIsSaidAndItsPlayersAreTurnedAway) {
  const std::uint16_t gamePort = freeUdpPortBelowEphemeral("127.0.0.1");
  const std::uint16_t wifiPort = freeUdpPort("127.0.0.2");
  ZarnProcess zarn(hostingSettings(gamePort, "127.0.0.2", wifiPort),
                   ZarnProcess::Launch{.captureConsole = true});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(startPageInBackground(*bridge));
  ASSERT_TRUE(saveHostingSwitches(*bridge, /*wifi=*/false, /*peerToPeer=*/true, 2));
  fakes::FakeGame game(fakes::FakeGame::Options{.port = gamePort});

  const std::string turnedAway =
      "players on the network are turned away by the host's configuration (\"on the network\" is off in the "
      "active hosting configuration)";
  for (const std::string& line :
       {"session started (the game's world is there; logging in…): " + turnedAway +
            "; the way in that is open once the fake player is in the world: peer-to-peer",
        "the fake player logged into the world; " + turnedAway + "; the way in that is open: peer-to-peer"})
    EXPECT_TRUE(zarn.waitForConsole(line)) << line << "\n" << zarn.console();
  const nlohmann::json off = pageStatus(*bridge, 3);
  EXPECT_EQ(off["waysIn"], (nlohmann::json{{"network", false}, {"peerToPeer", true}, {"internet", false}}));
  EXPECT_EQ(off["session"]["fakePlayer"], "loggedIn");
  fakes::FakeClient friendClient("127.0.0.3", "127.0.0.2", wifiPort);
  EXPECT_FALSE(friendHearsTheWorld(friendClient, 2s)) << "a friend on the network heard the world";
  EXPECT_EQ(zarn.console().find("join at"), std::string::npos) << zarn.console();

  ASSERT_TRUE(saveHostingSwitches(*bridge, true, true, 4));
  EXPECT_TRUE(
      zarn.waitForConsole("\"on the network\" is on again in the active hosting configuration: players on "
                          "the network can join at 127.0.0.2:" +
                          std::to_string(wifiPort)))
      << zarn.console();
  EXPECT_TRUE(friendHearsTheWorld(friendClient, 5s));
  EXPECT_EQ(pageStatus(*bridge, 5)["waysIn"]["network"], true);

  ASSERT_TRUE(saveHostingSwitches(*bridge, false, false, 6));
  EXPECT_TRUE(zarn.waitForConsole("from now on, " + turnedAway + "; no other way in is open"))
      << zarn.console();
  EXPECT_FALSE(friendHearsTheWorld(friendClient, 2s));
}

// The web service answers something that cannot log the fake player in: the answer is refused
// with its reason, and the fake player logs in with the configuration in use. Nothing of it is
// cached.
TEST(ConsoleE2E, AConfigurationThatCannotLogInIsRefusedAndHostingGoesOn) {
  const std::string api = "k2j4h6g8f0d1s3a5p7o9i1u3y5t";
  test::FakeWebService service{api, "salt"};
  struct Case {
    const char* answer;
    std::string why;
  };
  const Case cases[] = {
      {"{}", "refused: it has no \"protocols\" list of entry names"},
      {R"({"protocols":["p44"],"p44":{"other":{"version":"[Zarn v9]","pingFind":"MCPE","pingNotFind":"MCPE;;"}}})",
       "refused: entry \"p44\" has no \"handshake\" list"},
      {R"({"protocols":["p44"],"p44":{"handsh)",
       "could not be fetched from the web service (the answer is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    service.setConfiguration(c.answer);
    fakes::FakeGame game;
    nlohmann::json settings = hostingSettings(game.port(), "127.0.0.2", freeUdpPort("127.0.0.2"));
    settings.update(
        {{"webServiceScheme", "http"}, {"webServiceHost", service.host()}, {"apiPathSegment", api}});
    ZarnProcess zarn(settings, ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(startPageInBackground(*bridge));
    const auto refused = zarn.waitForConsole(c.why);
    ASSERT_TRUE(refused) << zarn.console();
    EXPECT_NE(refused->find(" warn "), std::string::npos) << *refused;
    EXPECT_TRUE(zarn.waitForConsole("the fake player logged into the world")) << zarn.console();
    EXPECT_EQ(zarn.console().find("has been upgraded"), std::string::npos);
    EXPECT_FALSE(fs::exists(zarn.dir() / "data" / ("tmp" ZARN_APP_VERSION ".swp")));
  }
}

// With the web service's placeholder host (the default), zarn asks no web service: one line says
// so, and no failure to fetch the configuration is told, on the console or the page.
TEST(ConsoleE2E, TheDefaultWebServiceIsOneLineAndNoFailure) {
  ZarnProcess zarn({}, ZarnProcess::Launch{.captureConsole = true});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(startPageInBackground(*bridge));
  const auto line = zarn.waitForConsole("no web service is set up");
  ASSERT_TRUE(line) << zarn.console();
  EXPECT_NE(
      line->find(" info  no web service is set up (webServiceHost is the placeholder zarn.example.net): the "
                 "game configuration in use stays (built in, or the last one fetched)"),
      std::string::npos)
      << *line;
  // The status is answered after the line: any fetch would have been started before it.
  ASSERT_TRUE(bridge->send({{"id", 5}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}}));
  const auto answers = bridge->receiveUntilAnswer(5);
  ASSERT_TRUE(answers);
  for (const auto& message : *answers) {
    if (message.contains("js")) {
      EXPECT_EQ(message.dump().find("web service"), std::string::npos) << message;
    }
  }
  for (const char* absent : {"could not be fetched", "Could not resolve host", "zarn.example.net/"})
    EXPECT_EQ(zarn.console().find(absent), std::string::npos) << absent << "\n" << zarn.console();
}

// A cache left by a zarn that took any answer is set aside at start; the built-in configuration
// logs the fake player in.
TEST(ConsoleE2E, AStoredConfigurationThatCannotLogInIsSetAside) {
  const std::string key = "abcdefghijklmnopqrstuvwxyz0123456789abcde";
  const std::string cache = "tmp" ZARN_APP_VERSION ".swp";
  const std::string stored = config::odata(std::string("{}"), key);
  fakes::FakeGame game;
  nlohmann::json settings = hostingSettings(game.port(), "127.0.0.2", freeUdpPort("127.0.0.2"));
  settings["storedDataKey"] = key;
  ZarnProcess zarn(settings, ZarnProcess::Launch{.captureConsole = true, .dataFiles = {{cache, stored}}});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(startPageInBackground(*bridge));
  EXPECT_TRUE(zarn.waitForConsole("the stored game configuration " + cache +
                                  " is not used: it has no \"protocols\" list of entry names. It is set "
                                  "aside as " +
                                  cache + ".invalid; the built-in configuration is in use"))
      << zarn.console();
  EXPECT_TRUE(zarn.waitForConsole("the fake player logged into the world")) << zarn.console();
  EXPECT_FALSE(fs::exists(zarn.dir() / "data" / cache));
  std::ifstream aside(zarn.dir() / "data" / (cache + ".invalid"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), stored);
}

// A settings file named without a folder lives in the working folder, which is there: no
// complaint about making its folder.
TEST(ConsoleE2E, ASettingsFileWithoutAFolderGivesNoFolderComplaint) {
  std::string pattern = (fs::temp_directory_path() / "zarn-bare-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path work = pattern;
  std::ofstream(work / "in-the-way") << "x";
  // A data folder that cannot be made ends the run right after the settings are reported.
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const auto result =
      runToExit({"--settings", "big.json", "--data-dir", (work / "in-the-way" / "d").string()});
  fs::current_path(before);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.stderrText.find("settings file: big.json"), std::string::npos) << result.stderrText;
  EXPECT_EQ(result.stderrText.find("cannot make the settings folder"), std::string::npos)
      << result.stderrText;
  std::error_code ec;
  fs::remove_all(work, ec);
}

// A settings file with a number too large to hold is reported with its place, like any broken
// file, and zarn runs on the defaults; the settings' warnings name the file.
TEST(ConsoleE2E, ASettingsFileWithANumberTooLargeIsReportedAndTheDefaultsServe) {
  ZarnProcess zarn({},
                   ZarnProcess::Launch{.captureConsole = true, .settingsText = R"({"maxPlayers": 1e400})"});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  const auto line = zarn.waitForConsole("cannot be read");
  ASSERT_TRUE(line) << zarn.console();
  EXPECT_NE(
      line->find("the settings file " + zarn.settingsFile().string() +
                 " cannot be read (a number too large to hold at line 1, column 16): defaults are used"),
      std::string::npos)
      << *line;
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->send({{"id", 1}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}}));
  EXPECT_TRUE(bridge->receiveUntilAnswer(1));
  EXPECT_TRUE(zarn.running());
  EXPECT_EQ(zarn.stop(), 0);
}

// A count the user got wrong and a key with a typing mistake are told at start.
TEST(ConsoleE2E, SettingsThatCannotBeUsedAsTheyStandAreTold) {
  ZarnProcess zarn({{"maxPlayers", -5}, {"wifiAdress", "127.0.0.2"}},
                   ZarnProcess::Launch{.captureConsole = true});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  for (const char* part :
       {"\"maxPlayers\": -5 is not a whole number of 1 or more; 32 is used",
        "\"wifiAdress\" is not a setting zarn reads: it is ignored; did you mean wifiAddress?"})
    EXPECT_TRUE(zarn.waitForConsole(part)) << part << "\n" << zarn.console();
}

// A warning of the start, logged before any page was there, reaches the first page as an alert;
// an ordinary line does not.
TEST(ConsoleE2E, WarningsOfTheStartReachTheFirstPageAsAlerts) {
  ZarnProcess zarn({{"wifiAdress", "127.0.0.2"}}, ZarnProcess::Launch{.captureConsole = true});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  ASSERT_TRUE(zarn.waitForConsole("did you mean wifiAddress?")) << zarn.console();
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->send({{"id", 1}, {"action", "backwardInit"}, {"args", nlohmann::json::array()}}));
  std::vector<std::string> alerts;
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    const auto message = bridge->receive(1s);
    if (!message || !message->contains("js") || !(*message)["js"].is_string()) continue;
    const std::string script = (*message)["js"];
    if (script.starts_with("consoleAlert(")) alerts.push_back(script);
    found = script.find("did you mean wifiAddress?") != std::string::npos;
  }
  ASSERT_TRUE(found) << "the settings' warning never reached the page";
  EXPECT_TRUE(alerts.back().starts_with("consoleAlert('warn', ")) << alerts.back();
  for (const std::string& alert : alerts) EXPECT_EQ(alert.find("starting"), std::string::npos) << alert;
}

// One zarn per data folder: a second one on it says so and stops; the first goes on.
TEST(ConsoleE2E, ASecondZarnOnTheSameDataFolderRefusesToStart) {
  ZarnProcess first({});
  ASSERT_TRUE(first.started()) << first.firstLine();
  const auto second = runToExit({"--settings", first.settingsFile().string(), "--data-dir",
                                 (first.dir() / "data").string(), "--ui-port", "0", "--no-browser"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.stderrText.find("another zarn (process "), std::string::npos) << second.stderrText;
  EXPECT_NE(second.stderrText.find(") is running on the data folder " + (first.dir() / "data").string() +
                                   ": stop it first, or give this one another folder"),
            std::string::npos)
      << second.stderrText;
  EXPECT_EQ(second.stdoutText.find("Open http"), std::string::npos);
  EXPECT_TRUE(first.running());
}

// A data folder that another user owns is refused at start, with what to do instead; one of our
// own that others may write starts, with a warning that says how to close it.
TEST(ConsoleE2E, ADataFolderOthersCanWriteIsRefusedOrWarnedOf) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  std::string pattern = (fs::temp_directory_path() / "zarn-shared-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path work = pattern;
  const fs::path theirs = work / "theirs";
  const fs::path open = work / "open";
  fs::create_directory(theirs);
  fs::create_directory(open);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);

  const auto refused = runToExit({"--settings", (work / "s.json").string(), "--data-dir", theirs.string(),
                                  "--ui-port", "0", "--no-browser"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.stderrText.find("cannot use the data folder " + theirs.string() +
                                    ": it belongs to another user (uid 65534), who can put links and "
                                    "files of his own in it. Choose a folder of your own with --data-dir"),
            std::string::npos)
      << refused.stderrText;
  EXPECT_EQ(refused.stdoutText.find("Open http"), std::string::npos);
  EXPECT_FALSE(fs::exists(theirs / "zarn.lock"));

  // Runs until the test's bound ends it: the warning comes at start, and the page is served.
  const auto warned = runToExit({"--settings", (work / "s.json").string(), "--data-dir", open.string(),
                                 "--ui-port", "0", "--no-browser"},
                                5s);
  EXPECT_NE(warned.stderrText.find("the data folder " + open.string() +
                                   " can be written by other users (mode 0777): they can put files of "
                                   "their own in it for zarn to read, and remove or replace zarn's. Make "
                                   "it yours alone: chmod go-w " +
                                   open.string()),
            std::string::npos)
      << warned.stderrText;
  EXPECT_NE(warned.stdoutText.find("Open http"), std::string::npos) << warned.stdoutText;

  // A folder zarn makes is its user's alone.
  const fs::path made = work / "made";
  runToExit({"--settings", (work / "s.json").string(), "--data-dir", made.string(), "--ui-port", "0",
             "--no-browser"},
            3s);
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
  std::error_code ec;
  fs::remove_all(work, ec);
}

// --help names every option and the places this run would use; --version is one line.
TEST(ConsoleE2E, HelpAndVersion) {
  const auto help =
      runToExit({"--help", "--settings", "/nonexistent/s.json", "--data-dir", "/nonexistent/d"});
  EXPECT_EQ(help.status, 0);
  for (const char* part :
       {"--settings FILE", "--data-dir DIR", "--ui-port N", "--no-browser", "--version",
        "settings file  /nonexistent/s.json", "data folder    /nonexistent/d", "pages folder"})
    EXPECT_NE(help.stdoutText.find(part), std::string::npos) << part << "\n" << help.stdoutText;
  const auto version = runToExit({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.stdoutText.starts_with("zarn ")) << version.stdoutText;
  EXPECT_EQ(version.stderrText, "");
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallE2E, TheInstalledExecutableServesItsPagesFromAnotherFolder) {
  std::string pattern = (fs::temp_directory_path() / "zarn-install-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path prefix = pattern;
  ASSERT_EQ(run({ZARN_CMAKE_COMMAND, "--install", ZARN_BUILD_DIR, "--prefix", prefix.string()}), 0);
  const fs::path pages = prefix / "share" / "zarn" / "www";
  EXPECT_TRUE(fs::is_regular_file(pages / "index.html"));

  {
    ZarnProcess zarn(nlohmann::json{{"webServiceHost", "127.0.0.1:9"}},
                     ZarnProcess::Launch{.captureConsole = true,
                                         .executable = prefix / "bin" / "zarn",
                                         .workingDir = fs::temp_directory_path()});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    EXPECT_EQ(zarn.secondLine(), "Hosting starts once that page is open.");
    EXPECT_TRUE(zarn.waitForConsole("pages folder: " + pages.string())) << zarn.console();
    for (const char* target : {"/", "/app.js", "/sanitize.js", "/style.css"}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(httpGetStatus(zarn.port(), target), 200);
    }
  }
  std::error_code ec;
  fs::remove_all(prefix, ec);
}

}  // namespace
}  // namespace zarn::e2e
