// The OAuth sign-in client: its pure pieces by table, and the client itself against the fake
// provider on loopback through the real HTTP client.
#include <gtest/gtest.h>

#include "fakes/fake_oauth_provider.h"
#include "fakes/fake_web_service.h"
#include "fakes/query_text.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/manual_queue.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/curl_http.h"
#include "platform/linux/oauth_sign_in.h"

namespace zarn::platform::linux_impl {
namespace {

namespace codes = sign_in_codes;
using test::FakeOAuthProvider;

// An HTTP answer that did arrive: `error` stays unset, so the parsers have to judge it by status
// and body.
HttpResponse answer(long status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A request that got no HTTP answer. The parsers must look at `error` first, since status and body
// hold nothing of use.
HttpResponse failure(std::errc e) {
  HttpResponse r;
  r.error = std::make_error_code(e);
  r.errorText = "failed";
  return r;
}

TEST(OAuthPieces, Base64urlAndTheS256Challenge) {
  // No padding is written: "f" gives "Zg", not "Zg==". The last pair covers the two characters
  // that differ from plain base64: the bits of fb ff split into 62, 63 and 60, which are '-', '_'
  // and '8'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(oauth::base64url(in), out) << in;
  // The worked example of the PKCE standard.
  EXPECT_EQ(oauth::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string a = oauth::randomToken(), b = oauth::randomToken();
  // 43 characters are what 32 bytes come to in unpadded base64url (256 bits, six to a character),
  // and also the shortest code verifier that PKCE allows.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(OAuthPieces, AuthorizationUrlCarriesTheStandardQuery) {
  OAuthSettings s;
  // The endpoint already has a query, so the parameters must be joined to it with '&'; a second
  // '?' would become part of the tenant's value.
  s.authorizationEndpoint = "https://id.test/auth?tenant=x";
  s.clientId = "client id&1";
  s.scope = "openid profile email";
  const std::string url = oauth::authorizationUrl(s, "http://127.0.0.1:5000/signin", "st", "ch");
  EXPECT_EQ(url,
            "https://id.test/auth?tenant=x&response_type=code&client_id=client%20id%261"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fsignin&scope=openid%20profile%20email&state=st"
            "&code_challenge=ch&code_challenge_method=S256");
}

TEST(OAuthPieces, RedirectsAreReadOnlyAtTheRedirectUri) {
  const std::string uri = "http://127.0.0.1:5000/signin";
  struct Case {
    const char* url;
    bool taken;
    const char* code;
    const char* state;
    const char* error;
  };
  // The taken rows show the decoding: %2B becomes '+', '+' becomes a space, and a fragment is cut
  // off. A redirect with neither code nor error is still taken, and the caller has to deal with
  // the missing fields. Turned away are a longer path, another letter case, another port, a state
  // given twice and a broken escape. Those rows leave out the last three fields, which are then
  // null.
  const Case cases[] = {
      {"http://127.0.0.1:5000/signin?code=a%2Bb&state=s+1", true, "a+b", "s 1", nullptr},
      {"http://127.0.0.1:5000/signin?error=access_denied&state=s", true, nullptr, "s", "access_denied"},
      {"http://127.0.0.1:5000/signin?state=s&x=1#frag", true, nullptr, "s", nullptr},
      {"http://127.0.0.1:5000/signin", true, nullptr, nullptr, nullptr},
      {"http://127.0.0.1:5000/signinx?code=a&state=s", false},
      {"http://127.0.0.1:5000/SIGNIN?code=a&state=s", false},
      {"http://127.0.0.1:5001/signin?code=a&state=s", false},
      {"http://127.0.0.1:5000/signin?code=a&state=s&state=t", false},
      {"http://127.0.0.1:5000/signin?code=%zz&state=s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = oauth::parseRedirect(c.url, uri);
    ASSERT_EQ(r.has_value(), c.taken);
    if (!r) continue;
    // A null `want` asks for an absent field, which is not the same as an empty one. It is tested
    // first because comparing a string with a null pointer is undefined.
    auto same = [](const std::optional<std::string>& got, const char* want) {
      return want ? got == want : !got.has_value();
    };
    EXPECT_TRUE(same(r->code, c.code));
    EXPECT_TRUE(same(r->state, c.state));
    EXPECT_TRUE(same(r->error, c.error));
  }
}

TEST(OAuthPieces, ProviderAnswers) {
  // Tokens.
  auto tokens = oauth::parseTokenAnswer(
      answer(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60,"token_type":"bearer"})"));
  ASSERT_TRUE(std::holds_alternative<oauth::Tokens>(tokens));
  EXPECT_EQ(std::get<oauth::Tokens>(tokens).accessToken, "at");
  EXPECT_EQ(std::get<oauth::Tokens>(tokens).refreshToken, "rt");
  EXPECT_EQ(std::get<oauth::Tokens>(tokens).expiresIn, 60);
  struct Failure {
    const char* name;
    HttpResponse response;
    long code;
  };
  // An answer with status 200 that can't be used gives kBadAnswer, and a refusal keeps its HTTP
  // status as the code. Among the errors without an answer, an unreachable network has a code of
  // its own, apart from a refused connection.
  const Failure failures[] = {
      {"no access token", answer(200, R"({"refresh_token":"rt"})"), codes::kBadAnswer},
      {"not a bearer token", answer(200, R"({"access_token":"at","token_type":"mac"})"), codes::kBadAnswer},
      {"not JSON", answer(200, "<html>"), codes::kBadAnswer},
      {"refused", answer(400, R"({"error":"invalid_grant"})"), 400},
      {"no network", failure(std::errc::network_unreachable), codes::kNotConnected},
      {"refused connection", failure(std::errc::connection_refused), codes::kTransport},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto r = oauth::parseTokenAnswer(f.response);
    ASSERT_TRUE(std::holds_alternative<SignInError>(r));
    EXPECT_EQ(std::get<SignInError>(r).code, f.code);
  }
  // The provider's "error" text becomes the message, so the reason is kept beside the bare status.
  EXPECT_EQ(
      std::get<SignInError>(oauth::parseTokenAnswer(answer(400, R"({"error":"invalid_grant"})"))).message,
      "invalid_grant");

  // The person.
  auto info = oauth::parseUserInfo(answer(200, R"({"sub":"7","name":"A \"B\"","email":"a@b.test"})"));
  ASSERT_TRUE(std::holds_alternative<oauth::UserInfo>(info));
  // A missing picture is no error and leaves the field empty; a missing "sub", checked below, is
  // one, because without it the person has no identifier.
  EXPECT_EQ(std::get<oauth::UserInfo>(info).person, (SignInPerson{"7", "A \"B\"", std::nullopt}));
  EXPECT_EQ(std::get<oauth::UserInfo>(info).email, "a@b.test");
  EXPECT_TRUE(std::holds_alternative<SignInError>(oauth::parseUserInfo(answer(200, R"({"name":"x"})"))));

  // The people.
  auto people = oauth::parsePeople(answer(200, R"({"items":[{"id":"1"},{"id":2},"x",{"id":"3"}]})"));
  // Entries without a textual id are skipped one by one: the number 2 and the bare "x" drop out,
  // and 1 and 3 remain.
  EXPECT_EQ(std::get<std::vector<std::string>>(people), (std::vector<std::string>{"1", "3"}));
  // Missing "items" means an empty list, but "items" of the wrong type is an error.
  EXPECT_TRUE(std::get<std::vector<std::string>>(oauth::parsePeople(answer(200, "{}"))).empty());
  EXPECT_TRUE(std::holds_alternative<SignInError>(oauth::parsePeople(answer(200, R"({"items":{}})"))));
  EXPECT_EQ(std::get<SignInError>(oauth::parsePeople(answer(401, "{}"))).code, 401);
}

// Joins the real client, queue and HTTP code to a fake provider, with memory standing in for the
// secret store and the browser. The client is given references to the members above it, so it is
// declared after them and destroyed before them.
class OAuthLoopback : public ::testing::Test {
 protected:
  OAuthLoopback() {
    provider.configure(settings);
    client.setRedirectUri(kRedirect);
    // Each finished sign-in adds one entry, empty for success. Tests check the size as well as the
    // content, so that a result reported twice fails too.
    client.setFinishedHandler([this](const std::optional<SignInError>& e) { finished.push_back(e); });
  }

  // The authorization under way, through the fake provider's consent: the redirect URL.
  std::string consent() {
    // Exactly one URL may have been opened, so a test that authorizes again must clear
    // `opener.opened` first. EXPECT with an early return is used because ASSERT can't be used in a
    // function that returns a value.
    EXPECT_EQ(opener.opened.size(), 1u);
    if (opener.opened.empty()) return {};
    auto location = provider.authorize(opener.opened.back());
    EXPECT_TRUE(location);
    return location.value_or("");
  }
  // Signs in interactively; true when the client reported success.
  bool signIn() {
    client.authenticate();
    std::optional<bool> page;
    EXPECT_TRUE(client.handleURL(consent(), [&](bool ok) { page = ok; }));
    // handleURL only starts the token exchange. The results checked below are there once its
    // answer has been handled on the loop.
    EXPECT_TRUE(waiter.waitForAnswers(waiter.answered() + 1));
    // An unset `page` compares unequal to true, so a callback that did not run counts as failure.
    // The size check makes this helper good for one sign-in unless `finished` is cleared.
    return page == true && finished.size() == 1 && !finished[0];
  }
  PersonResult person() {
    std::optional<PersonResult> got;
    client.getPerson([&](PersonResult r) { got = std::move(r); });
    // One lookup can take more than one request, as when a failed one is tried again, so the loop
    // goes on until the result is there. A result given at once skips it, and a wait that fails
    // ends it with the "no answer" error.
    while (!got && waiter.waitForAnswers(waiter.answered() + 1)) {
    }
    return got.value_or(SignInError{0, "no answer"});
  }
  // Must equal the attributes under which the client keeps its refresh token. If they drift apart,
  // lookups here find nothing, and tokens stored by a test go unseen by the client.
  SecretAttributes attributes() const {
    return {{"kind", "refresh-token"},
            {"endpoint", provider.url("/token")},
            {"client", FakeOAuthProvider::kClientId}};
  }

  // The tests pass the redirect to handleURL themselves, so nothing needs to listen at this
  // address.
  static constexpr const char* kRedirect = "http://127.0.0.1:9/signin";
  FakeOAuthProvider provider;
  Settings settings;
  AsioQueue queue;
  CurlHttpClient curl{queue};
  // Wraps the real HTTP client and is what the sign-in client gets in its place, so that the tests
  // can count requests and wait for their answers.
  test::AnswerWaiter waiter{queue, curl};
  fake::MemorySecretStore secrets;
  fake::FakeUrlOpener opener;
  OAuthSignInClient client{queue, waiter, secrets, settings, opener};
  std::vector<std::optional<SignInError>> finished;
};

TEST_F(OAuthLoopback, InteractiveSignInWithPkceThenPersonAndPeople) {
  provider.setUserInfo(
      {{"sub", "1001"}, {"name", "Ann"}, {"picture", "https://img.test/a.png"}, {"email", "a@x.test"}});
  provider.setPeople({"2002", "3003"});
  ASSERT_TRUE(signIn());

  const auto seen = provider.seen();
  ASSERT_EQ(seen.authorizeQueries.size(), 1u);
  const auto& q = seen.authorizeQueries[0];
  EXPECT_TRUE(opener.opened[0].starts_with(provider.url("/authorize?")));
  EXPECT_EQ(q["redirect_uri"], kRedirect);
  EXPECT_EQ(q["scope"], "openid profile email");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  ASSERT_EQ(seen.tokenForms.size(), 1u);
  EXPECT_EQ(seen.tokenForms[0]["grant_type"], "authorization_code");
  EXPECT_FALSE(seen.tokenForms[0].contains("client_secret")) << "a public client";
  EXPECT_EQ(seen.refusedTokenRequests, 0) << "the provider checked the verifier against the challenge";
  // rfind with position 0 tests for a prefix. With no secret kept, the empty text gives npos and
  // the check fails as it should.
  EXPECT_EQ(secrets.lookup(attributes()).value_or("").rfind("refresh-", 0), 0u) << "kept for silent sign-in";

  EXPECT_EQ(std::get<SignInPerson>(person()), (SignInPerson{"1001", "Ann", "https://img.test/a.png"}));
  // Asked after person(), because the address comes with the same user-info answer as the person.
  EXPECT_EQ(client.userEmail(), "a@x.test");
  std::optional<PeopleResult> people;
  client.listVisiblePeople([&](PeopleResult r) { people = std::move(r); });
  ASSERT_TRUE(waiter.waitForAnswers(waiter.answered() + 1));
  EXPECT_EQ(std::get<std::vector<std::string>>(*people), (std::vector<std::string>{"2002", "3003"}));

  // A lookup the provider fails once is tried again; twice in a row, the failure stands.
  provider.failLookups(1);
  EXPECT_TRUE(std::holds_alternative<SignInPerson>(person()));
  // Two failures use up the first try and its repeat, so the provider's status comes through and
  // no failure is left over for later lookups.
  provider.failLookups(2);
  EXPECT_EQ(std::get<SignInError>(person()).code, 503);

  // Signing out forgets every token, the kept one included.
  client.signOut();
  EXPECT_FALSE(secrets.lookup(attributes()));
  // Having no token, the client must report kNotSignedIn here rather than some status from the
  // provider.
  EXPECT_EQ(std::get<SignInError>(person()).code, codes::kNotSignedIn);
  EXPECT_FALSE(client.userEmail());
}

TEST_F(OAuthLoopback, ARedirectWithAnotherStateIsRefusedAndTheRealOneStillFinishes) {
  client.authenticate();
  const std::string good = consent();
  const auto statePos = good.find("state=");
  ASSERT_NE(statePos, std::string::npos);
  // Cuts from "state=" to the end, so the forged URL differs from the real one in its state. The
  // next line cuts one character more to drop the separator: "?code=c&state=s" becomes "?code=c".
  const std::string forged = good.substr(0, statePos) + "state=forged";
  const std::string noState = good.substr(0, statePos - 1);
  // The last URL has an empty state, which must not pass as a match any more than a wrong one.
  for (const std::string& url : {forged, noState, std::string(kRedirect) + "?code=x&state="}) {
    std::optional<bool> page;
    // The refusal is told twice, by the return value and by the page callback, and both are
    // checked.
    EXPECT_FALSE(client.handleURL(url, [&](bool ok) { page = ok; })) << url;
    EXPECT_EQ(page, false);
  }
  EXPECT_TRUE(provider.seen().tokenForms.empty()) << "a refused redirect exchanges nothing";
  EXPECT_TRUE(finished.empty());
  // The refused redirects must leave the pending authorization alone; otherwise anyone able to
  // send a URL could end a sign-in under way.
  EXPECT_TRUE(client.authorizationPending());

  EXPECT_TRUE(client.handleURL(good));
  // The count runs from the start of the test, so 1 is the token exchange of the real redirect.
  ASSERT_TRUE(waiter.waitForAnswers(1));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0]);
  // The state is good for one redirect only.
  EXPECT_FALSE(client.handleURL(good));
}

TEST_F(OAuthLoopback, RefusalsEndTheSignInWithTheirCodes) {
  provider.setDenyAuthorization(true);
  client.authenticate();
  // True although the user said no: the redirect carries the right state and so belongs to this
  // sign-in. The refusal arrives through `finished`, with no wait, as there is no code to
  // exchange.
  EXPECT_TRUE(client.handleURL(consent()));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]->code, codes::kRefused);

