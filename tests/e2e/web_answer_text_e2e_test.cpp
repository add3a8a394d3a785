// Texts of the web service's answers on the console of the real executable: the game
// configuration's entry name and version, as whoever answers for the web service may send them,
// in escape sequences that would clear the host's screen and set the window's title, a bell and a
// right-to-left override. The console names them as text; the page's alert, made of the console's
// line, carries the same text; standard error holds not one raw control.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/builtin_config.h"
#include "fakes/fake_game.h"
#include "fakes/fake_web_service.h"
#include "hosted_world.h"
#include "platform/settings.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kApi = "k2j4h6g8f0d1s3a5p7o9i1u3y5t";
// ESC [2J clears the screen, ESC ]0;...BEL sets the window's title, U+202E turns what follows.
const std::string kName = "\x1b[2J\x1b]0;owned\x07\xE2\x80\xAEp44";
const std::string kNameShown = "\\x1b[2J\\x1b]0;owned\\x07\\u202ep44";

// The built-in configuration with its entry under `name` and `version` as its version.
std::string configurationNamed(const std::string& name, const std::string& version) {
  nlohmann::json config =
      config::builtinProtocolConfig(config::loginIdentityFromSettings(platform::Settings{}));
  nlohmann::json entry = config["p43"];
  entry["other"]["version"] = version;
  config.erase("p43");
  config["protocols"] = {name};
  config[name] = std::move(entry);
  return config.dump(-1, ' ', true);  // ASCII, as the web service's answer must be
}

// Messages from the bridge until a script shows an alert holding `part`; that script.
std::optional<std::string> alertWith(BridgeClient& bridge, std::string_view part) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = bridge.receive(1s);
    if (!message || !message->contains("js") || !(*message)["js"].is_string()) continue;
    const std::string script = (*message)["js"];
    if (script.starts_with("consoleAlert(") && script.find(part) != std::string::npos) return script;
  }
  return std::nullopt;
}

TEST(WebAnswerTextE2E, AnEntryNameAndAVersionFromTheWebServiceAreTextOnTheConsoleAndInTheAlert) {
  test::FakeWebService service{std::string(kApi), "salt"};
  struct Case {
    const char* what;
    std::string answer;
    std::string line;  // the console line's text
    bool alert;        // a warning, which the page shows as an alert
  };
  const Case cases[] = {
      {"refused for want of its entry", nlohmann::json{{"protocols", {kName}}}.dump(-1, ' ', true),
       "warn  the game configuration from the web service is refused: it has no entry \"" + kNameShown +
           "\", which the fake player's login needs; the one in use stays",
       true},
      {"in use", configurationNamed(kName, "\x1b[2J[Zarn v9]\a\xE2\x80\xAE"),
       "info  the game configuration from the web service is in use (version \\x1b[2J[Zarn v9]\\x07\\u202e)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.setConfiguration(c.answer);
    fakes::FakeGame game;
    nlohmann::json settings = hostingSettings(game.port(), "127.0.0.2", freeUdpPort("127.0.0.2"));
    settings.update(
        {{"webServiceScheme", "http"}, {"webServiceHost", service.host()}, {"apiPathSegment", kApi}});
    ZarnProcess zarn(settings, ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(startPageInBackground(*bridge));
    const auto line = zarn.waitForConsole("the game configuration from the web service");
    ASSERT_TRUE(line) << quoted(zarn.console());
    EXPECT_TRUE(line->ends_with(c.line)) << quoted(*line);
    if (c.alert) {
      // The alert's text is the line's, written into a script literal: each backslash doubled.
      const auto script = alertWith(*bridge, "it has no entry");
      ASSERT_TRUE(script);
      EXPECT_NE(script->find(R"(it has no entry \"\\x1b[2J\\x1b]0;owned\\x07\\u202ep44\")"),
                std::string::npos)
          << quoted(*script);
    }
    EXPECT_TRUE(zarn.waitForConsole("the fake player logged into the world")) << quoted(zarn.console());

    bridge.reset();
    EXPECT_EQ(zarn.stop(), 0);
    zarn.waitForConsole("\x01", 5s);  // what is left, up to the end
    EXPECT_TRUE(noRawControl(zarn.console()));
  }
}

}  // namespace
}  // namespace zarn::e2e
