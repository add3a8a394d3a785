/*
 * Plays the provider's side of an OAuth sign-in from state the test sets, and records what
 * arrived. The server thread enters through answer(), which holds the mutex for the whole request
 * and passes /token on to token(). A code stored by /authorize is redeemed there, and the access
 * tokens issued there are the ones /userinfo and /people accept. The setters and seen() take the
 * same mutex, so a change made by a test applies from the next request handled. authorize() goes
 * over the real socket and takes no lock, because the server thread needs the mutex to reply.
 */
#include "fakes/fake_oauth_provider.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "fakes/query_text.h"

namespace zarn::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A repeated name overwrites the earlier one, so the last value wins: "a=1&a=2" becomes {"a":"2"}.
nlohmann::json asObject(const std::vector<std::pair<std::string, std::string>>& pairs) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : pairs) o[k] = v;
  return o;
}

// Absent and non-string members both read as empty, so a missing parameter simply fails the
// comparison with the value it must have.
std::string field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// base64url(SHA-256(verifier)) computed here on its own, so the client's PKCE is checked
// against an independent implementation.
std::string s256(const std::string& verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), hash.data());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Each group of three bytes gives four characters, and a short last group gives one more than
  // its byte count, without padding. The 32 hash bytes make ten full groups and one of two bytes
  // at i = 30, where 2 * 4 / 3 + 1 = 3, so the result has 10 * 4 + 3 = 43 characters.
  for (std::size_t i = 0; i < hash.size(); i += 3) {
    const std::uint32_t n = (hash[i] << 16) | (i + 1 < hash.size() ? hash[i + 1] << 8 : 0) |
                            (i + 2 < hash.size() ? hash[i + 2] : 0);
    const std::size_t chars = std::min<std::size_t>(4, (hash.size() - i) * 4 / 3 + 1);
    for (std::size_t c = 0; c < chars && c < 4; ++c) out += kAlphabet[(n >> (18 - 6 * c)) & 0x3F];
  }
  return out;
}

std::string refusal(const char* error) {
  return nlohmann::json{{"error", error}}.dump();
}

}  // namespace

FakeOAuthProvider::FakeOAuthProvider() {
  userInfo_ = {{"sub", "1001"}, {"name", "Test Person"}, {"email", "person@example.test"}};
  // The server may call answer() as soon as it is constructed, so the default person has to be in
  // place before this. The port is known only afterwards, and answer() does not read it.
  server_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackHttpServer::Request& r) {
    return answer(r.method, r.target, r.body, r.authorization);
  });
  port_ = server_->port();
}

FakeOAuthProvider::~FakeOAuthProvider() = default;

std::string FakeOAuthProvider::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<std::string> FakeOAuthProvider::authorize(const std::string& authorizationUrl) const {
  const std::string origin = url("");
  // A URL for any other origin is turned down before connecting, so a client that built its URL
  // from the wrong endpoint shows up as an empty result.
  if (!authorizationUrl.starts_with(origin)) return std::nullopt;
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  boost::system::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, authorizationUrl.substr(origin.size()), 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Reading only after a successful write keeps the write error in ec for the check below.
  if (!ec) http::read(stream, buffer, res, ec);
  // A denial is also a 302, so it comes back as a URL with error=access_denied; only a refused or
  // failed request gives nothing.
  if (ec || res.result_int() != 302) return std::nullopt;
  return std::string(res[http::field::location]);
}

void FakeOAuthProvider::configure(platform::Settings& settings) const {
  settings.set("authorizationEndpoint", url("/authorize"));
  settings.set("tokenEndpoint", url("/token"));
  settings.set("userInfoEndpoint", url("/userinfo"));
  settings.set("peopleEndpoint", url("/people"));
  settings.set("signInClientId", kClientId);
}

void FakeOAuthProvider::setUserInfo(nlohmann::json userInfo) {
  std::lock_guard lock(mutex_);
  userInfo_ = std::move(userInfo);
}

void FakeOAuthProvider::setPeople(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  people_ = std::move(ids);
}

void FakeOAuthProvider::setDenyAuthorization(bool deny) {
  std::lock_guard lock(mutex_);
  deny_ = deny;
}

void FakeOAuthProvider::setTokenRefusal(int status) {
  std::lock_guard lock(mutex_);
  tokenRefusal_ = status;
}

void FakeOAuthProvider::failLookups(int count) {
  std::lock_guard lock(mutex_);
  failingLookups_ = count;
}

void FakeOAuthProvider::addRefreshToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  refreshTokens_.push_back(token);
}

FakeOAuthProvider::Seen FakeOAuthProvider::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// The caller must hold mutex_; locking it here would deadlock, as answer() already has it. Codes,
// refresh tokens and access tokens share one counter, so no number is issued twice: a first
// sign-in yields code-1, refresh-2 and access-3.
std::string FakeOAuthProvider::issueAccessToken() {
  accessTokens_.push_back("access-" + std::to_string(++serial_));
  return accessTokens_.back();
}