  provider.setDenyAuthorization(false);
  // This time consent succeeds and the token request fails, so the HTTP status is the code instead
  // of kRefused.
  provider.setTokenRefusal(503);
  opener.opened.clear();
  finished.clear();
  client.authenticate();
  EXPECT_TRUE(client.handleURL(consent()));
  ASSERT_TRUE(waiter.waitForAnswers(waiter.answered() + 1));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]->code, 503);

  // Without the provider's settings nothing is opened.
  settings.set("tokenEndpoint", "http://id.example.net/token");  // tokens never travel in clear
  opener.opened.clear();
  finished.clear();
  client.authenticate();
  EXPECT_TRUE(opener.opened.empty());
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]->code, codes::kNotConfigured);
}

TEST_F(OAuthLoopback, SilentSignInUsesOnlyAKeptRefreshToken) {
  // Nothing kept: nothing starts.
  EXPECT_FALSE(client.trySilentAuthentication());

  // A kept token the provider knows.
  provider.addRefreshToken("kept-token");
  secrets.store(attributes(), "", "kept-token");
  EXPECT_TRUE(client.trySilentAuthentication());
  ASSERT_TRUE(waiter.waitForAnswers(1));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0]);
  EXPECT_EQ(provider.seen().tokenForms.back()["refresh_token"], "kept-token");
  EXPECT_TRUE(std::holds_alternative<SignInPerson>(person()));

  // A token the provider no longer knows is forgotten.
  secrets.store(attributes(), "", "revoked-token");
  finished.clear();
  // True says only that an attempt was started. That the token is refused comes later, through
  // `finished`.
  EXPECT_TRUE(client.trySilentAuthentication());
  ASSERT_TRUE(waiter.waitForAnswers(waiter.answered() + 1));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]->code, 400);
  // Dropping the refused token keeps the next silent sign-in from trying it again.
  EXPECT_FALSE(secrets.lookup(attributes()));
}

