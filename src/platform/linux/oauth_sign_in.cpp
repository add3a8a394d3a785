/*
 * Signs a person in with OAuth's authorization code flow and PKCE, then fetches their profile and
 * the people they can see. authenticate() records a pending attempt and opens the browser;
 * handleURL() matches the redirect to it and trades the code for tokens in requestTokens(), which
 * a kept refresh token reaches too. Lookups go through bearerGet(), which obtains a valid access
 * token first. The oauth functions build and parse messages without touching the client's state.
 * An HTTP answer that arrives after destruction, signOut() or a newer sign-in is dropped, and its
 * callback is not called.
 */
#include "platform/linux/oauth_sign_in.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/text.h"

namespace zarn::platform::linux_impl {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kDefaultScope = "openid profile email";
// A provider that names no lifetime gets one hour; a token is renewed a little before it ends.
constexpr std::int64_t kDefaultExpiresIn = 3600;
constexpr auto kExpiryMargin = std::chrono::seconds(30);
// Given to each request separately, so a lookup that first refreshes its token and is then retried
// can take longer in all.
constexpr auto kProviderTimeout = std::chrono::seconds(30);

SignInError error(long code, std::string message) {
  return SignInError{code, std::move(message)};
}

// A member of another type counts as absent, since get() would throw on it.
std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The body of an answer as a JSON object, or the error to report: a transport failure, a refusal
// by status (with the provider's "error" text when it gave one), or an unreadable body.
std::variant<nlohmann::json, SignInError> answerObject(const HttpResponse& response) {
  if (!response.ok()) return oauth::transportError(response);
  // Parsed before the status is judged, because a refusal carries its reason in the body. A
  // refusal whose body is not an object keeps the general text.
  nlohmann::json body = parseJsonText(response.body);
  if (response.status < 200 || response.status > 299) {
    std::string reason = "the provider refused the request";
    if (body.is_object())
      if (auto text = textMember(body, "error")) reason = *text;
    // The HTTP status becomes the error's code; requestTokens() relies on that to recognize a
    // refused refresh token.
    return error(response.status, reason);
  }
  if (!body.is_object())
    return error(sign_in_codes::kBadAnswer, "the provider's answer is not a JSON object");
  return body;
}

// Reads an answer's JSON object with `read`; a failure to get one is the result's error.
template <typename Result, typename Read>
std::variant<Result, SignInError> fromObject(const HttpResponse& response, Read read) {
  auto answer = answerObject(response);
  if (auto* e = std::get_if<SignInError>(&answer)) return *e;
  return read(std::get<nlohmann::json>(answer));
}

// Tokens travel only over https, or over http to this machine (a provider under test).
bool secureEndpoint(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  return rest.starts_with("127.") || rest.starts_with("[::1]") || rest.starts_with("localhost:") ||
         rest.starts_with("localhost/") || rest == "localhost";
}

// The absolute URL plus a query: '&' when the endpoint already has one.
std::string withQuery(std::string_view endpoint, std::string_view query) {
  std::string url(endpoint);
  url += endpoint.find('?') == std::string_view::npos ? '?' : '&';
  url += query;
  return url;
}

// Percent-decoding of a query value, '+' as a space; nothing for a broken escape.
std::optional<std::string> queryDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      // Two digits must follow the sign: "%4" at the end is refused, while "%2F" gives 2 * 16 + 15
      // = 47, a slash.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = util::hexDigit(in[i + 1]), lo = util::hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

// Called again by each operation instead of being kept, so each step works with what the settings
// hold at that moment.
OAuthSettings OAuthSettings::from(const Settings& settings) {
  OAuthSettings s;
  s.authorizationEndpoint = settings.getString(kAuthorizationEndpointKey, kDefaultAuthorizationEndpoint);
  s.tokenEndpoint = settings.getString("tokenEndpoint");
  s.userInfoEndpoint = settings.getString("userInfoEndpoint");
  s.peopleEndpoint = settings.getString("peopleEndpoint");
  s.clientId = settings.getString("signInClientId");
  s.clientSecret = settings.getString("signInClientSecret");
  s.scope = settings.getString("signInScope", kDefaultScope);
  return s;
}

// The client secret and the scope are not required: requestTokens() leaves an empty secret out of
// the form.
bool OAuthSettings::complete() const {
  return secureEndpoint(authorizationEndpoint) && secureEndpoint(tokenEndpoint) &&
         secureEndpoint(userInfoEndpoint) && secureEndpoint(peopleEndpoint) && !clientId.empty();
}

namespace oauth {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    // Fewer than 6 bits are left over from the byte before, so at most 12 low bits are waiting
    // here; older bits that shift out at the top have been written already.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  // The last 2 or 4 bits are filled up with zeros on the right, and no "=" padding follows. The
  // single byte 0xFF gives index 63, "_", then its 2 remaining bits give 48, "w": "_w".
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

// The argument counts random bytes, not characters: 32 bytes become 43 characters. An empty result
// means failure, and the caller must stop there, as authenticate() does.
std::string randomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // OpenSSL's generator is seeded from the kernel; it fails only when that is impossible, and a
  // guessable state or verifier must never be used.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) return {};
  return base64url(raw);
}

std::string codeChallenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), hash.data());
  // The 32 raw hash bytes are encoded, not their hexadecimal text, as the S256 method requires;
  // the result has 43 characters.
  return base64url(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

std::string formEncode(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    // Key and value are escaped separately, before "=" and "&" join them, so that such a character
    // inside a value does not split the field.
    out += util::percentEscape(key, "-._~");
    out += '=';
    out += util::percentEscape(value, "-._~");
  }
  return out;
}

