/*
 * Answers HTTP requests for a web service client and keeps every one for the test to inspect. The
 * server thread runs parse(), which splits the target and checks its digest, and then answer(),
 * which records the request and picks the configuration, the script or the default reply. The
 * mutex guards what tests set and read meanwhile. AnswerWaiter works on the client side, running
 * the main loop until enough responses were handled.
 */
#include "fakes/fake_web_service.h"

#include <openssl/sha.h>

#include <array>

#include "fakes/query_text.h"

namespace zarn::test {
namespace {

// Upper-case hex SHA-256 of text + salt, computed here on its own so that the client's signing
// is checked against an independent implementation.
std::string digest(std::string_view text, std::string_view salt) {
  const std::string input = std::string(text) + std::string(salt);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash.data());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : hash) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace

std::optional<std::string> FakeWebService::Request::param(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

std::size_t FakeWebService::Request::count(const std::string& key) const {
  std::size_t n = 0;
  for (const auto& kv : query) n += kv.first == key ? 1 : 0;
  return n;
}

FakeWebService::Request FakeWebService::parse(const LoopbackHttpServer::Request& req) const {
  Request r;
  r.target = req.target;
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.query = parseQuery(r.rawQuery);
  r.userAgent = req.userAgent;
  // The digest covers the raw target up to the last "&md=", with escapes left as sent. Everything
  // behind it is taken as the digest, so a parameter added after md makes the check fail, as do
  // lower-case hex digits.
  const auto md = r.target.rfind("&md=");
  r.signedRequest = md != std::string::npos;
  if (r.signedRequest) r.digestOk = r.target.substr(md + 4) == digest(r.target.substr(0, md), salt_);
  return r;
}

FakeWebService::FakeWebService(std::string apiPathSegment, std::string salt)
    : api_(std::move(apiPathSegment)), salt_(std::move(salt)) {
  server_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackHttpServer::Request& req) {
    const Reply reply = answer(parse(req));
    return LoopbackHttpServer::Reply{reply.status, reply.body, {}, reply.hangUp};
  });
  port_ = server_->port();
}

FakeWebService::~FakeWebService() = default;

std::string FakeWebService::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeWebService::setConfiguration(std::optional<std::string> body, int status) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(body);
  configurationStatus_ = status;
}

void FakeWebService::setScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<FakeWebService::Request> FakeWebService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeWebService::Reply FakeWebService::answer(const Request& request) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The configuration is served before the script is consulted and whatever the digest says.
    if (request.path == "/" + api_ + "/data") {
      if (!configuration_) return {404, "not found"};
      return {configurationStatus_, *configuration_};
    }
    // Copied under the lock and called outside it, so a script may itself call requests() or
    // setScript() without deadlocking.
    script = script_;
  }
  if (script) return script(request);
  // An unsigned request ends here too, since digestOk stays false for it.
  if (!request.digestOk) return {403, R"({"status":"BADMD"})"};
  return {200, R"({"status":"OK"})"};
}

void AnswerWaiter::get(platform::HttpRequest request, std::function<void(platform::HttpResponse)> onDone) {
  // The count rises only after onDone has returned, so a waiting test sees the handler's effects.
  // The callback captures this, so the waiter must outlive its pending requests.
  inner_.get(std::move(request), [this, onDone = std::move(onDone)](platform::HttpResponse response) {
    if (onDone) onDone(std::move(response));
    if (++answered_ >= target_) queue_.stop();
  });
}

// The count is a total since construction, not a number of further answers: after waiting for 2,
// pass 3 to wait for one more.
bool AnswerWaiter::waitForAnswers(std::size_t count) {
  if (answered_ >= count) return true;
  target_ = count;
  bool timedOut = false;
  auto cap = queue_.startTimer(platform::seconds(10), [&] {
    timedOut = true;
    queue_.stop();
  });
  queue_.run();
  // The count is checked again because something else may have stopped the loop early.
  return !timedOut && answered_ >= count;
}

}  // namespace zarn::test
