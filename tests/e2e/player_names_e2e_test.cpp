// Players whose names are not UTF-8, with the real executable on loopback: each logs in through
// zarn and chats while the page asks for the status over the bridge, as it does while shown. The
// status is JSON, and a name taken as raw bytes made writing it throw and end the process. And
// players whose names would drive the host's terminal, on the console zarn writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "hosted_world.h"
#include "util/log.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using namespace std::chrono_literals;

#define REPL "\xEF\xBF\xBD"  // U+FFFD

struct NameCase {
  const char* what;
  std::string sent;   // the name's bytes in the login and as the chat line's source
  std::string shown;  // the player's name in the status
};

const NameCase kNames[] = {
    {"byte FF", "bad\xFF", "bad" REPL},
    {"lone continuation byte", "\x80", REPL},
    {"overlong slash", "\xC0\xAF", REPL REPL},
    {"surrogate", "\xED\xA0\x80", REPL REPL REPL},
    {"cut sequence", "x\xE2\x82", "x" REPL},
    {"two-byte letter", "Zo\xC3\xAB", "Zo\xC3\xAB"},
    {"line separator U+2028",
     "a\xE2\x80\xA8"
     "b",
     "a\xE2\x80\xA8"
     "b"},
};

// The status as the page asks for it; nothing when no answer came.
std::optional<nlohmann::json> pollStatus(BridgeClient& bridge, int id) {
  if (!bridge.send({{"id", id}, {"action", "shellStatus"}, {"args", nlohmann::json::array()}}))
    return std::nullopt;
  const auto answers = bridge.receiveUntilAnswer(id, 5s);
  if (!answers || answers->empty()) return std::nullopt;
  const nlohmann::json& answer = answers->back();
  if (!answer.contains("message") || !answer["message"].is_string()) return std::nullopt;
  nlohmann::json status = nlohmann::json::parse(answer["message"].get<std::string>(), nullptr, false);
  if (status.is_discarded()) return std::nullopt;
  return status;
}

std::vector<std::string> statusNames(const nlohmann::json& status) {
  std::vector<std::string> names;
  for (const auto& p : status.value("players", nlohmann::json::array())) names.push_back(p.value("name", ""));
  return names;
}

TEST(PlayerNamesE2E, NamesThatAreNotUtf8KeepZarnRunningAndShowAsValidText) {
  HostedWorld world({}, "127.0.0.40");
  ASSERT_TRUE(world.launch());
  ASSERT_TRUE(answerBackwardInit(*world.bridge));
  ASSERT_TRUE(saveWifiOn(*world.bridge, true, 2));
  ASSERT_TRUE(sendToBackground(*world.bridge));
  ASSERT_TRUE(world.waitForLogin()) << "the fake player did not log in";

  int id = 10;
  std::vector<std::unique_ptr<FakeClient>> clients;
  std::vector<std::string> expected;
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.what);
    // Each from a machine of his own, as players are.
    const std::string address = "127.0.0." + std::to_string(50 + clients.size());
    clients.push_back(std::make_unique<FakeClient>(address, world.wifiHost, world.wifiPort));
    FakeClient& client = *clients.back();
    const std::uint16_t relayPort = world.join(client, c.sent);
    ASSERT_NE(relayPort, 0);
    expected.push_back(c.shown);

    // His line reaches the game as he sent it, a stray byte in it too.
    const std::string line = "hello\xFE from " + c.sent;
    ASSERT_TRUE(world.lineReachesTheGame(client, c.sent, relayPort, line));

    const auto status = pollStatus(*world.bridge, id++);
    ASSERT_TRUE(status) << "no status answer";
    const std::vector<std::string> names = statusNames(*status);
    EXPECT_NE(std::find(names.begin(), names.end(), c.shown), names.end()) << status->dump();
    ASSERT_TRUE(world.zarn->running());
  }

  // Everyone is still in, under the names the status showed one by one.
  const auto status = pollStatus(*world.bridge, id++);
  ASSERT_TRUE(status);
  std::vector<std::string> names = statusNames(*status);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << status->dump();
  EXPECT_TRUE(world.zarn->running());
  world.bridge.reset();
  EXPECT_EQ(world.zarn->stop(), 0);
}

#define CUT "\xE2\x80\xA6"  // the console's mark after a text it cut

