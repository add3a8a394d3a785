// The friends, blocked-list and report commands against the fake web service on loopback, and
// the two commands that read the friends data.
#include "account/friends.h"

#include <gtest/gtest.h>

#include <set>

#include "account/fake_sign_in_view.h"
#include "account/web_loopback.h"

namespace zarn::account {
namespace {

using test::FakeWebService;
using Entry = platform::fake::RecordingScriptSink::Entry;
using Kind = Entry::Kind;

// The expected record of a command's answer. No message and an empty message compare as different,
// and the tables below rely on that.
Entry answer(std::int64_t id, std::optional<std::string> message = std::nullopt) {
  return Entry{Kind::answer, "", id, std::move(message)};
}
Entry js(std::string script) {
  return Entry{Kind::script, std::move(script), 0, std::nullopt};
}

// Runs the commands as the page would, through the router, with P1 signed in. The members are
// built in order of declaration, so `signIn` and `router` must stand before `friends`, which is
// given `signIn`.
class FriendsTest : public testing::WebLoopback {
 protected:
  FriendsTest() {
    signIn.setPerson("P1");
    friends.registerCommands(router);
  }

  // Dispatches a page command and, when it sent a request, runs the loop until its answer has
  // been handled.
  void command(std::int64_t id, const std::string& action, nlohmann::json args) {
    // Counted before the dispatch, because a command that is turned down sends nothing and waiting
    // for its answer would be in vain. Comparing the counts tells the two cases apart.
    const std::size_t sent = waiter.sent();
    ASSERT_TRUE(router.dispatch(platform::BridgeCommand{id, action, std::move(args)})) << action;
    if (waiter.sent() > sent) {
      // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
      ASSERT_TRUE(waiter.waitForAnswers(waiter.answered() + 1));
    }
  }

  // The parameters of the last request other than those the builder adds.
  std::map<std::string, std::string> callerParameters() {
    // A map holds one value per name, so a parameter sent twice shows up here once, with the last
    // value.
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : lastRequest().query)
      if (k != "sesL" && k != "ses" && k != "b" && k != "bv" && k != "rsession" && k != "md") out[k] = v;
    return out;
  }

