// Building signed requests and handling the answers, with a recording HTTP client.
#include "account/web_request.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/fake/fake_device.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/recording_script_sink.h"

namespace zarn::account {
namespace {

using platform::fake::FakeHttpClient;

const std::string kSalt(84, 's');

// Without an argument no session is held, so the request carries the device name, whose
// apostrophe, spaces and ampersand exercise the escaping.
RequestContext context(std::optional<std::string> session = std::nullopt) {
  RequestContext c;
  c.service = {"https", "web.test", "apipath", kSalt};
  c.bundleId = "org.zarn.pe";
  c.version = "1.0";
  c.deviceName = "Bob's Mac & Co";
  c.serverSession = std::move(session);
  return c;
}

TEST(PercentEscape, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The characters kept are those that encodeURI keeps in JavaScript, except & and #, which would
  // split the query. Bytes are escaped one by one, so é becomes %C3%A9 from its two UTF-8 bytes. A
  // % is escaped too, so text that is escaped already would be escaped twice.
  const Case cases[] = {
      {"a&b", "a%26b"},     {"#", "%23"},
      {"=", "="},           {"é", "%C3%A9"},
      {" ", "%20"},         {"%", "%25"},
      {"'", "'"},           {"-_.!~*'();/?:@=+$,", "-_.!~*'();/?:@=+$,"},
      {"AZaz09", "AZaz09"}, {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"\n", "%0A"},        {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percentEscape(c.in), c.out) << c.in;
}

TEST(BuildRequest, WithoutSessionUsesTheDeviceName) {
  // The expected text fixes the order: session or device name, b, bv, the parameters, rsession.
  // The digest covers path and query but not scheme and host, and md is appended last, outside the
  // signed text.
  const BuiltRequest r = buildServerRequest("get_nick", {{"playerId", "42"}}, context(), 7);
  EXPECT_EQ(r.signedText,
            "/apipath/get_nick?sesL=Bob's%20Mac%20%26%20Co&b=org.zarn.pe&bv=1.0&playerId=42&rsession=7");
  EXPECT_EQ(r.url, "https://web.test" + r.signedText + "&md=" + requestDigest(r.signedText, kSalt));
  EXPECT_FALSE(r.callerSession);
}

TEST(BuildRequest, CallerSessionReplacesTheHeldOneOnce) {
  // The caller's ses takes the first place, where the held "mine" would stand, and is not repeated
  // among the parameters. The caller's rsession is dropped for the number passed in, here
  // 2147483647, the largest signed 32-bit value.
  const Parameters params{{"playerId", "1"}, {"ses", "theirs&x"}, {"rsession", "caller"}};
  const BuiltRequest r = buildServerRequest("add_friend", params, context("mine"), 2147483647);
  EXPECT_EQ(r.signedText,
            "/apipath/add_friend?ses=theirs%26x&b=org.zarn.pe&bv=1.0&playerId=1&rsession=2147483647");
  EXPECT_TRUE(r.callerSession);
  EXPECT_EQ(params.at("ses"), "theirs&x") << "the caller's map is not changed";

  const BuiltRequest held = buildServerRequest("ping", {}, context("mine"), 0);
  EXPECT_TRUE(held.signedText.starts_with("/apipath/ping?ses=mine&b="));
}

TEST(BuildRequest, ValuesCannotAddParameters) {
  // Escaping & and # keeps the whole text inside s: "evil=1" stays part of the value because the
  // ampersand before it leaves as %26. The equals sign needs no escaping for that.
  const BuiltRequest r = buildServerRequest("x", {{"s", "a&evil=1#frag"}, {"t", "k=v é"}}, context("s"), 1);
  EXPECT_NE(r.signedText.find("&s=a%26evil=1%23frag&"), std::string::npos);
  EXPECT_NE(r.signedText.find("&t=k=v%20%C3%A9"), std::string::npos);
}

// The salt follows the text with nothing between them, so "ab" and "c" hash like "abc".
TEST(RequestDigest, KnownValue) {
  // SHA-256("abc") in upper-case hex.
  EXPECT_EQ(requestDigest("ab", "c"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(AnswerDecision, Table) {
  struct Case {
    const char* name;
    platform::HttpResponse response;
    bool callerSession;
    std::optional<std::string> session;
    // Nothing means that the handler is not called; the loop then skips data and error.
    std::optional<AnswerKind> handler;
    std::optional<std::string> data;
    bool error;
    std::optional<std::string> script;
  };
  const auto ok = [](const char* body) { return FakeHttpClient::ok(body); };
  // Status decides. The text OK calls the handler and passes on "ej"; a status of another value or
  // type calls no handler but still passes on "ej"; no status at all calls the handler with empty
  // data and ignores "ej". Data or ses that is not a text counts as absent, and a ses is ignored
  // when the caller brought its own.
  const Case cases[] = {
      {"transport failure", FakeHttpClient::failure(std::make_error_code(std::errc::timed_out)), false,
       std::nullopt, AnswerKind::transportFailure, "", true, std::nullopt},
      {"OK with data", ok(R"j({"status":"OK","data":"d","ses":"S1","ej":"e()"})j"), false, "S1",
       AnswerKind::ok, "d", false, "e()"},
      {"OK without data", ok(R"j({"status":"OK"})j"), false, std::nullopt, AnswerKind::ok, std::nullopt,
       false, std::nullopt},
      {"OK with data not a text", ok(R"j({"status":"OK","data":{"a":1}})j"), false, std::nullopt,
       AnswerKind::ok, std::nullopt, false, std::nullopt},
      {"refused with ej", ok(R"j({"status":"NO","ej":"alert(1)"})j"), false, std::nullopt, std::nullopt,
       std::nullopt, false, "alert(1)"},
      {"status in other case", ok(R"j({"status":"ok","data":"d"})j"), false, std::nullopt, std::nullopt,
       std::nullopt, false, std::nullopt},
      {"ses without status", ok(R"j({"ses":"S2","ej":"x()"})j"), false, "S2", AnswerKind::noStatus, "", false,
       std::nullopt},
      {"ses under caller's session", ok(R"j({"ses":"S3","status":"OK"})j"), true, std::nullopt,
       AnswerKind::ok, std::nullopt, false, std::nullopt},
      {"ses not a text", ok(R"j({"ses":5,"status":"OK"})j"), false, std::nullopt, AnswerKind::ok,
       std::nullopt, false, std::nullopt},
      {"unparsable", ok("<html>502</html>"), false, std::nullopt, AnswerKind::unparsable, "", true,
       std::nullopt},
      {"top-level array", ok(R"j(["status","OK"])j"), false, std::nullopt, AnswerKind::noStatus, "", false,
       std::nullopt},
      {"status not a text", ok(R"j({"status":1,"data":"d","ej":"y()"})j"), false, std::nullopt, std::nullopt,
       std::nullopt, false, "y()"},
      {"HTTP error status with body", FakeHttpClient::ok(R"j({"status":"OK","data":"d"})j", 500), false,
       std::nullopt, AnswerKind::ok, "d", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnswerDecision d = serverResponseDecision(c.response, c.callerSession);
    EXPECT_EQ(d.newSession, c.session);
    EXPECT_EQ(d.script, c.script);
    ASSERT_EQ(d.callHandler.has_value(), c.handler.has_value());
    if (!d.callHandler) continue;
    EXPECT_EQ(d.callHandler->kind, *c.handler);
    EXPECT_EQ(d.callHandler->data, c.data);
    EXPECT_EQ(d.callHandler->error.has_value(), c.error);
  }
}

class Requests : public ::testing::Test {
 protected:
  // Sets the host alone, so path segment and salt come from the defaults that RequestShape
  // compares with.
  Requests() { settings.set("webServiceHost", "web.test"); }

  platform::Settings settings;
  platform::fake::RecordingScriptSink script;
  FakeHttpClient http;
  platform::fake::FakeDeviceInfo device;
  WebRequests requests{settings, script, http, device};
};

TEST_F(Requests, RequestShape) {
  requests.sendServerRequest("signOut", {{"playerId", "9"}});
  ASSERT_EQ(http.pendingCount(), 1u);
  const platform::HttpRequest& r = http.pending(0);
  EXPECT_TRUE(r.url.starts_with("https://web.test/" + std::string(config::kDefaultApiPathSegment) +
                                "/signOut?sesL=test-host&b="));
  EXPECT_NE(r.url.find("&bv=" ZARN_APP_VERSION "&playerId=9&rsession="), std::string::npos);
  EXPECT_EQ(r.userAgent, "Mozilla/5.0");
  EXPECT_EQ(r.cache, platform::CachePolicy::reloadIgnoringCache);
  EXPECT_EQ(r.timeout, platform::seconds(10.0));
  const auto md = r.url.rfind("&md=");
  const std::string signedText = r.url.substr(std::string("https://web.test").size(), md - 16);
  EXPECT_EQ(r.url.substr(md + 4), requestDigest(signedText, config::kDefaultRelayDigestSalt));
}

TEST_F(Requests, SessionIsStoredBeforeTheHandlerAndScriptRunsAfter) {
  std::vector<std::string> order;
  requests.sendServerRequest("get_nick", {}, [&](const WebAnswer& a) {
    order.push_back("handler:" + a.data.value_or("-") + " session:" + requests.serverSession().value_or("-"));
    // Sent from inside the handler, so it carries NEW only if the session is stored before the
    // handler runs. It also shows that a handler may send again while its own answer is being
    // handled.
    requests.sendServerRequest("next", {});
  });
  http.complete(0, FakeHttpClient::ok(R"j({"ses":"NEW","status":"OK","data":"nick","ej":"go()"})j"));
  EXPECT_EQ(order, std::vector<std::string>{"handler:nick session:NEW"});
  EXPECT_EQ(script.scripts(), std::vector<std::string>{"go()"});
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_NE(http.pending(0).url.find("/next?ses=NEW&"), std::string::npos) << "later requests carry it";
}

TEST_F(Requests, CallerSessionLeavesTheHeldOneAlone) {
  requests.setServerSession("MINE");
  requests.sendServerRequest("accept_fr", {{"ses", "THEIRS"}, {"silent", "1"}});
  const std::string url = http.pending(0).url;
  EXPECT_NE(url.find("/accept_fr?ses=THEIRS&"), std::string::npos);
  EXPECT_EQ(url.find("ses=MINE"), std::string::npos);
  // The first parameter follows a question mark, so "&ses=" would only match a second one.
  EXPECT_EQ(url.find("&ses="), std::string::npos) << "\"ses\" appears once";
  // The answer belongs to the caller's session, so its OTHER must not replace MINE.
  http.complete(0, FakeHttpClient::ok(R"j({"ses":"OTHER","status":"OK"})j"));
  EXPECT_EQ(requests.serverSession(), "MINE");
}

TEST_F(Requests, WithoutHandlerSessionAndScriptStillApply) {
  requests.sendServerRequest("ping", {});
  http.complete(0, FakeHttpClient::ok(R"j({"ses":"S","status":"NO","ej":"warn()"})j"));
  EXPECT_EQ(requests.serverSession(), "S");
  EXPECT_EQ(script.scripts(), std::vector<std::string>{"warn()"});
}

TEST_F(Requests, RsessionIsDrawnAnewAndInRange) {
  std::set<std::string> seen;
  // The caller's "x" would fail the digit check below, so passing it also shows that a given
  // rsession is replaced.
  for (int i = 0; i < 20; ++i) requests.sendServerRequest("ping", {{"rsession", "x"}});
  for (std::size_t i = 0; i < http.pendingCount(); ++i) {
    const std::string& url = http.pending(i).url;
    // "&rsession=" is 10 characters long, and the value ends at the ampersand of the digest
    // parameter that follows.
    const auto at = url.find("&rsession=") + 10;
    const std::string value = url.substr(at, url.find('&', at) - at);
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << value;
    EXPECT_TRUE(value == "0" || value[0] != '0');
    EXPECT_LE(std::stoll(value), 2147483647LL);
    seen.insert(value);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(Requests, AnswerAfterTheRequesterIsGoneIsDropped) {
  bool called = false;
  {
    // The request stays in http after its sender is destroyed, and completing it must not reach
    // the dead object. The script sink still exists, so finding it empty shows that "ej" was
    // dropped too.
    WebRequests shortLived(settings, script, http, device);
    shortLived.sendServerRequest("ping", {}, [&](const WebAnswer&) { called = true; });
  }
  http.complete(0, FakeHttpClient::ok(R"j({"status":"OK","ej":"x()"})j"));
  EXPECT_FALSE(called);
  EXPECT_TRUE(script.entries().empty());
}

}  // namespace
}  // namespace zarn::account