// Players whose names would drive the host's terminal: escape sequences that erase the line above
// and write a line of their own, clear the screen and set the window's title; bells; NUL; C1's
// CSI; a right-to-left override; a name of 60,000 characters. Standard error holds not one raw
// control; each join's line names the player as text, cut to the console's bound, so no line is
// longer than zarn's own words and the names at that bound; the page's status keeps every name
// whole.
TEST(PlayerNamesE2E, NamesThatWouldDriveTheTerminalAreTextOnTheConsoleAndWholeOnThePage) {
  struct Case {
    const char* what;
    std::string sent;
    std::string shown;  // how the console names him
  };
  const std::size_t bound = util::log::kOutsideTextLength;
  const Case cases[] = {
      {"erase the line above and write a fake one", "\x1b[1A\x1b[2K\rzarn:stopped\n",
       "\\x1b[1A\\x1b[2K\\rzarn:stopped\\n"},
      {"clear the screen and set the window's title",
       "\x1b[2J\x1b[H\x1b]0;owned\x07"
       "eve",
       "\\x1b[2J\\x1b[H\\x1b]0;owned\\x07eve"},
      {"bells", "\a\a\abell", "\\x07\\x07\\x07bell"},
      {"NUL", std::string("nul\0led", 7), "nul\\x00led"},
      {"C1's CSI, as UTF-8",
       "\xC2\x9B"
       "2Jc1",
       "\\u009b2Jc1"},
      {"a right-to-left override",
       "\xE2\x80\xAE"
       "nimda",
       "\\u202enimda"},
      {"60,000 characters", "\x1b[2J" + std::string(59996, 'W'),
       "\\x1b[2J" + std::string(bound - 7, 'W') + CUT},
  };

  HostedWorld world({}, "127.0.0.41");
  world.zarn =
      std::make_unique<ZarnProcess>(hostingSettings(world.game.port(), world.wifiHost, world.wifiPort),
                                    ZarnProcess::Launch{.captureConsole = true});
  ASSERT_TRUE(world.zarn->started()) << world.zarn->firstLine();
  world.bridge = BridgeClient::connect(world.zarn->port(), world.zarn->token(), world.zarn->origin());
  ASSERT_TRUE(world.bridge);
  ASSERT_TRUE(answerBackwardInit(*world.bridge));
  ASSERT_TRUE(saveWifiOn(*world.bridge, true, 2));
  ASSERT_TRUE(sendToBackground(*world.bridge));
  ASSERT_TRUE(world.waitForLogin()) << "the fake player did not log in";

  std::vector<std::unique_ptr<FakeClient>> clients;
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = "127.0.0." + std::to_string(60 + clients.size());
    clients.push_back(std::make_unique<FakeClient>(address, world.wifiHost, world.wifiPort));
    ASSERT_NE(world.join(*clients.back(), c.sent), 0);
    sent.push_back(c.sent);
    // The line that names him begins with his name as text; nothing follows it but the line's own.
    const auto line = world.zarn->waitForConsole(" joined (" + address + ":");
    ASSERT_TRUE(line) << quoted(world.zarn->console());
    EXPECT_TRUE(line->ends_with("info  " + c.shown + " joined (" + address + ":" +
                                std::to_string(clients.back()->port()) + " over the network)"))
        << quoted(*line);
  }

  // The page has every name as it was sent, the 60,000 characters too.
  const auto status = pollStatus(*world.bridge, 10);
  ASSERT_TRUE(status) << "no status answer";
  std::vector<std::string> names = statusNames(*status);
  std::sort(names.begin(), names.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(names, sent);

  world.bridge.reset();
  EXPECT_EQ(world.zarn->stop(), 0);
  world.zarn->waitForConsole("\x01", 5s);  // what is left, up to the end
  const std::string& console = world.zarn->console();
  EXPECT_TRUE(noRawControl(console));
  // zarn's own words in a line stay well under 600 bytes; a line may name every player (a
  // session's end), each at most at the bound (4 bytes a character at most).
  const std::size_t longest = 600 + std::size(cases) * (bound * 4 + util::log::kCutMark.size());
  std::size_t start = 0;
  for (std::size_t end = console.find('\n'); end != std::string::npos;
       start = end + 1, end = console.find('\n', start))
    EXPECT_LE(end - start, longest) << quoted(console.substr(start, 200));
  EXPECT_EQ(console.find(std::string(bound, 'W') + "W"), std::string::npos);
}

#undef CUT
#undef REPL

}  // namespace
}  // namespace zarn::e2e
