// Signed requests to the web service and the one handler of their answers.
//
// A request is a GET of
//   <scheme>://<host>/<apiPathSegment>/<action>?ses=<session>|sesL=<device name>&b=<bundle id>
//     &bv=<version>&<key>=<value>...&md=<digest>
// where every value is percent-escaped by itself, and the digest is the upper-case hex SHA-256
// of the path-and-query text P (from its leading "/" to the last parameter) followed by the
// salt. Nothing here logs: the URL carries the session and the digest.
//
// Answers: a JSON object with optional "ses", "status", "data" and "ej". The held session
// (serverSession) is stored first, then the caller's handler runs, then "ej" runs in the page.
// Everything runs on the main queue: the HTTP client delivers its result there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "config/web_service.h"
#include "platform/bridge.h"
#include "platform/device.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"

namespace zarn::account {

// Parameter values are texts; callers write numbers as their decimal digits.
using Parameters = std::map<std::string, std::string>;

// Each value byte outside the unreserved set (ASCII letters and digits and -_.!~*'();/?:@=+$,)
// becomes "%XX" with upper-case hex digits; the ampersand is escaped too.
std::string percentEscape(std::string_view value);

// What the request builder needs besides the action and its parameters.
struct RequestContext {
  config::WebService service;
  std::string bundleId;
  std::string version;
  std::string deviceName;
  std::optional<std::string> serverSession;
};

struct BuiltRequest {
  std::string signedText;  // P: path and query, without "&md="
  std::string url;         // origin + P + "&md=" + digest
  // True when the caller's own "ses" was used; such an answer leaves serverSession alone.
  bool callerSession = false;
};

// Pure: copies the parameters, sets "rsession", takes a caller's "ses" out as the session of
// this request, escapes and signs.
BuiltRequest buildServerRequest(std::string_view action, const Parameters& parameters,
                                const RequestContext& context, std::uint32_t rsession);

// "md": 64 upper-case hex digits of SHA-256(signedText + salt).
std::string requestDigest(std::string_view signedText, std::string_view salt);

// How an answer ended, so that a caller can tell "no status" from "status OK".
enum class AnswerKind {
  transportFailure,  // no answer: data "", error set
  unparsable,        // the body is not JSON: data "", error set
  noStatus,          // no "status" (or not an object): data "", no error
  ok,                // "status" "OK": data is "data" when it is a text, else nothing
};

// The number the pages see for an answer that cannot be parsed (a transport failure carries the
// HTTP client's own error number).
inline constexpr long kUnparsableAnswerCode = -1;

struct WebAnswer {
  AnswerKind kind = AnswerKind::noStatus;
  std::optional<std::string> data;
  std::optional<std::string> error;
  long errorCode = 0;  // with an error: its number, for the short codes the pages show
};

using CompletionHandler = std::function<void(const WebAnswer&)>;

// What the answer handler decided, apart from side effects: a pure core that tests drive.
struct AnswerDecision {
  std::optional<std::string> newSession;  // store as serverSession
  std::optional<WebAnswer> callHandler;   // call the caller's handler with this
  std::optional<std::string> script;      // run in the page afterwards
};

// A refusal (any "status" other than the text "OK", a status of another type included) calls
// no handler; "ej" runs for "OK" and refusals alike.
AnswerDecision serverResponseDecision(const platform::HttpResponse& response, bool callerSession);

class WebRequests {
 public:
  WebRequests(platform::Settings& settings, platform::ScriptSink& script, platform::HttpClient& http,
              const platform::DeviceInfo& device);
  ~WebRequests();
  WebRequests(const WebRequests&) = delete;
  WebRequests& operator=(const WebRequests&) = delete;

  // Main queue. Returns at once; the handler (optional) runs later on the main queue, at most once.
  void sendServerRequest(std::string_view action, const Parameters& parameters,
                         CompletionHandler handler = {});

  const std::optional<std::string>& serverSession() const { return serverSession_; }
  // Sign-in and sign-out clear it.
  void setServerSession(std::optional<std::string> session) { serverSession_ = std::move(session); }

 private:
  void serverResponseHandler(const platform::HttpResponse& response, bool callerSession,
                             const CompletionHandler& handler);

  platform::Settings& settings_;
  platform::ScriptSink& script_;
  platform::HttpClient& http_;
  const platform::DeviceInfo& device_;
  std::optional<std::string> serverSession_;
  std::mt19937 random_;
  std::shared_ptr<WebRequests*> alive_;
};

}  // namespace zarn::account
