/*
 * Drives the real executable through its local page connection and its command line. The bridge
 * tests start a process on loopback settings, connect with the port, token and origin that process
 * reports, then send numbered calls and read messages up to the matching answer. Startup and
 * connection are asserted before use, because the later steps dereference their results. The last
 * test needs no running service: it reads only the exit status and the error text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "zarn_process.h"

namespace zarn::e2e {
namespace {

// Nothing listens on this port of the loopback: any request to the web service fails at once.
nlohmann::json loopbackSettings() {
  return {{"webServiceHost", "127.0.0.1:9"}};
}

TEST(ZarnE2E, BackwardInitGetsInitScriptThenAnswer) {
  ZarnProcess zarn(loopbackSettings());
  ASSERT_TRUE(zarn.started()) << "first line: " << zarn.firstLine();

  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->send({{"id", 1}, {"action", "backwardInit"}, {"args", nlohmann::json::array()}}));
  auto messages = bridge->receiveUntilAnswer(1);
  ASSERT_TRUE(messages);

  // The key was made at the first start and kept in the settings file.
  const auto settings = zarn.settingsNow();
  // The order matters: settings is const, and reading a missing key from a const JSON object is
  // undefined, so contains() has to short-circuit first.
  ASSERT_TRUE(settings.contains("pageInitKey") && settings["pageInitKey"].is_string());
  const std::string key = settings["pageInitKey"].get<std::string>();
  EXPECT_TRUE(std::regex_match(key, std::regex("[a-z0-9:;|]{57}")));

  // Group 1 captures the page key and may be empty here, so a wrong key fails at the comparison
  // below, not as a missing init call.
  const std::regex init("init\\('" ZARN_APP_VERSION
                        "', 'https://127\\.0\\.0\\.1:9', '([^']*)', '([^']+)'\\)");
  std::optional<std::size_t> initAt;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const auto& m = (*messages)[i];
    std::smatch match;
    if (m.contains("js") && m["js"].is_string()) {
      // The match results point into this string, so it needs a name and must outlive the read of
      // match[1].
      const std::string js = m["js"].get<std::string>();
      if (std::regex_match(js, match, init)) {
        initAt = i;
        EXPECT_EQ(match[1].str(), key);
      }
    }
  }
  ASSERT_TRUE(initAt) << nlohmann::json(*messages).dump();
  // With four messages the init call must sit at index 2 and the answer at 3. The loop does not
  // stop at a match, so the last init call counts.
  EXPECT_EQ(*initAt + 1, messages->size() - 1);  // the answer follows the init call
  EXPECT_EQ(messages->back(), (nlohmann::json{{"id", 1}, {"status", "OK"}, {"message", nullptr}}));

  // A reload (a second page) sends backwardInit again and gets its init call and answer again.
  bridge.reset();
  auto reloaded = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(reloaded->send({{"id", 1}, {"action", "backwardInit"}, {"args", nlohmann::json::array()}}));
  auto again = reloaded->receiveUntilAnswer(1);
  ASSERT_TRUE(again);
  // Guards the unsigned size() - 2 below, which would wrap around for a single message.
  ASSERT_GE(again->size(), 2u);
  const auto& initAgain = (*again)[again->size() - 2];
  ASSERT_TRUE(initAgain.contains("js"));
  // The quotes make the key match as a whole argument, proving the second page gets the same key
  // and not a new one.
  EXPECT_NE(initAgain["js"].get<std::string>().find("'" + key + "'"), std::string::npos);

  EXPECT_EQ(zarn.stop(), 0);  // SIGTERM ends the loop cleanly
}

TEST(ZarnE2E, RefusesWrongTokenForeignOriginAndEscapesAndKeepsServing) {
  ZarnProcess zarn(loopbackSettings());
  ASSERT_TRUE(zarn.started()) << "first line: " << zarn.firstLine();

  int status = 0;
  EXPECT_FALSE(BridgeClient::connect(zarn.port(), "wrong" + zarn.token(), zarn.origin(), &status));
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(BridgeClient::connect(zarn.port(), zarn.token(), "http://evil.example", &status));
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(BridgeClient::connect(zarn.port(), "", zarn.origin()));
  // The same climb out of the pages folder, written plainly, with encoded dots and with an encoded
  // slash.
  for (const char* target : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/..%2fCMakeLists.txt"}) {
    SCOPED_TRACE(target);
    const int code = httpGetStatus(zarn.port(), target);
    EXPECT_TRUE(code == 403 || code == 404 || code == 400) << code;
  }

  // Correct credentials must still work after all the refusals.
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->send({{"id", 7}, {"action", "jslog"}, {"args", {"still here"}}}));
  auto messages = bridge->receiveUntilAnswer(7);
  ASSERT_TRUE(messages);
  EXPECT_TRUE(zarn.running());
}

TEST(ZarnE2E, BadOptionsGiveUsageAndStatusTwo) {
  // The first element spells out its type because the bare braced lists after it cannot be
  // deduced. 70000 exceeds the highest port, 65535, and --settings lacks its value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--ui-port", "70000"}, {"--settings"}}) {
    SCOPED_TRACE(args.front());
    const auto result = runToExit(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.stderrText.find("usage: zarn"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarn::e2e
