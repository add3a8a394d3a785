// Configurations built to cost whoever reads them, through the real executable: the web service's
// answer and the cache a zarn that took one left behind. Each is refused on the bound it passes,
// with the bound named on the console, while the page's status answers; none is cached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "config/stored_data.h"
#include "fakes/configuration_bombs.h"
#include "fakes/fake_web_service.h"
#include "hosted_world.h"
#include "zarn_process.h"

namespace zarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kApi = "k2j4h6g8f0d1s3a5p7o9i1u3y5t";
const std::string kCache = "tmp" ZARN_APP_VERSION ".swp";

struct Bomb {
  const char* name;
  std::string text;
  std::string why;  // what the console names
};

std::vector<Bomb> bombs() {
  return {
      {"one entry named 300,000 times with 2,000 steps", test::namedOverAndOver(300000, 2000),
       "it is 1258108 bytes long, more than the 1048576 allowed"},
      {"one entry named 100,000 times with 2,000 steps", test::namedOverAndOver(100000, 2000),
       "its \"protocols\" list names 100000 entries, more than the 64 allowed"},
      {"14 MB of steps", test::stepsFilling(14 * 1024 * 1024), "bytes long, more than the 1048576 allowed"},
      {"half a megabyte of steps", test::stepsFilling(512 * 1024),
       "handshake steps, more than the 64 allowed"},
      {"100,000 levels of nesting", test::nestedConfiguration(100000),
       "it is nested too deeply (more than 256 levels)"},
  };
}

// Asks for the status as call `id`; true when it was answered with a status.
bool statusAnswers(BridgeClient& bridge, int id) {
  if (!bridge.send({{"id", id}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}})) return false;
  const auto answers = bridge.receiveUntilAnswer(id);
  return answers && answers->back().value("status", "") == "OK" && answers->back()["message"].is_string();
}

double millisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// The page starts zarn's second stage, which fetches the bomb, and asks for the status over and
// over until the console refuses the answer, and a few times after. The fake player then logs in
// with the built-in configuration; no cache and no "data" file are written.
TEST(ConfigurationBombE2E, AnAnswerBeyondTheBoundsIsRefusedWhileTheStatusAnswers) {
  test::FakeWebService service{kApi, "salt"};
  for (const Bomb& bomb : bombs()) {
    SCOPED_TRACE(bomb.name);
    service.setConfiguration(bomb.text);
    fakes::FakeGame game;
    nlohmann::json settings = hostingSettings(game.port(), "127.0.0.2", freeUdpPort("127.0.0.2"));
    settings.update(
        {{"webServiceScheme", "http"}, {"webServiceHost", service.host()}, {"apiPathSegment", kApi}});
    ZarnProcess zarn(settings, ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
    ASSERT_TRUE(bridge);

    const auto start = SteadyClock::now();
    ASSERT_TRUE(answerBackwardInit(*bridge));
    int id = 1;
    double slowestStatus = 0;
    std::optional<std::string> refused;
    std::optional<double> refusedAfter;
    for (int polls = 0; polls < 400 && !refused; ++polls) {
      const auto asked = SteadyClock::now();
      ASSERT_TRUE(statusAnswers(*bridge, ++id)) << "status " << id << "\n" << zarn.console();
      slowestStatus = std::max(slowestStatus, millisecondsSince(asked));
      refused = zarn.waitForConsole("the game configuration from the web service is refused", 25ms);
      if (refused) refusedAfter = millisecondsSince(start);
    }
    ASSERT_TRUE(refused) << zarn.console();
    EXPECT_NE(refused->find(" warn "), std::string::npos) << *refused;
    EXPECT_NE(refused->find(bomb.why), std::string::npos) << *refused;
    EXPECT_NE(refused->find("; the one in use stays"), std::string::npos) << *refused;
    for (int after = 0; after < 3; ++after) EXPECT_TRUE(statusAnswers(*bridge, ++id));
    ASSERT_TRUE(sendToBackground(*bridge));
    EXPECT_TRUE(zarn.waitForConsole("the fake player logged into the world")) << zarn.console();
    EXPECT_TRUE(zarn.running());
    EXPECT_EQ(zarn.console().find("is in use (version"), std::string::npos) << zarn.console();
    EXPECT_FALSE(fs::exists(zarn.dir() / "data" / kCache));
    EXPECT_FALSE(fs::exists(zarn.dir() / "data" / "data"));
    // Figures for the record, not judged here: from backwardInit to the refusal, the slowest status.
    std::printf(
        "[ figures  ] %s: refused %.0f ms after backwardInit, %d statuses, slowest %.1f ms, peak RSS %.1f "
        "MB\n",
        bomb.name, refusedAfter.value_or(-1), id - 1, slowestStatus,
        static_cast<double>(zarn.peakResidentBytes().value_or(0)) / 1e6);
  }
}

// A cache holding a bomb (left by a zarn that took any answer) is set aside at start as
// "<cache>.invalid", with the bound named, before the page is served; the page's status answers.
TEST(ConfigurationBombE2E, ACachedBombIsSetAsideAtStart) {
  test::FakeWebService service{kApi, "salt"};  // serves no configuration (404)
  const std::string key = "abcdefghijklmnopqrstuvwxyz0123456789abcde";
  for (const Bomb& bomb : bombs()) {
    SCOPED_TRACE(bomb.name);
    const std::string stored = config::odata(bomb.text, key);
    const nlohmann::json settings = {{"storedDataKey", key},
                                     {"webServiceScheme", "http"},
                                     {"webServiceHost", service.host()},
                                     {"apiPathSegment", kApi}};
    const auto start = SteadyClock::now();
    ZarnProcess zarn(settings, ZarnProcess::Launch{.captureConsole = true, .dataFiles = {{kCache, stored}}});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    const double served = millisecondsSince(start);
    auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(answerBackwardInit(*bridge));
    EXPECT_TRUE(statusAnswers(*bridge, 2));
    const auto aside = zarn.waitForConsole("the stored game configuration " + kCache + " is not used: ");
    ASSERT_TRUE(aside) << zarn.console();
    EXPECT_NE(aside->find(bomb.why + ". It is set aside as " + kCache +
                          ".invalid; the built-in configuration is in use"),
              std::string::npos)
        << *aside;
    EXPECT_FALSE(fs::exists(zarn.dir() / "data" / kCache));
    EXPECT_TRUE(fs::exists(zarn.dir() / "data" / (kCache + ".invalid")));
    std::printf("[ figures  ] cached %s: start to the page's address %.0f ms\n", bomb.name, served);
  }
}

}  // namespace
}  // namespace zarn::e2e
