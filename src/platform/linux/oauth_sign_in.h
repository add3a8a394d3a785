// The sign-in client on OAuth 2.0 and OpenID Connect: the authorization-code flow with PKCE
// (S256) and a state value, the redirect to the pages server on 127.0.0.1, silent sign-in by a
// refresh token, the person from the UserInfo endpoint and the visible people from a people-list
// endpoint. Any provider that speaks the standard wire formats serves; its endpoints, the client
// identifier, an optional client secret and the scope are settings.
//
//   authenticate()  -> opens <authorizationEndpoint>?response_type=code&client_id=..&redirect_uri=..
//                      &scope=..&state=..&code_challenge=..&code_challenge_method=S256
//   redirect        -> http://127.0.0.1:<ui port>/signin?code=..&state=..   (or ?error=..&state=..)
//   token endpoint  <- POST grant_type=authorization_code&code=..&redirect_uri=..&client_id=..
//                      &code_verifier=..   answered {"access_token", "refresh_token", "expires_in"}
//   UserInfo        <- GET with "Authorization: Bearer": {"sub", "name", "picture", "email"}
//   people list     <- GET with "Authorization: Bearer": {"items": [{"id": ..}, ..]}
//
// Only the redirect that carries the state of the authorization under way is taken, and the code
// it brings is worth nothing without the verifier, which never leaves this process except towards
// the token endpoint: no other local program can finish a sign-in. The refresh token is kept
// between launches only in the desktop's secret service; without one it lives in memory only.
// Tokens are secrets: nothing here logs, and requests carrying them are built here alone.
//
// Main queue only; every completion runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/device.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/secret_store.h"
#include "platform/settings.h"
#include "platform/sign_in.h"

namespace zarn::platform::linux_impl {

// The provider's side of the flow, read from the settings at each use.
struct OAuthSettings {
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string userInfoEndpoint;
  std::string peopleEndpoint;
  std::string clientId;
  std::string clientSecret;  // empty: a public client, protected by PKCE alone
  std::string scope;

  static OAuthSettings from(const Settings& settings);
  bool complete() const;
};

// The pure pieces of the flow, apart so that tests reach them without a network.
namespace oauth {

// RFC 4648 base64url without padding.
std::string base64url(std::string_view bytes);
// A random text of `bytes` random bytes in base64url (the state value and the PKCE verifier).
std::string randomToken(std::size_t bytes = 32);
// base64url(SHA-256(verifier)).
std::string codeChallenge(std::string_view verifier);
// key=value pairs joined by '&', each side escaped for a form or a query (RFC 3986 unreserved
// characters kept, every other byte %XX).
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

std::string authorizationUrl(const OAuthSettings& settings, std::string_view redirectUri,
                             std::string_view state, std::string_view challenge);

// The parameters of a redirect. Nothing when the URL is not the redirect URI itself (with or
// without a query), or when its query cannot be decoded.
struct Redirect {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};
std::optional<Redirect> parseRedirect(std::string_view url, std::string_view redirectUri);

struct Tokens {
  std::string accessToken;
  std::optional<std::string> refreshToken;
  std::int64_t expiresIn = 3600;  // seconds
};
std::variant<Tokens, SignInError> parseTokenAnswer(const HttpResponse& response);

struct UserInfo {
  SignInPerson person;
  std::optional<std::string> email;
};
std::variant<UserInfo, SignInError> parseUserInfo(const HttpResponse& response);
PeopleResult parsePeople(const HttpResponse& response);

// A transport failure as a sign-in error: no network gives kNotConnected.
SignInError transportError(const HttpResponse& response);

// Two texts equal, compared in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace oauth

class OAuthSignInClient final : public SignInClient {
 public:
  // `opener` is the application's URL opening (the authorization page goes through it).
  OAuthSignInClient(MainQueue& queue, HttpClient& http, SecretStore& secrets, const Settings& settings,
                    UrlOpener& opener);
  ~OAuthSignInClient() override;
  OAuthSignInClient(const OAuthSignInClient&) = delete;
  OAuthSignInClient& operator=(const OAuthSignInClient&) = delete;

  // "http://127.0.0.1:<ui port>/signin", known once the pages server listens.
  void setRedirectUri(std::string uri) { redirectUri_ = std::move(uri); }
  const std::string& redirectUri() const { return redirectUri_; }

  void setFinishedHandler(Finished finished) override { finished_ = std::move(finished); }
  void authenticate() override;
  bool trySilentAuthentication() override;
  bool handleURL(const std::string& url, std::function<void(bool finished)> done = {}) override;
  void signOut() override;
  std::optional<std::string> userEmail() const override { return email_; }
  void getPerson(std::function<void(PersonResult)> done) override;
  void listVisiblePeople(std::function<void(PeopleResult)> done) override;

  bool authorizationPending() const { return pending_.has_value(); }

 private:
  struct Pending {
    std::string state;
    std::string verifier;
    std::string redirectUri;
  };
  using TokenDone = std::function<void(std::optional<SignInError>)>;

  void requestTokens(std::vector<std::pair<std::string, std::string>> fields, bool refreshing,
                     TokenDone done);
  void refreshAccessToken(TokenDone done);
  // Runs `use` with a valid access token, renewing it first when it has expired.
  void withAccessToken(std::function<void(std::variant<std::string, SignInError>)> use);
  // A GET with the access token; a failure to get one arrives as its error.
  using BearerAnswer = std::variant<HttpResponse, SignInError>;
  // A lookup that fails on the way or with a 5xx is tried once more (`retried`: this is that try).
  void bearerGet(const std::string& url, std::function<void(BearerAnswer)> done, bool retried = false);
  void finish(const std::optional<SignInError>& error);
  SecretAttributes secretAttributes() const;

  MainQueue& queue_;
  HttpClient& http_;
  SecretStore& secrets_;
  const Settings& settings_;
  UrlOpener& opener_;
  std::string redirectUri_;
  Finished finished_;

  std::optional<Pending> pending_;
  std::optional<std::string> accessToken_;
  TimePoint accessExpiry_{};
  std::optional<std::string> refreshToken_;
  std::optional<std::string> email_;
  // Each sign-in and sign-out starts a new generation; answers of an older one are dropped.
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zarn::platform::linux_impl
