// The curl client against a small plain-HTTP listener on 127.0.0.1 that this test runs.
#include "platform/linux/curl_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/linux/asio_queue.h"

namespace zarn::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

// Answers by path: /ok, /missing (404), /big (2 KiB), /redirect (to /ok), /slow (never answers).
// Records each request's head.
class TinyHttpServer {
 public:
  // The zeroed sin_port lets the kernel pick a free port, which getsockname then reads back. If
  // binding or listening fails, port_ stays 0 and no thread starts; SetUp() detects that through
  // the URL.
  TinyHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    stop_ = true;
    // The join comes first because the serving thread uses held_ and the listener without a lock.
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // Blocks until n requests have come in (or a limit passes).
  bool waitForRequests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] { return heads_.size() >= n; });
  }

  // The explicit length keeps the zero byte in the body: 6 bytes of "hello ", 3 escaped ones and 6
  // of " world" make 15. Without it the string would end after 8 bytes.
  static inline const std::string kBody = std::string("hello \xff\xfe\x00 world", 15);

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when no connection comes in.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[2048];
      // A head may arrive in several pieces, so reading goes on until the blank line that ends it,
      // or until the peer closes or an error occurs.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // The head is recorded before the reply is sent, so a test that has its answer also finds
        // the request in heads().
        heads_.push_back(head);
      }
      arrived_.notify_all();
      // The path starts behind the four characters of "GET ". For "GET /ok HTTP/1.1" the next
      // space is at 7, and 7 - 4 = 3 characters give "/ok".
      const auto path = head.substr(4, head.find(' ', 4) - 4);
      std::string reply;
      if (path == "/ok") {
        reply = answer("200 OK", kBody);
      } else if (path == "/big") {
        reply = answer("200 OK", std::string(2048, 'x'));
      } else if (path == "/redirect") {
        reply = "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (path == "/slow") {
        // Connections are served one after another on this thread, so the socket is set aside
        // rather than waited on; otherwise /slow would block the requests behind it.
        held_.push_back(fd);  // never answered; closed when the server stops
        continue;
      } else {
        reply = answer("404 Not Found", "nope");
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  static std::string answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  int listener_ = -1;
  // Stays 0 when the listener could not be set up.
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> heads_;
};

// The server answers on its own thread, while the client's handlers need the queue, which runs
// only when the test's thread runs it.
class CurlHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);  // only ever the loopback listener
    // A server that failed to bind has port 0, and its URL then contains ":0/".
    ASSERT_TRUE(server.url("/").find(":0/") == std::string::npos);
  }
  // Runs the main loop until `done` holds or a limit passes.
  void runUntil(const std::function<bool()>& done) {
    // Passing the limit is not reported here, so the caller must check what it waited for.
    const auto limit = Clock::now() + 10s;
    while (!done() && Clock::now() < limit) queue.runFor(5ms);
  }

  TinyHttpServer server;
  AsioQueue queue;
};

TEST_F(CurlHttpTest, FetchSyncStatusBodyAndLimits) {
  // The limit of 1024 bytes lies below the 2048 of /big and above the other bodies.
  CurlHttpClient http(queue, {.userAgent = "zarn-test", .maxBodyBytes = 1024});
  struct Case {
    const char* path;
    long status;
    std::string body;
    std::error_code error;
  };
  const Case cases[] = {
      {"/ok", 200, TinyHttpServer::kBody, {}},
      {"/missing", 404, "nope", {}},  // an answer, not a transport failure
      {"/redirect", 200, TinyHttpServer::kBody, {}},
      {"/big", 0, "", std::make_error_code(std::errc::file_too_large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = http.fetchSync({.url = server.url(c.path), .timeout = 5s});
    EXPECT_EQ(r.error, c.error) << r.errorText;
    // ok() speaks of the transport alone, so it holds for the 404 as well.
    EXPECT_EQ(r.ok(), !c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Port 1 is expected to have no listener, so the connection is refused and no status exists.
  const auto refused = http.fetchSync({.url = "http://127.0.0.1:1/", .timeout = 5s});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.errorText.empty());
  // A scheme other than HTTP must fail without handing over the file's contents.
  const auto notHttp = http.fetchSync({.url = "file:///etc/passwd", .timeout = 5s});
  EXPECT_FALSE(notHttp.ok());
  EXPECT_TRUE(notHttp.body.empty());
}

TEST_F(CurlHttpTest, AsyncResultsArriveOnTheMainQueueWithHeadersAndTimeouts) {
  CurlHttpClient http(queue);
  const auto mainThread = std::this_thread::get_id();
  // Handlers run on this thread from within runUntil(), so order and the responses need no lock.
  std::vector<std::string> order;
  HttpResponse slow, ok;
  // Started first but never answered, this request can only end by its time-out of 300 ms, after
  // the quick one has finished.
  http.get({.url = server.url("/slow"), .timeout = 300ms}, [&](HttpResponse r) {
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    order.push_back("slow");
    slow = std::move(r);
  });
  http.get({.url = server.url("/ok"), .cache = CachePolicy::reloadIgnoringCache, .userAgent = "Mozilla/5.0"},
           [&](HttpResponse r) {
             EXPECT_EQ(std::this_thread::get_id(), mainThread);
             order.push_back("ok");
             ok = std::move(r);
           });
  runUntil([&] { return order.size() == 2; });
  // The slow request does not hold up the other one.
  ASSERT_EQ(order, (std::vector<std::string>{"ok", "slow"}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, TinyHttpServer::kBody);
  EXPECT_EQ(slow.error, std::errc::timed_out);

  // This request leaves the options at their defaults, to compare its head with that of the one
  // before.
  http.get({.url = server.url("/ok")}, [&](HttpResponse) { order.push_back("plain"); });
  runUntil([&] { return order.size() == 3; });
  std::string okHead, plainHead;
  for (const auto& h : server.heads()) {
    if (h.find("Mozilla/5.0") != std::string::npos) okHead = h;
    // The /slow request also lacks "Mozilla", so the path is checked too, to pick out the plain
    // request.
    if (h.find("GET /ok") == 0 && h.find("Mozilla") == std::string::npos) plainHead = h;
  }
  EXPECT_NE(okHead.find("Cache-Control: no-cache\r\n"), std::string::npos) << okHead;
  // With no agent set on the client or the request, the client's own default is sent.
  EXPECT_NE(plainHead.find("User-Agent: zarn/"), std::string::npos) << plainHead;
  EXPECT_EQ(plainHead.find("Cache-Control"), std::string::npos) << plainHead;
}

TEST_F(CurlHttpTest, NoHandlerRunsAfterTheClientIsGone) {
  bool called = false;
  {
    CurlHttpClient http(queue);
    // The 30 s time-out far exceeds the test, so the request is still open when the client is
    // destroyed.
    http.get({.url = server.url("/slow"), .timeout = 30s}, [&](HttpResponse) { called = true; });
    http.get({.url = server.url("/ok")}, [&](HttpResponse) { called = true; });
    // The main loop does not run meanwhile, so the answer to /ok is at most posted, not handled.
    ASSERT_TRUE(server.waitForRequests(2));
  }  // stops the worker without waiting for the slow request
  // Gives a result that was already posted the chance to run; its handler must be skipped although
  // the queue outlives the client.
  queue.runFor(100ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zarn::platform::linux_impl