  testing::FakeSignInView signIn;
  platform::CommandRouter router;
  FriendsCommands friends{requests, script, signIn};
};

TEST_F(FriendsTest, EachMemberMapsItsArgumentsAndAnswers) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* action;
    std::map<std::string, std::string> parameters;
    bool withData;
  };
  // addFriend takes its name from argument 1 and skips argument 0. "T&1" and "S 2" would be cut or
  // changed if the query were not escaped, and the number 1234 has to arrive as text. `withData`
  // tells whether the reply's data is passed on to the page.
  const Case cases[] = {
      {"addFriend", {"ignored", "Bob"}, "add_friend", {{"playerId", "P1"}, {"s", "Bob"}}, true},
      {"removeFriend", {"F1"}, "remove_friend", {{"playerId", "P1"}, {"friendId", "F1"}}, false},
      {"addBlocked", {"T&1", "S 2"}, "add_blocked", {{"playerId", "P1"}, {"t", "T&1"}, {"s", "S 2"}}, true},
      {"removeBlocked", {"F2"}, "remove_blocked", {{"playerId", "P1"}, {"friendId", "F2"}}, false},
      {"removeFrs", {"F3"}, "remove_frs", {{"playerId", "P1"}, {"friendId", "F3"}}, false},
      {"acceptFr", {"F4"}, "accept_fr", {{"playerId", "P1"}, {"friendId", "F4"}}, true},
      {"declineFr", {"F5"}, "decline_fr", {{"playerId", "P1"}, {"friendId", "F5"}}, false},
      {"reportServer", {1234}, "report_server", {{"playerId", "P1"}, {"sId", "1234"}}, true},
  };
  // The data comes back exactly as sent, quotes and all.
  service.setScript([](const FakeWebService::Request&) -> FakeWebService::Reply {
    // The data is JSON text inside a JSON string. Parsing the reply removes one layer of escapes,
    // which leaves {"status":"it's"}, and that text must reach the page without being parsed or
    // quoted again.
    return {200, R"({"status":"OK","data":"{\"status\":\"it's\"}"})"};
  });
  std::int64_t id = 0;
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    script.clear();
    command(++id, c.command, c.args);
    const auto r = lastRequest();
    EXPECT_TRUE(r.digestOk);
    EXPECT_EQ(r.path, "/" + testing::kApi + "/" + c.action);
    EXPECT_EQ(callerParameters(), c.parameters);
    // The reply carries data for every row, so a member without data must drop it and answer with
    // no message.
    EXPECT_EQ(script.entries(),
              std::vector<Entry>{answer(
                  id, c.withData ? std::optional<std::string>(R"({"status":"it's"})") : std::nullopt)});
    seen.insert(c.command);
  }
  // Fails when a command is added to friendsActions() without a row in the table above.
  for (const FriendsAction& member : friendsActions())
    EXPECT_TRUE(seen.contains(std::string(member.command)));
}

TEST_F(FriendsTest, OutcomesReachThePage) {
  struct Case {
    const char* name;
    FakeWebService::Reply reply;
    // For a member without data (removeFriend) and one with data (acceptFr); nothing: no answer.
    std::optional<std::optional<std::string>> plain, withData;
    std::vector<std::string> scripts;
  };
  // Wrapped in the outer optional, `none` means an answer without a message, whereas std::nullopt
  // in the same column means no answer at all. The two are not interchangeable in the rows below.
  const std::optional<std::string> none;
  // A reply without a status still counts as an answer: acceptFr then gets an empty text, but no
  // message when the status is OK and the data is missing. In the refusal row the page runs the
  // reply's "ej" script and the data is ignored.
  const Case cases[] = {
      {"OK with data", {200, R"({"status":"OK","data":"d 1"})"}, none, "d 1", {}},
      {"OK without data", {200, R"({"status":"OK"})"}, none, none, {}},
      {"no status", {200, R"({"ses":"S"})"}, none, "", {}},
      {"transport failure", {200, "", true}, std::nullopt, std::nullopt, {"connectionError()"}},
      {"unparsable", {500, "<html>oops</html>"}, std::nullopt, std::nullopt, {"connectionError()"}},
      {"refusal",
       {200, R"j({"status":"NO","data":"d","ej":"told()"})j"},
       std::nullopt,
       std::nullopt,
       {"told()"}},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.setScript([&](const FakeWebService::Request&) { return c.reply; });
    for (const auto& [commandName, expected] :
         {std::pair{"removeFriend", c.plain}, std::pair{"acceptFr", c.withData}}) {
      SCOPED_TRACE(commandName);
      script.clear();
      command(++id, commandName, {"F1"});
      std::vector<Entry> want;
      for (const auto& s : c.scripts) want.push_back(js(s));
      if (expected) want.push_back(answer(id, *expected));
      EXPECT_EQ(script.entries(), want);
    }
  }
}

TEST_F(FriendsTest, NothingIsSentWithoutAPersonOrAnArgument) {
  // Without a person the page hears of it through connectionError(), while a missing argument
  // below passes in silence.
  signIn.setPerson(std::nullopt);
  command(1, "removeFriend", {"F1"});
  EXPECT_EQ(script.entries(), std::vector<Entry>{js("connectionError()")});

  signIn.setPerson("P1");
  script.clear();
  // One argument is too few for both: addFriend reads index 1, and addBlocked needs indexes 0 and
  // 1.
  command(2, "addFriend", {"only-argument-0"});
  command(3, "addBlocked", {"t"});
  EXPECT_TRUE(script.entries().empty());
  EXPECT_EQ(waiter.sent(), 0u);
}

TEST_F(FriendsTest, FriendsDataCommands) {
  // getFriends: a refresh that succeeds answers with the refreshed data; one that fails tells
  // the page and leaves the command unanswered.
  signIn.refreshed = nlohmann::json::parse(R"({"f":{"A":{"n":"a"},"B":1},"fri":[]})");
  // The answer is compared as text, which works because the JSON library writes object keys in
  // sorted order: "f" before "fri".
  command(1, "getFriends", nlohmann::json::array());
  EXPECT_EQ(script.entries(), std::vector<Entry>{answer(1, R"({"f":{"A":{"n":"a"},"B":1},"fri":[]})")});

  script.clear();
  // Only the next refresh is made to fail. The data installed by the first one stays in `signIn`,
  // and getFriendsArray reads it below.
  signIn.refreshed.reset();
  command(2, "getFriends", nlohmann::json::array());
  EXPECT_EQ(script.entries(), std::vector<Entry>{js("connectionError()")});
  EXPECT_EQ(signIn.refreshes, 2);

  // getFriendsArray: the keys of "f", in no fixed order; "[]" without data or without "f".
  script.clear();
  command(3, "getFriendsArray", nlohmann::json::array());
  ASSERT_EQ(script.answers().size(), 1u);
  // A missing message becomes JSON null, so the is_array check fails cleanly instead of the parser
  // throwing on empty text.
  const auto keys = nlohmann::json::parse(script.answers()[0].message.value_or("null"));
  ASSERT_TRUE(keys.is_array());
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"A", "B"}));

  struct Case {
    const char* name;
    std::optional<nlohmann::json> data;
  };
  const Case empty[] = {
      {"no friends data", std::nullopt},
      {"no f", nlohmann::json::parse(R"({"fri":[]})")},
      {"f not an object", nlohmann::json::parse(R"({"f":["A"]})")},
  };
  for (const Case& c : empty) {
    SCOPED_TRACE(c.name);
    signIn.data = c.data;
    script.clear();
    command(4, "getFriendsArray", nlohmann::json::array());
    EXPECT_EQ(script.entries(), std::vector<Entry>{answer(4, "[]")});
  }
  // Counts from the start of the test: these commands go through the sign-in and send no request
  // of their own.
  EXPECT_EQ(waiter.sent(), 0u);
}

}  // namespace
}  // namespace zarn::account