// Only the challenge passes through the browser. The verifier stays in the pending attempt until
// the token request, and a code seen on the way cannot be redeemed without it.
std::string authorizationUrl(const OAuthSettings& settings, std::string_view redirectUri,
                             std::string_view state, std::string_view challenge) {
  return withQuery(settings.authorizationEndpoint, formEncode({{"response_type", "code"},
                                                               {"client_id", settings.clientId},
                                                               {"redirect_uri", std::string(redirectUri)},
                                                               {"scope", settings.scope},
                                                               {"state", std::string(state)},
                                                               {"code_challenge", std::string(challenge)},
                                                               {"code_challenge_method", "S256"}}));
}

std::optional<Redirect> parseRedirect(std::string_view url, std::string_view redirectUri) {
  if (redirectUri.empty() || !url.starts_with(redirectUri)) return std::nullopt;
  // What follows the redirect address must be empty or a query. For example
  // "?code=a%2Fb&state=x#top" loses "#top" and yields the code "a/b" and the state "x".
  std::string_view rest = url.substr(redirectUri.size());
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!rest.empty() && rest.front() != '?') return std::nullopt;  // another path that merely begins alike
  if (!rest.empty()) rest.remove_prefix(1);
  Redirect r;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // substr takes the whole rest when nothing was found, so the last pair needs no case of its
    // own. A pair without "=" gets an empty value.
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    auto value = queryDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Tested before the key is looked at, so a broken escape refuses the redirect even in a
    // parameter that would be ignored.
    if (!value) return std::nullopt;
    // A parameter given twice makes the redirect ambiguous: refused.
    std::optional<std::string>* slot = key == "code"    ? &r.code
                                       : key == "state" ? &r.state
                                       : key == "error" ? &r.error
                                                        : nullptr;
    if (!slot) continue;
    if (slot->has_value()) return std::nullopt;
    *slot = std::move(*value);
  }
  return r;
}

