// Players whose names are not UTF-8, with the real executable on loopback: each logs in through
// zarn and chats while the page asks for the status over the bridge, as it does while shown. The
// status is JSON, and a name taken as raw bytes made writing it throw and end the process.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "hosted_world.h"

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

#undef REPL

}  // namespace
}  // namespace zarn::e2e
