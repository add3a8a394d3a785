// Push payloads become page scripts; the push token is kept as hex and uploaded.
#include "account/push_notifications.h"

#include <gtest/gtest.h>

#include "account/fake_sign_in_view.h"
#include "account/web_loopback.h"
#include "platform/fake/fake_push.h"

namespace zarn::account {
namespace {

using nlohmann::json;

// Keeps the scripts in order and runs none, so the tests compare the exact text meant for the
// page.
struct RecordingQueue final : ScriptQueue {
  std::vector<std::string> scripts;
  void queueOrRunJS(std::string script) override { scripts.push_back(std::move(script)); }
};

// Payloads go in at `source` and scripts come out at `queue_`. `push` is declared last because it
// is built from the members above it and must be destroyed before them.
class PushTest : public testing::WebLoopback {
 protected:
  PushTest() {
    signIn.setPerson("P1");
    // Attaches the handler to the source, so it has to come before the first delivery.
    push.start();
  }

  testing::FakeSignInView signIn;
  platform::fake::FakePushSource source;
  RecordingQueue queue_;
  PushNotifications push{source, queue_, requests, signIn};
};

TEST_F(PushTest, PayloadScripts) {
  struct Case {
    const char* name;
    const char* payload;
    std::optional<std::string> signedIn;
    std::optional<std::string> script;  // none: nothing runs
  };
  const std::optional<std::string> me = "P1";
  // For a DM, "js" wins over "tjs", and both run as they stand; only without them is an alert
  // built, from title and message or else from the alert text. Text placed into a script is
  // escaped: T'1 becomes T\'1. Other types don't run "js". A "toId" must be text and equal the
  // signed-in person exactly; its last row signs in "1" so that a number turned into text would
  // wrongly match. The raw strings need the delimiter j because payloads contain )" themselves.
  const Case cases[] = {
      {"DM with js and tjs", R"j({"type":"DM","js":"a();","tjs":"b();","aps":{"alert":"x"}})j", me, "a();"},
      {"DM with tjs", R"j({"type":"DM","tjs":"b('it''s');","aps":{"alert":"x"}})j", me, "b('it''s');"},
      {"DM with title and message", R"j({"type":"DM","atitle":"T'1","amsg":"M\"2","aps":{"alert":"x"}})j", me,
       R"j(showAlert('T\'1', false, 'M\"2');)j"},
      {"DM with neither", R"j({"type":"DM","aps":{"alert":"Hi there"}})j", me,
       "showAlert('', false, 'Hi there');"},
      {"DM with nothing at all", R"j({"type":"DM"})j", me, "showAlert('', false, '');"},
      {"friendAccept", R"j({"type":"friendAccept","aps":{"alert":"Bo's in"}})j", me,
       R"j(refreshFriends_Manage(); showAlert('Friend Accepted!', 'Bo\'s in');)j"},
      {"friendDecline", R"j({"type":"friendDecline","aps":{"alert":"Bo said no"}})j", me,
       "refreshFriends_Manage(); showAlert('Friend Declined!', 'Bo said no');"},
      {"friendRequest", R"j({"type":"friendRequest","fromId":"F'9","aps":{"alert":"Bo's request"}})j", me,
       R"j(incomingFr('Friend Request!', 'Bo\'s request', 'F\'9'))j"},
      {"playInvite", R"j({"type":"playInvite","aps":{"alert":"Join Bo\\"}})j", me,
       R"j(incomingInv('Join Bo\\'))j"},
      {"playInvite without alert text", R"j({"type":"playInvite","aps":{"badge":1}})j", me, std::nullopt},
      {"playInvite with an alert that is no text", R"j({"type":"playInvite","aps":{"alert":{"body":"x"}}})j",
       me, std::nullopt},
      {"playInvite without aps", R"j({"type":"playInvite"})j", me, std::nullopt},
      {"unknown type", R"j({"type":"poke","js":"evil()","aps":{"alert":"x"}})j", me, std::nullopt},
      {"no type", R"j({"js":"evil()","aps":{"alert":"x"}})j", me, std::nullopt},
      {"not an object", R"j(["DM"])j", me, std::nullopt},
      {"toId of the signed-in person", R"j({"type":"DM","toId":"P1","js":"mine()"})j", me, "mine()"},
      {"toId of another player", R"j({"type":"DM","toId":"P2","js":"theirs()"})j", me, std::nullopt},
      {"toId differing in case", R"j({"type":"DM","toId":"p1","js":"theirs()"})j", me, std::nullopt},
      {"toId while nobody is signed in", R"j({"type":"DM","toId":"P1","js":"x()"})j", std::nullopt,
       std::nullopt},
      {"toId that is no text", R"j({"type":"DM","toId":1,"js":"x()"})j", "1", std::nullopt},
      {"no toId while nobody is signed in", R"j({"type":"friendAccept","aps":{"alert":"a"}})j", std::nullopt,
       "refreshFriends_Manage(); showAlert('Friend Accepted!', 'a');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed after start(), so the handler must look up the person at each delivery instead of
    // remembering the first one.
    signIn.setPerson(c.signedIn);
    queue_.scripts.clear();
    source.badges.clear();
    // True means that a handler was attached, not that a script ran: ignored payloads give true as
    // well.
    ASSERT_TRUE(source.deliver(json::parse(c.payload)));
    EXPECT_EQ(queue_.scripts, c.script ? std::vector<std::string>{*c.script} : std::vector<std::string>{});
    EXPECT_EQ(source.badges, std::vector<int>{0}) << "every payload clears the badge";
  }
  // Checked once for the whole table, as the count is not reset between rows: an ordinary delivery
  // leaves local notifications alone.
  EXPECT_EQ(source.cancellations, 0);
  EXPECT_EQ(waiter.sent(), 0u);
}

TEST_F(PushTest, LaunchPayloadAlsoCancelsLocalNotifications) {
  ASSERT_TRUE(source.launch(json::parse(R"j({"type":"DM","js":"launched()"})j")));
  EXPECT_EQ(queue_.scripts, std::vector<std::string>{"launched()"});
  EXPECT_EQ(source.badges, std::vector<int>{0});
  EXPECT_EQ(source.cancellations, 1);
  // An ignored launch payload still clears both.
  ASSERT_TRUE(source.launch(json::parse(R"j({"type":"DM","toId":"P2","js":"x()"})j")));
  // Still 1 from the first launch, so the payload for P2 added no script, while the count of
  // cancellations went up.
  EXPECT_EQ(queue_.scripts.size(), 1u);
  EXPECT_EQ(source.cancellations, 2);
}

TEST_F(PushTest, TokenIsKeptAsUpperCaseHexAndUploaded) {
  EXPECT_EQ(push.pushToken(), "");
  // A failed registration must neither set a token nor upload anything.
  source.failed("denied");
  EXPECT_EQ(push.pushToken(), "");
  EXPECT_EQ(waiter.sent(), 0u);

  struct Case {
    const char* name;
    util::Bytes token;
    std::optional<std::string> signedIn;
    std::string hex;
  };
  // Each byte gives two digits, so 0a keeps its leading zero and 00 does not end the text: five
  // bytes make ten digits. An empty token is uploaded too, as an empty parameter.
  const Case cases[] = {
      {"signed in", {0x0a, 0xbc, 0xff, 0x00, 0x7e}, "P1", "0ABCFF007E"},
      {"nobody signed in", {0xde, 0xad}, std::nullopt, "DEAD"},
      {"no token", {}, "P1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn.setPerson(c.signedIn);
    ASSERT_TRUE(source.registered(c.token));
    // Checked before the wait, since the token is kept at once and does not depend on the upload's
    // answer.
    EXPECT_EQ(push.pushToken(), c.hex);
    ASSERT_TRUE(waiter.waitForAnswers(waiter.answered() + 1));
    const auto r = lastRequest();
    EXPECT_TRUE(r.digestOk);
    EXPECT_EQ(r.path, "/" + testing::kApi + "/set_token");
    EXPECT_EQ(r.param("token"), c.hex);
    EXPECT_EQ(r.param("playerId"), c.signedIn);
    // The count makes sure that with nobody signed in the parameter is left out rather than sent
    // empty.
    EXPECT_EQ(r.count("playerId"), c.signedIn ? 1u : 0u);
  }
}

TEST_F(PushTest, AHandlerThatIsGoneIsDetached) {
  // Once the handler is gone, the source delivers to nobody.
  {
    // A source of its own, because the fixture's `source` still has `push` attached and would
    // deliver to that.
    platform::fake::FakePushSource other;
    {
      PushNotifications gone{other, queue_, requests, signIn};
      gone.start();
    }
    // If the destructor did not detach, this delivery would call into a destroyed object. The
    // source outlives the handler here for just that reason.
    EXPECT_FALSE(other.deliver(json::parse(R"j({"type":"DM","js":"late()"})j")));
  }
  EXPECT_TRUE(queue_.scripts.empty());
}

}  // namespace
}  // namespace zarn::account