std::variant<Tokens, SignInError> parseTokenAnswer(const HttpResponse& response) {
  return fromObject<Tokens>(response, [](const nlohmann::json& body) -> std::variant<Tokens, SignInError> {
    Tokens t;
    auto access = textMember(body, "access_token");
    if (!access || access->empty())
      return error(sign_in_codes::kBadAnswer, "the token answer has no access token");
    // The type may be missing; where it is given, its case does not matter, so "Bearer" and
    // "bearer" both pass.
    if (auto type = textMember(body, "token_type")) {
      std::string lower;
      for (char c : *type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != "bearer") return error(sign_in_codes::kBadAnswer, "the token is not a bearer token");
    }
    t.accessToken = std::move(*access);
    // An empty refresh token counts as none, so it cannot replace a usable one in requestTokens().
    if (auto refresh = textMember(body, "refresh_token"); refresh && !refresh->empty())
      t.refreshToken = std::move(refresh);
    t.expiresIn = kDefaultExpiresIn;
    // Zero, a negative number or a number sent as text leaves the default hour. The cap of 365
    // days (31536000 seconds) is applied while the value is still a double, so a huge one cannot
    // overflow the integer.
    if (auto it = body.find("expires_in"); it != body.end() && it->is_number() && it->get<double>() > 0)
      t.expiresIn = static_cast<std::int64_t>(std::min(it->get<double>(), 365.0 * 24 * 3600));
    return t;
  });
}

std::variant<UserInfo, SignInError> parseUserInfo(const HttpResponse& response) {
  return fromObject<UserInfo>(response,
                              [](const nlohmann::json& body) -> std::variant<UserInfo, SignInError> {
                                UserInfo info;
                                auto sub = textMember(body, "sub");
                                // The identifier is the one member a person must have. A missing
                                // name becomes an empty text, and a missing picture or email stays
                                // unset.
                                if (!sub || sub->empty())
                                  return error(sign_in_codes::kBadAnswer, "the person has no identifier");
                                info.person.identifier = std::move(*sub);
                                info.person.displayName = textMember(body, "name").value_or("");
                                if (auto picture = textMember(body, "picture"); picture && !picture->empty())
                                  info.person.imageUrl = picture;
                                info.email = textMember(body, "email");
                                return info;
                              });
}

PeopleResult parsePeople(const HttpResponse& response) {
  return fromObject<std::vector<std::string>>(response, [](const nlohmann::json& body) -> PeopleResult {
    std::vector<std::string> ids;
    auto items = body.find("items");
    if (items == body.end()) return ids;  // nobody visible
    if (!items->is_array()) return error(sign_in_codes::kBadAnswer, "the people list is not a list");
    // Entries that are not objects or have no usable "id" are skipped, so one odd entry does not
    // lose the rest of the list.
    for (const auto& item : *items)
      if (item.is_object())
        if (auto id = textMember(item, "id"); id && !id->empty()) ids.push_back(std::move(*id));
    return ids;
  });
}

SignInError transportError(const HttpResponse& response) {
  const std::error_code e = response.error;
  // These get a code of their own because bearerGet() does not retry a lookup when the machine is
  // offline.
  static const std::array kOffline = {std::errc::network_unreachable, std::errc::network_down,
                                      std::errc::host_unreachable};
  for (auto c : kOffline)
    if (e == c) return error(sign_in_codes::kNotConnected, response.errorText);
  // curl cannot resolve the provider's name: the usual sign of a machine without a network.
  if (std::string_view(e.category().name()) == "curl" && e.value() == 6)
    return error(sign_in_codes::kNotConnected, response.errorText);
  return error(sign_in_codes::kTransport, response.errorText);
}

// CRYPTO_memcmp takes the same time wherever the texts differ, so timing tells nothing about the
// expected state. The sizes must be compared first, since it reads a.size() bytes from both.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace oauth

OAuthSignInClient::OAuthSignInClient(MainQueue& queue, HttpClient& http, SecretStore& secrets,
                                     const Settings& settings, UrlOpener& opener)
    : queue_(queue), http_(http), secrets_(secrets), settings_(settings), opener_(opener) {}

OAuthSignInClient::~OAuthSignInClient() {
  *alive_ = false;
}

// Reports the end of a sign-in, interactive or silent, with no error meaning success. Lookups, and
// the refreshes they cause, report through their own callbacks instead.
void OAuthSignInClient::finish(const std::optional<SignInError>& error) {
  if (finished_) finished_(error);
}

