/*
 * Builds signed GET URLs for the web service, sends them and acts on the answers.
 * sendServerRequest gathers the settings, the device name and the held session, and
 * buildServerRequest makes the URL from them. The answer comes back through serverResponseHandler,
 * which carries out what serverResponseDecision chose. They share serverSession_: a request copies
 * it when sent, and a later answer may replace it.
 */
#include "account/web_request.h"

#include <openssl/sha.h>

#include <array>

#include "platform/json_text.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/text.h"

namespace zarn::account {
namespace {

constexpr std::string_view kDefaultBundleId = "org.zarn.pe";
constexpr std::uint32_t kMaxRsession = 2147483647;

// Null means the key is absent. A key holding JSON null still gives a pointer, so a null "status"
// counts as a refusal, not as a missing status.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Accepts the null of member(). The type is checked first because get<std::string>() throws on any
// other type.
std::optional<std::string> text(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::string percentEscape(std::string_view value) {
  // Everything but the unreserved marks, so that no value can end its parameter or add one.
  return util::percentEscape(value, "-_.!~*'();/?:@=+$,");
}

// The salt follows the text with no separator; the URL carries the digest but not the salt.
std::string requestDigest(std::string_view signedText, std::string_view salt) {
  std::string input;
  input.reserve(signedText.size() + salt.size());
  input.append(signedText).append(salt);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash.data());
  return util::stringWithHexFromData(hash);
}

BuiltRequest buildServerRequest(std::string_view action, const Parameters& parameters,
                                const RequestContext& context, std::uint32_t rsession) {
  // The map keeps its keys sorted, so the parameters go out in key order. A caller's own
  // "rsession" is overwritten.
  Parameters copy = parameters;
  copy["rsession"] = std::to_string(rsession);

  BuiltRequest built;
  std::optional<std::string> session = context.serverSession;
  // Taken out of the copy, or the loop below would write "ses" a second time.
  if (auto it = copy.find("ses"); it != copy.end()) {
    session = it->second;
    built.callerSession = true;
    copy.erase(it);
  }

  // The digest covers the escaped text, so p must be complete before it is signed. Keys are
  // written unescaped and must be plain query names. The value "a&b" for the key "nick" becomes
  // "&nick=a%26b", placed after "b" and "bv" and before "rsession".
  std::string p = "/" + context.service.apiPathSegment + "/" + std::string(action);
  p += session ? "?ses=" + percentEscape(*session) : "?sesL=" + percentEscape(context.deviceName);
  p += "&b=" + percentEscape(context.bundleId);
  p += "&bv=" + percentEscape(context.version);
  for (const auto& [key, value] : copy) p += "&" + key + "=" + percentEscape(value);

  built.url = context.service.origin() + p + "&md=" + requestDigest(p, context.service.relayDigestSalt);
  built.signedText = std::move(p);
  return built;
}

AnswerDecision serverResponseDecision(const platform::HttpResponse& response, bool callerSession) {
  AnswerDecision d;
  if (!response.ok()) {
    d.callHandler = WebAnswer{AnswerKind::transportFailure, "",
                              response.errorText.empty() ? response.error.message() : response.errorText,
                              response.error.value()};
    return d;
  }
  // The HTTP status code is not examined: the body decides.
  const auto body = platform::parseJsonText(response.body);
  if (body.is_discarded()) {
    d.callHandler = WebAnswer{AnswerKind::unparsable, "", "the answer is not JSON", kUnparsableAnswerCode};
    return d;
  }
  // Any other top-level value is handled like an answer without "status".
  if (!body.is_object()) {
    d.callHandler = WebAnswer{AnswerKind::noStatus, "", std::nullopt};
    return d;
  }
  // Read before the status, so a refusal can renew the session too.
  if (!callerSession) d.newSession = text(member(body, "ses"));
  const nlohmann::json* status = member(body, "status");
  if (status == nullptr) {
    // Returns before "ej" is read: an answer without a status runs no script.
    d.callHandler = WebAnswer{AnswerKind::noStatus, "", std::nullopt};
    return d;
  }
  if (text(status) == "OK")
    d.callHandler = WebAnswer{AnswerKind::ok, text(member(body, "data")), std::nullopt};
  d.script = text(member(body, "ej"));
  return d;
}

WebRequests::WebRequests(platform::Settings& settings, platform::ScriptSink& script,
                         platform::HttpClient& http, const platform::DeviceInfo& device)
    : settings_(settings),
      script_(script),
      http_(http),
      device_(device),
      random_(std::random_device{}()),
      alive_(std::make_shared<WebRequests*>(this)) {}

// Answers still pending then find the pointer gone or null and are dropped without calling their
// handlers.
WebRequests::~WebRequests() {
  *alive_ = nullptr;
}

void WebRequests::sendServerRequest(std::string_view action, const Parameters& parameters,
                                    CompletionHandler handler) {
  RequestContext context;
  context.service = config::webServiceFromSettings(settings_);
  context.bundleId = settings_.getString("bundleIdentifier", kDefaultBundleId);
  context.version = ZARN_APP_VERSION;
  context.deviceName = device_.deviceName();
  // Copied at this moment: two requests sent back to back carry the same session, even if the
  // first answer brings a new one.
  context.serverSession = serverSession_;
  const auto rsession = std::uniform_int_distribution<std::uint32_t>(0, kMaxRsession)(random_);
  BuiltRequest built = buildServerRequest(action, parameters, context, rsession);

  platform::HttpRequest request;
  request.url = std::move(built.url);
  request.timeout = platform::seconds(10.0);
  request.cache = platform::CachePolicy::reloadIgnoringCache;
  request.userAgent = "Mozilla/5.0";
  std::weak_ptr<WebRequests*> alive = alive_;
  http_.get(std::move(request), [alive, callerSession = built.callerSession,
                                 handler = std::move(handler)](platform::HttpResponse response) {
    auto self = alive.lock();
    if (!self || *self == nullptr) return;
    (*self)->serverResponseHandler(response, callerSession, handler);
  });
}

void WebRequests::serverResponseHandler(const platform::HttpResponse& response, bool callerSession,
                                        const CompletionHandler& handler) {
  AnswerDecision d = serverResponseDecision(response, callerSession);
  // The session first, so that whatever the handler sends next carries it.
  if (d.newSession) {
    // Must come before the move below, which takes the text out of d.newSession.
    util::log::addSecret(*d.newSession);  // never shown on the console
    serverSession_ = std::move(d.newSession);
  }
  if (d.callHandler && handler) handler(*d.callHandler);
  if (d.script) script_.evaluateScript(std::move(*d.script));
}

}  // namespace zarn::account
