// The HTTP(S) client on libcurl.
//
// Asynchronous requests run on one worker thread that drives all transfers at once through a curl
// multi handle; each result is posted to the main queue. Destroying the client stops the worker,
// abandons transfers still running and guarantees that no handler runs afterwards.
//
// Every transfer keeps curl's certificate and host-name checks, speaks only http and https,
// follows at most a few redirects (never from https down to http), and stops reading a body that
// grows past the cap. URLs can carry secrets in their queries, so nothing here logs them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http_client.h"

namespace zarn::platform::linux_impl {

struct CurlHttpOptions {
  std::string userAgent = "zarn/" ZARN_APP_VERSION;  // when a request names none
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(MainQueue& queue, CurlHttpOptions options = {});
  ~CurlHttpClient() override;

  void get(HttpRequest request, std::function<void(HttpResponse)> onDone) override;
  HttpResponse fetchSync(const HttpRequest& request) override;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace zarn::platform::linux_impl