SecretAttributes OAuthSignInClient::secretAttributes() const {
  // Filed under the provider and the client, so that a token never goes to another endpoint.
  const OAuthSettings s = OAuthSettings::from(settings_);
  // Storing, looking up and erasing must use this same set. It comes from the current settings, so
  // after a change of token endpoint or client a token kept earlier is no longer found.
  return {{"kind", "refresh-token"}, {"endpoint", s.tokenEndpoint}, {"client", s.clientId}};
}

void OAuthSignInClient::authenticate() {
  const OAuthSettings s = OAuthSettings::from(settings_);
  // Token answers still on their way for an earlier attempt are dropped from here on, and with the
  // pending state gone an earlier redirect no longer matches either.
  ++generation_;
  pending_.reset();
  if (!s.complete() || redirectUri_.empty()) {
    std::string missing;
    // Collects what the user has to set. If nothing turns up, the settings were complete and the
    // empty redirect address was the cause, which the message below then names.
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{
                                         kAuthorizationEndpointKey.data(), &s.authorizationEndpoint},
                                     {"tokenEndpoint", &s.tokenEndpoint},
                                     {"userInfoEndpoint", &s.userInfoEndpoint},
                                     {"peopleEndpoint", &s.peopleEndpoint}})
      if (!secureEndpoint(*value)) missing += std::string(missing.empty() ? "" : ", ") + key + " (https)";
    if (s.clientId.empty()) missing += std::string(missing.empty() ? "" : ", ") + "signInClientId";
    finish(error(sign_in_codes::kNotConfigured,
                 missing.empty() ? std::string("the page's sign-in address is not known yet")
                                 : "set " + missing + " in the settings"));
    return;
  }
  // The state ties the redirect to this attempt, and the verifier ties the token request to it.
  // The redirect address is copied, because the redirect is matched against the one sent and the
  // token request must repeat it.
  Pending p{oauth::randomToken(), oauth::randomToken(), redirectUri_};
  if (p.state.empty() || p.verifier.empty()) {
    finish(error(sign_in_codes::kNotConfigured, "no random source"));
    return;
  }
  const std::string url =
      oauth::authorizationUrl(s, p.redirectUri, p.state, oauth::codeChallenge(p.verifier));
  // Recorded before the browser opens, so handleURL() finds it however soon the redirect comes.
  // The URL is built earlier because the move empties `p`.
  pending_ = std::move(p);
  opener_.open(url);
}

// True means only that a refresh was started; its outcome comes through finish(). On false nothing
// was started and finish() is not called.
bool OAuthSignInClient::trySilentAuthentication() {
  const OAuthSettings s = OAuthSettings::from(settings_);
  if (!s.complete() || !secrets_.available()) return false;
  auto kept = secrets_.lookup(secretAttributes());
  if (!kept || kept->empty()) return false;
  // Raised only after the checks, so a call that returns false leaves an attempt under way
  // undisturbed.
  ++generation_;
  util::log::addSecret(*kept);  // never on the console
  refreshToken_ = std::move(kept);
  refreshAccessToken([this](std::optional<SignInError> e) { finish(e); });
  return true;
}

