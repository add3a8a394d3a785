// A plain HTTP server for the fakes: 127.0.0.1 at a free port, on a thread of its own, one
// connection at a time. Each request gets the handler's reply (or none, the connection just
// closes), and the connection closes after it. The handler runs on the server's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zarn::test {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as received
    std::string body;
    std::string authorization;
    std::string userAgent;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // a "Location" header when set
    bool hangUp = false;   // close the connection without answering
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace zarn::test
