// Push payloads that arrive before the pages are up wait for them; after that they run at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core.h"
#include "core_fixture.h"

namespace zarn::app {
namespace {

using testing::CoreFixture;
using ::testing::ElementsAre;

const std::string kInit = "js init('" ZARN_APP_VERSION "', 'https://svc.test:8443', 'key', 'Test Box')";

nlohmann::json baseSettings() {
  return {{"webServiceHost", "svc.test:8443"}, {"pageInitKey", "key"}};
}

// The log without the news text that loading the built-in configuration hands the pages.
testing::Log pageLog(CoreFixture& f) {
  testing::Log log = f.take();
  std::erase_if(log, [](const std::string& e) { return e.starts_with("js updateTOPNEWS("); });
  return log;
}

nlohmann::json dm(const std::string& js) {
  return {{"type", "DM"}, {"js", js}, {"aps", {{"alert", "x"}}}};
}

TEST(PushStartup, ScriptsBeforeThePagesWaitForInitAndOnlyTheLastRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> delivered;  // after the launch payload, before backwardInit
    const char* runs;
  };
  const Case cases[] = {
      {"launch payload alone", {}, "js launched()"},
      {"two more before the pages", {"first()", "second()"}, "js second()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f(baseSettings(), dm("launched()"));
    f.core->initializeNativeCore();
    for (const auto& js : c.delivered) ASSERT_TRUE(f.later.push.deliver(dm(js)));
    EXPECT_EQ(f.later.push.cancellations, 1)
        << "the launch cancels scheduled notifications, later payloads do not";
    EXPECT_EQ(f.later.push.badges.size(), 1 + c.delivered.size());
    f.take();

    f.send(1, "backwardInit");
    EXPECT_THAT(pageLog(f), ElementsAre(kInit, "answer 1", c.runs));
    EXPECT_FALSE(f.core->pendingScript());
    EXPECT_EQ(f.later.push.registrations, 1) << "the pages' start registers for notifications";

    // From now on a payload's script runs at once, and a reload runs nothing again.
    ASSERT_TRUE(f.later.push.deliver(dm("now()")));
    f.send(2, "backwardInit");
    EXPECT_THAT(pageLog(f), ElementsAre("js now()", kInit, "answer 2"));
    EXPECT_EQ(f.later.push.registrations, 1);
  }
}

// The token the push source reports is uploaded at once and goes with the sign-in's get_nick.
TEST(PushStartup, TheTokenReachesTheWebServiceAndTheSignIn) {
  CoreFixture f(baseSettings());
  f.rec.on = true;
  ASSERT_TRUE(f.later.push.registered(util::Bytes{0x01, 0xab, 0xcd}));
  EXPECT_EQ(f.core->pushNotifications().pushToken(), "01ABCD");

  f.core->accountSignIn().flow().configureSignIn();
  f.signInClient.finish();
  ASSERT_TRUE(f.signInClient.answerPerson(platform::SignInPerson{"P7", "Pat", std::nullopt}));

  const testing::Log log = f.take();
  auto request = [&](const std::string& action) -> std::string {
    for (const auto& line : log)
      if (line.find("/" + action + "?") != std::string::npos) return line;
    return "";
  };
  EXPECT_NE(request("set_token").find("&token=01ABCD&"), std::string::npos) << request("set_token");
  EXPECT_EQ(request("set_token").find("playerId="), std::string::npos) << "nobody was signed in yet";
  EXPECT_NE(request("get_nick").find("&token=01ABCD&"), std::string::npos) << request("get_nick");
}

}  // namespace
}  // namespace zarn::app