// The return value says whether the URL was the awaited redirect, while `done` says whether the
// sign-in succeeded. A refusal by the provider therefore returns true and calls done(false).
bool OAuthSignInClient::handleURL(const std::string& url, std::function<void(bool finished)> done) {
  auto answer = [&done](bool finished) {
    if (done) done(finished);
  };
  if (!pending_) {
    answer(false);
    return false;
  }
  auto redirect = oauth::parseRedirect(url, pending_->redirectUri);
  // Only the authorization under way may finish: another state leaves it waiting.
  if (!redirect || !redirect->state || !oauth::sameSecret(*redirect->state, pending_->state)) {
    answer(false);
    return false;
  }
  // Taken out before the outcome is known, so the attempt is used up: the same redirect delivered
  // twice finds nothing pending, and the code is sent once.
  Pending p = std::move(*pending_);
  pending_.reset();
  if (redirect->error || !redirect->code || redirect->code->empty()) {
    finish(error(sign_in_codes::kRefused, redirect->error.value_or("no authorization code")));
    answer(false);
    return true;
  }
  const OAuthSettings s = OAuthSettings::from(settings_);
  Fields fields = {{"grant_type", "authorization_code"},
                   {"code", *redirect->code},
                   {"redirect_uri", p.redirectUri},
                   {"client_id", s.clientId},
                   {"code_verifier", p.verifier}};
  // This is not a refresh, so a refused code leaves any kept refresh token alone. `done` hears the
  // result before finish() reports it.
  requestTokens(std::move(fields), false, [this, done = std::move(done)](std::optional<SignInError> e) {
    if (done) done(!e);
    finish(e);
  });
  return true;
}

void OAuthSignInClient::requestTokens(Fields fields, bool refreshing, TokenDone done) {
  const OAuthSettings s = OAuthSettings::from(settings_);
  // A client without a secret is identified by client_id alone; an empty field is not sent.
  if (!s.clientSecret.empty()) fields.emplace_back("client_secret", s.clientSecret);
  HttpRequest request;
  request.url = s.tokenEndpoint;
  request.timeout = kProviderTimeout;
  request.cache = CachePolicy::reloadIgnoringCache;
  // The fields, secrets among them, travel in the form body and not in the URL, though the call
  // below is named get.
  request.formBody = oauth::formEncode(fields);
  std::weak_ptr<bool> alive = alive_;
  http_.get(std::move(request), [this, alive, generation = generation_, refreshing,
                                 done = std::move(done)](HttpResponse response) {
    // Must come first: the members read below exist only while the client does, and the weak
    // pointer does not keep it alive.
    if (auto a = alive.lock(); !a || !*a) return;
    if (generation != generation_) return;  // signed out or started over meanwhile
    auto parsed = oauth::parseTokenAnswer(response);
    if (auto* e = std::get_if<SignInError>(&parsed)) {
      // A refused refresh token is worth nothing any more: forget it everywhere.
      if (refreshing && e->code >= 400 && e->code < 500) {
        refreshToken_.reset();
        secrets_.erase(secretAttributes());
      }
      done(*e);
      return;
    }
    auto& tokens = std::get<oauth::Tokens>(parsed);
    // Never on the console.
    util::log::addSecret(tokens.accessToken);
    if (tokens.refreshToken) util::log::addSecret(*tokens.refreshToken);
    accessToken_ = std::move(tokens.accessToken);
    // The margin is taken off here, so withAccessToken() needs only a plain comparison: 3600
    // seconds count as 3570. A lifetime of 30 seconds or less is over at once, and the next use
    // refreshes again.
    accessExpiry_ = queue_.now() + std::chrono::seconds(tokens.expiresIn) - kExpiryMargin;
    // A provider may answer a refresh without a new refresh token; the present one then stays in
    // use, both in memory and in the store.
    if (tokens.refreshToken) {
      refreshToken_ = std::move(tokens.refreshToken);
      if (secrets_.available()) secrets_.store(secretAttributes(), "Zarn PE sign-in", *refreshToken_);
    }
    done(std::nullopt);
  });
}

// Without a refresh token `done` is called before this returns; otherwise it is called when the
// provider's answer arrives.
void OAuthSignInClient::refreshAccessToken(TokenDone done) {
  if (!refreshToken_) {
    done(error(sign_in_codes::kNotSignedIn, "not signed in"));
    return;
  }
  const OAuthSettings s = OAuthSettings::from(settings_);
  requestTokens(
      {{"grant_type", "refresh_token"}, {"refresh_token", *refreshToken_}, {"client_id", s.clientId}}, true,
      std::move(done));
}

