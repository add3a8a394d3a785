// A fake identity provider for loopback tests: plain HTTP on 127.0.0.1 at a free port, served from
// a thread of its own, speaking the standard wire formats of OAuth 2.0 with PKCE and OpenID Connect.
//
//   GET  /authorize  consents at once: 302 to redirect_uri?code=..&state=.. (or ?error=access_denied)
//   POST /token      authorization_code (code once, redirect_uri, client_id and the S256 verifier
//                    checked) or refresh_token; {"access_token", "refresh_token", "expires_in"}
//   GET  /userinfo   with "Authorization: Bearer": the person
//   GET  /people     with "Authorization: Bearer": {"items": [{"id": ..}, ..]}
// A refusal is a 400 or 401 with {"error": ...}.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"
#include "platform/settings.h"

namespace zarn::test {

class FakeOAuthProvider {
 public:
  static constexpr const char* kClientId = "zarn-test-client";

  FakeOAuthProvider();
  ~FakeOAuthProvider();
  FakeOAuthProvider(const FakeOAuthProvider&) = delete;
  FakeOAuthProvider& operator=(const FakeOAuthProvider&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // The endpoint settings and the client identifier for a client of this provider.
  void configure(platform::Settings& settings) const;

  // Plays the browser at the authorization page: GETs `authorizationUrl` from the calling thread
  // and returns where the provider redirects (nothing when it does not).
  std::optional<std::string> authorize(const std::string& authorizationUrl) const;

  // What it answers.
  void setUserInfo(nlohmann::json userInfo);
  void setPeople(std::vector<std::string> ids);
  void setDenyAuthorization(bool deny);
  // Refuses every token request with this status (0: answers normally).
  void setTokenRefusal(int status);
  // The next `count` person or people lookups fail with a 503.
  void failLookups(int count);
  // A refresh token the provider knows, as if issued before.
  void addRefreshToken(const std::string& token);

  // What it saw.
  struct Seen {
    std::vector<nlohmann::json> authorizeQueries;  // decoded query of each /authorize
    std::vector<nlohmann::json> tokenForms;        // decoded form of each /token
    int refusedTokenRequests = 0;
    int bearerRequests = 0;
    int badBearerRequests = 0;
  };
  Seen seen() const;

 private:
  using Reply = LoopbackHttpServer::Reply;
  Reply answer(const std::string& method, const std::string& target, const std::string& body,
               const std::string& authorization);
  Reply token(const nlohmann::json& form);
  std::string issueAccessToken();

  mutable std::mutex mutex_;
  nlohmann::json userInfo_;
  std::vector<std::string> people_;
  bool deny_ = false;
  int tokenRefusal_ = 0;
  int failingLookups_ = 0;
  // code -> (challenge, redirect_uri)
  std::vector<std::tuple<std::string, std::string, std::string>> codes_;
  std::vector<std::string> accessTokens_;
  std::vector<std::string> refreshTokens_;
  int serial_ = 0;
  Seen seen_;
  std::uint16_t port_ = 0;
  std::unique_ptr<LoopbackHttpServer> server_;  // last: it stops before the rest goes
};

}  // namespace zarn::test