FakeOAuthProvider::Reply FakeOAuthProvider::answer(const std::string& method, const std::string& target,
                                                   const std::string& body,
                                                   const std::string& authorization) {
  std::lock_guard lock(mutex_);
  const auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  const std::string path = target.substr(0, q);
  const auto query = asObject(parseQuery(q == std::string::npos ? "" : target.substr(q + 1), true));

  if (method == "GET" && path == "/authorize") {
    // Recorded before any check, so seen() also shows the queries that are denied or refused.
    seen_.authorizeQueries.push_back(query);
    const std::string redirect = field(query, "redirect_uri");
    const std::string state = field(query, "state");
    // Denial comes before validation, so while it is set even a request with a wrong client_id is
    // redirected with the error.
    if (deny_) return {302, "", redirect + "?error=access_denied&state=" + state};
    if (field(query, "client_id") != kClientId || field(query, "response_type") != "code" ||
        field(query, "code_challenge_method") != "S256")
      return {400, refusal("invalid_request")};
    const std::string code = "code-" + std::to_string(++serial_);
    // The challenge and redirect address are stored with the code, since token() has to compare
    // both with what the client sends later.
    codes_.emplace_back(code, field(query, "code_challenge"), redirect);
    return {302, "", redirect + "?code=" + code + "&state=" + state};
  }
  if (method == "POST" && path == "/token") return token(asObject(parseQuery(body, true)));

  if (method == "GET" && (path == "/userinfo" || path == "/people")) {
    const std::string prefix = "Bearer ";
    // Tokens are never removed from the list, so one stays accepted as long as this object lives,
    // whatever expires_in told the client.
    const bool known =
        authorization.starts_with(prefix) &&
        std::count(accessTokens_.begin(), accessTokens_.end(), authorization.substr(prefix.size()));
    if (!known) {
      ++seen_.badBearerRequests;
      return {401, refusal("invalid_token")};
    }
    ++seen_.bearerRequests;
    // Only requests with a known token use up a failure, and they still count as bearerRequests.
    // After failLookups(2) the next two such lookups get a 503 and the third is answered.
    if (failingLookups_ > 0) {
      --failingLookups_;
      return {503, refusal("temporarily_unavailable")};
    }
    if (path == "/userinfo") return {200, userInfo_.dump()};
    nlohmann::json items = nlohmann::json::array();
    for (const auto& id : people_) items.push_back({{"id", id}, {"displayName", "someone"}});
    return {200, nlohmann::json{{"items", items}}.dump()};
  }
  return {404, refusal("not_found")};
}

// Runs inside answer() with mutex_ held, so it must not call the public setters or seen(), which
// lock it again.
FakeOAuthProvider::Reply FakeOAuthProvider::token(const nlohmann::json& form) {
  seen_.tokenForms.push_back(form);
  auto refuse = [this](int status, const char* error) {
    ++seen_.refusedTokenRequests;
    return Reply{status, refusal(error)};
  };
  // Checked before the code is looked up, so a forced refusal leaves the code unspent and the
  // client can retry with it.
  if (tokenRefusal_) return refuse(tokenRefusal_, "temporarily_unavailable");
  if (field(form, "client_id") != kClientId) return refuse(401, "invalid_client");
  const std::string grant = field(form, "grant_type");
  if (grant == "authorization_code") {
    auto it = std::find_if(codes_.begin(), codes_.end(),
                           [&](const auto& c) { return std::get<0>(c) == field(form, "code"); });
    if (it == codes_.end()) return refuse(400, "invalid_grant");
    // Copies the entry, because the erase below invalidates the iterator.
    const auto [code, challenge, redirect] = *it;
    codes_.erase(it);  // a code is good for one exchange only
    // The code is already gone here, so a wrong verifier or redirect address uses it up and a
    // second try fails as well.
    if (redirect != field(form, "redirect_uri") || s256(field(form, "code_verifier")) != challenge)
      return refuse(400, "invalid_grant");
    const std::string refresh = "refresh-" + std::to_string(++serial_);
    refreshTokens_.push_back(refresh);
    return {200, nlohmann::json{{"access_token", issueAccessToken()},
                                {"token_type", "Bearer"},
                                {"refresh_token", refresh},
                                {"expires_in", 3600}}
                     .dump()};
  }
  if (grant == "refresh_token") {
    // The token presented stays in the list and the reply carries no new one, so a client has to
    // keep its old refresh token and can use it again.
    if (!std::count(refreshTokens_.begin(), refreshTokens_.end(), field(form, "refresh_token")))
      return refuse(400, "invalid_grant");
    return {
        200,
        nlohmann::json{{"access_token", issueAccessToken()}, {"token_type", "Bearer"}, {"expires_in", 3600}}
            .dump()};
  }
  return refuse(400, "unsupported_grant_type");
}

}  // namespace zarn::test
