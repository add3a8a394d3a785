// HTTP(S) client. Asynchronous requests run on a worker thread and their result is posted to
// the main queue; certificate checks are always on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/main_queue.h"

namespace zarn::platform {

enum class CachePolicy { useProtocol, reloadIgnoringCache };

struct HttpRequest {
  std::string url;
  Duration timeout = seconds(60);
  CachePolicy cache = CachePolicy::useProtocol;
  std::string userAgent;  // empty: the client's own
  // Set: the request is a POST of this application/x-www-form-urlencoded body.
  std::optional<std::string> formBody;
  // The bearer token of an "Authorization" header; empty: none. It is a secret, like the body.
  std::string bearerToken;
};

struct HttpResponse {
  long status = 0;        // HTTP status, 0 when no answer came
  std::string body;       // raw bytes of the body
  std::error_code error;  // transport failure (set when no answer came)
  std::string errorText;  // the transport's description of the failure
  bool ok() const { return !error; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // onDone runs on the main queue. (A request with a form body is sent as a POST.)
  virtual void get(HttpRequest request, std::function<void(HttpResponse)> onDone) = 0;
  // Blocks the calling thread; for use on background work only.
  virtual HttpResponse fetchSync(const HttpRequest& request) = 0;
};

}  // namespace zarn::platform
