// Signed requests against the fake web service on loopback, through the real HTTP client.
#include <gtest/gtest.h>

#include "account/web_loopback.h"

namespace zarn::account {
namespace {

using test::FakeWebService;
using testing::kApi;
using testing::kSalt;
using testing::WebLoopback;

// Parameters go out in key order after the fixed ones, so amp, e, eq and hash can be looked for
// between two ampersands. In "k=v" the equals sign stays as it is; an ampersand or a hash sign is
// escaped, or it would end the value.
TEST_F(WebLoopback, SignedQueryArrivesAsBuilt) {
  const auto answer =
      send("get_nick", {{"playerId", "42"}, {"amp", "a&b"}, {"hash", "#x"}, {"eq", "k=v"}, {"e", "é"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, AnswerKind::ok);

  const auto r = lastRequest();
  EXPECT_TRUE(r.digestOk) << "the fake recomputes the digest over the path and query";
  EXPECT_EQ(r.path, "/" + kApi + "/get_nick");
  EXPECT_TRUE(r.rawQuery.starts_with("sesL=Bob's%20Mac%20%26%20Co&b=")) << r.rawQuery;
  EXPECT_EQ(r.param("sesL"), "Bob's Mac & Co");
  EXPECT_EQ(r.param("bv"), ZARN_APP_VERSION);
  EXPECT_EQ(r.userAgent, "Mozilla/5.0");
  // Every value arrives as one parameter.
  EXPECT_NE(r.rawQuery.find("&amp=a%26b&"), std::string::npos);
  EXPECT_NE(r.rawQuery.find("&hash=%23x&"), std::string::npos);
  EXPECT_NE(r.rawQuery.find("&eq=k=v&"), std::string::npos);
  EXPECT_NE(r.rawQuery.find("&e=%C3%A9&"), std::string::npos);
  EXPECT_EQ(r.param("amp"), "a&b");
  EXPECT_EQ(r.param("hash"), "#x");
  EXPECT_EQ(r.param("e"), "é");
  // A request carries either the session or the device name, not both.
  EXPECT_EQ(r.count("ses") + r.count("sesL"), 1u);
  EXPECT_EQ(r.count("rsession"), 1u);
}

TEST_F(WebLoopback, BadDigestIsRefusedByTheFake) {
  // Changes the salt on the sending side alone: WebRequests reads settings for each request, while
  // the service keeps the kSalt it was built with.
  settings.set("relayDigestSalt", "not-the-shared-salt");
  service.setScript([](const FakeWebService::Request& r) -> FakeWebService::Reply {
    if (!r.digestOk) return {403, R"j({"status":"BADMD","ej":"bad()"})j"};
    return {200, R"({"status":"OK"})"};
  });
  // send() waits for the answer to be handled, not for a handler call, so it returns nothing here
  // without hanging: status BADMD only runs the script in "ej".
  EXPECT_EQ(send("ping"), std::nullopt) << "a refusal calls no handler";
  EXPECT_FALSE(lastRequest().digestOk);
  EXPECT_EQ(script.scripts(), std::vector<std::string>{"bad()"});
}

TEST_F(WebLoopback, SessionFromAnswersAndCallerSessions) {
  // The same reply serves all three requests. Its session holds a space, which is stored as
  // received and escaped only when sent: "S-1 2" leaves as S-1%202.
  service.setScript([](const FakeWebService::Request&) -> FakeWebService::Reply {
    return {200, R"({"ses":"S-1 2","status":"OK","data":"d"})"};
  });
  send("get_nick");
  EXPECT_EQ(requests.serverSession(), "S-1 2");

  send("add_friend", {{"ses", "THEIRS"}, {"silent", "1"}});
  const auto r = lastRequest();
  EXPECT_TRUE(r.digestOk);
  EXPECT_TRUE(r.rawQuery.starts_with("ses=THEIRS&b=")) << r.rawQuery;
  EXPECT_EQ(r.count("ses"), 1u);
  EXPECT_EQ(requests.serverSession(), "S-1 2") << "a caller's session leaves the held one";

  send("ping");
  EXPECT_TRUE(lastRequest().rawQuery.starts_with("ses=S-1%202&b="));
}

TEST_F(WebLoopback, AnswerTable) {
  struct Case {
    const char* name;
    FakeWebService::Reply reply;
    std::optional<AnswerKind> kind;  // nothing: the handler is not called
    std::optional<std::string> data;
    bool error;
    std::vector<std::string> scripts;
    std::optional<std::string> session;
  };
  // The HTTP status plays no part: the 500 is unparsable because of its body. A missing status
  // still calls the handler, with empty data, while a status that is there but not "OK" calls none
  // and leaves only the script.
  const Case cases[] = {
      {"transport failure", {200, "", true}, AnswerKind::transportFailure, "", true, {}, std::nullopt},
      {"OK without data", {200, R"({"status":"OK"})"}, AnswerKind::ok, std::nullopt, false, {}, std::nullopt},
      {"other status with ej",
       {200, R"j({"status":"FAIL","data":"d","ej":"tell()"})j"},
       std::nullopt,
       std::nullopt,
       false,
       {"tell()"},
       std::nullopt},
      {"ses without status", {200, R"({"ses":"NEW"})"}, AnswerKind::noStatus, "", false, {}, "NEW"},
      {"unparsable body", {500, "<html>oops</html>"}, AnswerKind::unparsable, "", true, {}, std::nullopt},
      {"top-level array", {200, R"(["OK"])"}, AnswerKind::noStatus, "", false, {}, std::nullopt},
      {"status not a text",
       {200, R"j({"status":true,"ej":"x()"})j"},
       std::nullopt,
       std::nullopt,
       false,
       {"x()"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.clear();
    // Cleared for each case, or the "NEW" stored by one would show up in those after it.
    requests.setServerSession(std::nullopt);
    service.setScript([&](const FakeWebService::Request&) { return c.reply; });
    const auto answer = send("get_friends", {{"playerId", "1"}});
    // Has to come before c.kind is read: once both agree, an answer with a value means that kind
    // has one too.
    ASSERT_EQ(answer.has_value(), c.kind.has_value());
    if (answer) {
      EXPECT_EQ(answer->kind, *c.kind);
      EXPECT_EQ(answer->data, c.data);
      EXPECT_EQ(answer->error.has_value(), c.error);
    }
    EXPECT_EQ(script.scripts(), c.scripts);
    EXPECT_EQ(requests.serverSession(), c.session);
  }
}

}  // namespace
}  // namespace zarn::account
