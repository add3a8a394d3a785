// A fake web service for loopback tests: plain HTTP on 127.0.0.1 at a free port, served from a
// thread of its own. It serves the protocol configuration at /<api>/data, recomputes the digest
// of every signed request (path and query up to "&md=", followed by the salt) and answers each
// request from the script the test gives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"
#include "platform/http_client.h"
#include "platform/linux/asio_queue.h"

namespace zarn::test {

class FakeWebService {
 public:
  struct Request {
    std::string target;                                      // path and query as received
    std::string path;                                        // before "?"
    std::string rawQuery;                                    // after "?", still escaped
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order ("md" included)
    std::string userAgent;
    bool signedRequest = false;  // carried "&md="
    bool digestOk = false;       // the digest matched the one recomputed here

    // The decoded value of the first parameter named key.
    std::optional<std::string> param(const std::string& key) const;
    std::size_t count(const std::string& key) const;
  };

  struct Reply {
    int status = 200;
    std::string body;
    bool hangUp = false;  // close the connection without answering
  };

  using Script = std::function<Reply(const Request&)>;

  FakeWebService(std::string apiPathSegment, std::string salt);
  ~FakeWebService();
  FakeWebService(const FakeWebService&) = delete;
  FakeWebService& operator=(const FakeWebService&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the value for the webServiceHost setting.
  std::string host() const;

  // The configuration text served at /<api>/data (404 while unset).
  void setConfiguration(std::optional<std::string> body, int status = 200);
  // Answers every other request; without a script a signed request with a good digest gets
  // {"status":"OK"} and one with a bad digest a 403 {"status":"BADMD"}.
  void setScript(Script script);

  std::vector<Request> requests() const;

 private:
  Request parse(const LoopbackHttpServer::Request& request) const;
  Reply answer(const Request& request);

  std::string api_;
  std::string salt_;
  mutable std::mutex mutex_;
  std::optional<std::string> configuration_;
  int configurationStatus_ = 200;
  Script script_;
  std::vector<Request> requests_;
  std::uint16_t port_ = 0;
  std::unique_ptr<LoopbackHttpServer> server_;  // last: it stops before the rest goes
};

// Passes requests to a real HTTP client and lets a test run the real main loop until the answers
// it waits for have been handled (their handlers have returned), so nothing sleeps.
class AnswerWaiter final : public platform::HttpClient {
 public:
  AnswerWaiter(platform::linux_impl::AsioQueue& queue, platform::HttpClient& inner)
      : queue_(queue), inner_(inner) {}

  void get(platform::HttpRequest request, std::function<void(platform::HttpResponse)> onDone) override;
  platform::HttpResponse fetchSync(const platform::HttpRequest& request) override {
    return inner_.fetchSync(request);
  }

  // Runs the loop until `count` answers in all have been handled; false when 10 s pass first.
  bool waitForAnswers(std::size_t count);
  std::size_t answered() const { return answered_; }

 private:
  platform::linux_impl::AsioQueue& queue_;
  platform::HttpClient& inner_;
  std::size_t answered_ = 0;
  std::size_t target_ = 0;
};

}  // namespace zarn::test
