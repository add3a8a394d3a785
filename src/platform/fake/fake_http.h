// An HTTP client for tests: it records every request and a test completes the asynchronous ones
// with the response it chooses. Completion runs the caller's handler at once, on the test's thread
// (which plays the main queue).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace zarn::platform::fake {

class FakeHttpClient final : public HttpClient {
 public:
  void get(HttpRequest request, std::function<void(HttpResponse)> onDone) override;
  HttpResponse fetchSync(const HttpRequest& request) override;

  // Every request in the order made, asynchronous and synchronous alike.
  const std::vector<HttpRequest>& requests() const { return requests_; }
  // Asynchronous requests not completed yet, oldest first.
  std::size_t pendingCount() const { return pending_.size(); }
  const HttpRequest& pending(std::size_t i) const { return pending_.at(i).request; }
  // Completes pending request i; false when there is none.
  bool complete(std::size_t i, HttpResponse response);
  // Completes the oldest pending request whose URL contains `urlPart`; false when none does.
  bool completeFirst(std::string_view urlPart, HttpResponse response);

  // The answer fetchSync gives (default: a transport failure, so a test states what it expects).
  std::function<HttpResponse(const HttpRequest&)> onFetchSync;

  static HttpResponse ok(std::string body, long status = 200);
  static HttpResponse failure(std::error_code error, std::string text = "fake transport failure");

 private:
  struct Pending {
    HttpRequest request;
    std::function<void(HttpResponse)> onDone;
  };
  std::vector<HttpRequest> requests_;
  std::vector<Pending> pending_;
};

}  // namespace zarn::platform::fake