TEST_F(OAuthLoopback, WithoutASecretServiceNothingIsKept) {
  secrets.present = false;
  // Being unable to keep the refresh token must not turn a good sign-in into a failure.
  ASSERT_TRUE(signIn());
  EXPECT_TRUE(secrets.secrets.empty());
  EXPECT_FALSE(client.trySilentAuthentication());
  // The session itself still works: the token lives in memory.
  EXPECT_TRUE(std::holds_alternative<SignInPerson>(person()));
}

// An access token past its lifetime is renewed with the refresh token before the next lookup.
TEST_F(OAuthLoopback, AnExpiredAccessTokenIsRenewedFirst) {
  fake::ManualQueue clock;  // the client's clock; the HTTP answers still come on the real loop
  // A second client on the fixture's store, opener and HTTP client. The fixture's own client stays
  // idle, so consent() still finds exactly one opened URL.
  OAuthSignInClient timed{clock, waiter, secrets, settings, opener};
  timed.setRedirectUri(kRedirect);
  timed.setFinishedHandler([this](const std::optional<SignInError>& e) { finished.push_back(e); });
  timed.authenticate();
  ASSERT_TRUE(timed.handleURL(consent()));
  ASSERT_TRUE(waiter.waitForAnswers(1));
  ASSERT_EQ(finished.size(), 1u);

  // Does for `timed` what person() does for the fixture's client. The loop matters here, since
  // renewal and lookup are two requests.
  auto lookUp = [&] {
    std::optional<PersonResult> got;
    timed.getPerson([&](PersonResult r) { got = std::move(r); });
    while (!got && waiter.waitForAnswers(waiter.answered() + 1)) {
    }
    return got && std::holds_alternative<SignInPerson>(*got);
  };
  EXPECT_TRUE(lookUp());
  // Only the code exchange so far: a token still within its lifetime is used without renewal.
  EXPECT_EQ(provider.seen().tokenForms.size(), 1u);

  // Moves the client's clock past the token's lifetime without any real waiting.
  clock.advanceSeconds(3600);
  EXPECT_TRUE(lookUp());
  const auto seen = provider.seen();
  ASSERT_EQ(seen.tokenForms.size(), 2u);
  EXPECT_EQ(seen.tokenForms[1]["grant_type"], "refresh_token");
  // Shows the order: had the lookup gone out with the old token and been repeated after a refusal,
  // the provider would have counted a bad bearer.
  EXPECT_EQ(seen.badBearerRequests, 0);
}

}  // namespace
}  // namespace zarn::platform::linux_impl