// `use` runs at once when the token held is still valid, and otherwise after a refresh, so callers
// must be ready for both.
void OAuthSignInClient::withAccessToken(std::function<void(std::variant<std::string, SignInError>)> use) {
  if (accessToken_ && queue_.now() < accessExpiry_) {
    use(*accessToken_);
    return;
  }
  refreshAccessToken([this, use = std::move(use)](std::optional<SignInError> e) {
    if (e) {
      use(*e);
    } else {
      // Set by now: requestTokens() stores the new access token before it reports success.
      use(*accessToken_);
    }
  });
}

void OAuthSignInClient::bearerGet(const std::string& url, std::function<void(BearerAnswer)> done,
                                  bool retried) {
  std::weak_ptr<bool> alive = alive_;
  // The lambdas are mutable so that `done` can be moved onward, into the request and then into a
  // second try.
  withAccessToken([this, url, alive, retried, generation = generation_,
                   done = std::move(done)](std::variant<std::string, SignInError> token) mutable {
    if (auto* e = std::get_if<SignInError>(&token)) {
      done(*e);
      return;
    }
    HttpRequest request;
    request.url = url;
    request.timeout = kProviderTimeout;
    request.cache = CachePolicy::reloadIgnoringCache;
    request.bearerToken = std::get<std::string>(token);
    http_.get(std::move(request), [this, url, alive, retried, generation,
                                   done = std::move(done)](HttpResponse response) mutable {
      if (auto a = alive.lock(); !a || !*a) return;
      if (generation != generation_) return;
      // A lookup that failed on the way or at the provider's end is tried once more.
      const bool transient =
          (!response.ok() && oauth::transportError(response).code != sign_in_codes::kNotConnected) ||
          response.status >= 500;
      // The second try goes through withAccessToken() again, so it may use a newer token. A first
      // 503 is asked again and a second one goes to `done`; a 401 goes there at once.
      if (transient && !retried) {
        bearerGet(url, std::move(done), true);
        return;
      }
      done(std::move(response));
    });
  });
}

void OAuthSignInClient::signOut() {
  // Without this, a token answer still on its way would put back the tokens cleared below.
  ++generation_;
  pending_.reset();
  accessToken_.reset();
  refreshToken_.reset();
  email_.reset();
  if (secrets_.available()) secrets_.erase(secretAttributes());
}

void OAuthSignInClient::getPerson(std::function<void(PersonResult)> done) {
  const OAuthSettings s = OAuthSettings::from(settings_);
  // Only the endpoint used here is checked, since this lookup does not need the others to be
  // complete.
  if (!secureEndpoint(s.userInfoEndpoint)) {
    done(error(sign_in_codes::kNotConfigured, "no UserInfo endpoint"));
    return;
  }
  bearerGet(s.userInfoEndpoint, [this, done = std::move(done)](BearerAnswer answer) {
    if (auto* e = std::get_if<SignInError>(&answer)) {
      done(*e);
      return;
    }
    auto parsed = oauth::parseUserInfo(std::get<HttpResponse>(answer));
    if (auto* e = std::get_if<SignInError>(&parsed)) {
      done(*e);
      return;
    }
    auto& info = std::get<oauth::UserInfo>(parsed);
    // Stored before `done` runs, so the callback already sees it. An answer without an email
    // clears the one held before.
    email_ = std::move(info.email);
    done(std::move(info.person));
  });
}

void OAuthSignInClient::listVisiblePeople(std::function<void(PeopleResult)> done) {
  const OAuthSettings s = OAuthSettings::from(settings_);
  if (!secureEndpoint(s.peopleEndpoint)) {
    done(error(sign_in_codes::kNotConfigured, "no people endpoint"));
    return;
  }
  // Needs nothing of the client, unlike getPerson(). An HTTP refusal arrives here as a response,
  // and parsePeople() turns it into an error.
  bearerGet(s.peopleEndpoint, [done = std::move(done)](BearerAnswer answer) {
    if (auto* e = std::get_if<SignInError>(&answer)) {
      done(*e);
      return;
    }
    done(oauth::parsePeople(std::get<HttpResponse>(answer)));
  });
}

}  // namespace zarn::platform::linux_impl
