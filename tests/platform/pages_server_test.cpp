// The pages server on real loopback sockets: the server runs its io_context on a thread of its own;
// the test is the browser, a Beast client whose every operation has a deadline.
#include "platform/linux/pages_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/json_text.h"

namespace zarn::platform::linux_impl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto kDeadline = std::chrono::seconds(10);
const std::string kToken = "0123456789ABCDEF0123456789ABCDEF";

// What the server hands to its owner, written on the server's thread and read by the test.
class Recorder {
 public:
  void addCommand(const BridgeCommand& c) {
    std::lock_guard lock(mutex_);
    commands_.push_back(c);
    changed_.notify_all();
  }
  void addActivity(bool active) {
    std::lock_guard lock(mutex_);
    activity_.push_back(active);
    changed_.notify_all();
  }
  // Waits until at least n commands have arrived; returns all of them.
  std::vector<BridgeCommand> commands(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline, [&] { return commands_.size() >= n; });
    return commands_;
  }
  std::vector<bool> activity(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline, [&] { return activity_.size() >= n; });
    return activity_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BridgeCommand> commands_;
  std::vector<bool> activity_;
};

struct HttpResult {
  unsigned status = 0;  // 0: no answer, the connection ended
  std::string contentType;
  std::string body;
};

struct Page {
  explicit Page(asio::io_context& io) : ws(io) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

class PagesServerTest : public ::testing::Test {
 protected:
  PagesServerTest() {
    root_ = fs::temp_directory_path() / ("pages_server_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    www_ = root_ / "www";
    fs::create_directories(www_ / "sub");
    fs::create_directories(root_ / "outside");
    write(www_ / "index.html", "<p>start page</p>");
    write(www_ / "app.js", "var x = 1;");
    write(www_ / "style.css", "p {}");
    write(www_ / "sub" / "index.html", "<p>sub page</p>");
    write(www_ / "data", std::string("RIFF\0\0", 6));
    write(root_ / "outside" / "secret.txt", "secret");
    fs::create_symlink("../outside/secret.txt", www_ / "escape.txt");
    fs::create_symlink("../outside", www_ / "linkdir");
    fs::create_symlink("index.html", www_ / "inside.html");

    server_ = std::make_unique<PagesServer>(
        queue_, PagesServer::Options{www_, 0, kToken},
        PagesServer::Handlers{[this](const BridgeCommand& c) {
                                recorder_.addCommand(c);
                                // An answer larger than any page's outgoing queue may hold.
                                if (c.action == "flood")
                                  server_->answerCommand(c.callbackId, std::string(17 << 20, 'x'));
                              },
                              [this](bool active) { recorder_.addActivity(active); },
                              [this](const std::string& url, std::function<void(bool)> answer) {
                                {
                                  std::lock_guard lock(signInMutex_);
                                  signInUrls_.push_back(url);
                                }
                                // "later": the answer comes after the handler has returned.
                                if (url.find("later") != std::string::npos)
                                  queue_.post([answer] { answer(true); });
                                else
                                  answer(url.find("state=good") != std::string::npos);
                              }});
    EXPECT_TRUE(server_->start());
    thread_ = std::thread([this] { queue_.run(); });
  }

  ~PagesServerTest() override {
    queue_.stop();
    thread_.join();
    server_.reset();
    fs::remove_all(root_);
  }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  // Runs fn on the server's thread, where evaluateScript and answerCommand belong, and waits for it.
  void onServer(std::function<void()> fn) {
    std::promise<void> done;
    queue_.post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts an asynchronous client operation and runs the client's loop until it completes. Every
  // operation runs on a tcp_stream with a deadline, so a server that stays silent fails the test.
  template <class Start>
  beast::error_code await(Start start) {
    beast::error_code result = asio::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    client_.restart();
    client_.run();
    return result;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), server_->port()}; }

  // Sends raw request bytes and reads one response (status 0 when the server closes instead, which
  // it may do before a long request has been written whole).
  HttpResult rawRequest(const std::string& bytes) {
    beast::tcp_stream stream(client_);
    stream.expires_after(kDeadline);
    EXPECT_FALSE(await([&](auto h) { stream.async_connect(endpoint(), h); }));
    if (await([&](auto h) { asio::async_write(stream, asio::buffer(bytes), h); })) return {};
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (await([&](auto h) { http::async_read(stream, buf, res, h); })) return {};
    return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
  }

  HttpResult get(const std::string& target) {
    return rawRequest("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  // Opens a bridge connection; on refusal returns null and the HTTP status in *refusedWith.
  std::unique_ptr<Page> openPage(const std::string& target, std::optional<std::string> originHeader,
                                 unsigned* refusedWith = nullptr, int receiveBuffer = 0) {
    auto page = std::make_unique<Page>(client_);
    auto& lowest = beast::get_lowest_layer(page->ws);
    lowest.expires_after(kDeadline);
    if (receiveBuffer > 0) {
      // A fixed small buffer also turns off the kernel's growing of it.
      lowest.socket().open(tcp::v4());
      lowest.socket().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    EXPECT_FALSE(await([&](auto h) { lowest.async_connect(endpoint(), h); }));
    page->ws.set_option(websocket::stream_base::decorator([originHeader](websocket::request_type& req) {
      if (originHeader) req.set(http::field::origin, *originHeader);
    }));
    websocket::response_type res;
    auto ec = await([&](auto h) { page->ws.async_handshake(res, "127.0.0.1", target, h); });
    if (refusedWith) *refusedWith = res.result_int();
    if (ec) return nullptr;
    return page;
  }

  std::unique_ptr<Page> openPage(int receiveBuffer = 0) {
    return openPage("/bridge?token=" + kToken, origin(), nullptr, receiveBuffer);
  }

  void send(Page& page, const std::string& text, bool binary = false) {
    page.ws.binary(binary);
    beast::get_lowest_layer(page.ws).expires_after(kDeadline);
    EXPECT_FALSE(await([&](auto h) { page.ws.async_write(asio::buffer(text), h); }));
  }

  // The next frame from the server, parsed; a closed connection gives a discarded value.
  json receive(Page& page) {
    beast::get_lowest_layer(page.ws).expires_after(kDeadline);
    page.buffer.clear();
    if (await([&](auto h) { page.ws.async_read(page.buffer, h); })) return json::value_t::discarded;
    return json::parse(beast::buffers_to_string(page.buffer.data()), nullptr, false);
  }

  // A command round trip: once it has reached the server, everything the page sent before has too.
  void sync(Page& page, std::size_t commandsSoFar) {
    send(page, R"({"id": 999, "action": "sync", "args": []})");
    ASSERT_EQ(recorder_.commands(commandsSoFar + 1).size(), commandsSoFar + 1);
  }

  std::vector<std::string> signInUrls() {
    std::lock_guard lock(signInMutex_);
    return signInUrls_;
  }

  fs::path root_, www_;
  std::mutex signInMutex_;
  std::vector<std::string> signInUrls_;
  AsioQueue queue_;
  Recorder recorder_;
  std::unique_ptr<PagesServer> server_;
  std::thread thread_;
  asio::io_context client_;
};

TEST(PagesServerToken, RandomPerServerAndInTheStartUrl) {
  AsioQueue queue;
  PagesServer a(queue, {"/nonexistent", 0, ""}, {});
  PagesServer b(queue, {"/nonexistent", 0, ""}, {});
  ASSERT_TRUE(a.start());
  EXPECT_TRUE(std::regex_match(a.token(), std::regex("[0-9A-F]{32}")));
  EXPECT_NE(a.token(), b.token());
  EXPECT_NE(a.port(), 0);
  EXPECT_EQ(a.startUrl(), "http://127.0.0.1:" + std::to_string(a.port()) + "/?token=" + a.token());

  PagesServer busy(queue, {"/nonexistent", a.port(), ""}, {});
  EXPECT_FALSE(busy.start());
}

TEST_F(PagesServerTest, ServesStaticFilesWithTheirTypes) {
  struct Case {
    const char* target;
    unsigned status;
    const char* contentType;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>start page</p>"},
      {"/?token="
       "0123456789ABCDEF0123456789ABCDEF",
       200, "text/html; charset=utf-8", "<p>start page</p>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "var x = 1;"},
      {"/style.css", 200, "text/css; charset=utf-8", "p {}"},
      {"/data", 200, "application/octet-stream", std::string("RIFF\0\0", 6)},
      {"/sub/", 200, "text/html; charset=utf-8", "<p>sub page</p>"},
      {"/%73ub/index.html", 200, "text/html; charset=utf-8", "<p>sub page</p>"},
      {"/inside.html", 200, "text/html; charset=utf-8", "<p>start page</p>"},  // a symlink that stays in
      {"/missing.html", 404, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.contentType) {
      EXPECT_EQ(r.contentType, c.contentType);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(PagesServerTest, PathsLeavingThePagesFolderAreRefused) {
  const char* cases[] = {
      "/../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",
      "/sub/%2E%2E%2F%2E%2E%2Foutside/secret.txt",
      "/sub/../../outside/secret.txt",
      "/escape.txt",          // symlink to a file outside
      "/linkdir/secret.txt",  // through a symlinked folder outside
      "/index.html%00.png",
      "/%zz",
      "relative.html",
  };
  for (const char* target : cases) {
    SCOPED_TRACE(target);
    HttpResult r = get(target);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  // Empty segments collapse: this names www/etc/passwd, which does not exist.
  EXPECT_EQ(get("//etc/passwd").status, 404u);
  EXPECT_EQ(get("/").status, 200u);
}

TEST_F(PagesServerTest, BrokenHttpClientsDoNotStopTheServer) {
  EXPECT_EQ(
      rawRequest("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n").status,
      0u);
  EXPECT_EQ(rawRequest("\x01\x02 garbage\r\n\r\n").status, 0u);
  EXPECT_EQ(rawRequest("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n").status, 0u);
  EXPECT_EQ(rawRequest("DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 405u);
  EXPECT_EQ(get("/").status, 200u);
}

TEST_F(PagesServerTest, BridgeNeedsTheTokenAndALocalOrigin) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> origin;
  };
  const Case refused[] = {
      {"wrong token", "/bridge?token=0123456789ABCDEF0123456789ABCDEE", origin()},
      {"short token", "/bridge?token=0123", origin()},
      {"no token", "/bridge", origin()},
      {"empty token", "/bridge?token=", origin()},
      {"other path", "/other?token=" + kToken, origin()},
      {"foreign origin", "/bridge?token=" + kToken, "http://example.com"},
      {"other port", "/bridge?token=" + kToken, "http://127.0.0.1:1"},
      {"https origin", "/bridge?token=" + kToken, "https://127.0.0.1:" + port},
      {"origin with path", "/bridge?token=" + kToken, origin() + "/"},
      {"no origin", "/bridge?token=" + kToken, std::nullopt},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    unsigned status = 0;
    EXPECT_EQ(openPage(c.target, c.origin, &status), nullptr);
    EXPECT_EQ(status, 403u);
  }
  // Still serving pages and bridges afterwards, under either loopback name.
  EXPECT_EQ(get("/").status, 200u);
  auto page = openPage("/bridge?x=1&token=" + kToken, "http://localhost:" + port);
  ASSERT_NE(page, nullptr);
  sync(*page, 0);
  EXPECT_EQ(recorder_.commands(1).at(0).action, "sync");
}

TEST_F(PagesServerTest, CommandsReachTheHandlerAndMalformedMessagesAreIgnored) {
  auto page = openPage();
  ASSERT_NE(page, nullptr);
  const char* ignored[] = {
      "not json",
      "[1, 2]",
      R"({"id": "1", "action": "a", "args": []})",
      R"({"id": 1.5, "action": "a", "args": []})",
      R"({"id": 18446744073709551615, "action": "a"})",
      R"({"id": 1, "args": []})",
      R"({"id": 1, "action": 5, "args": []})",
      R"({"action": "a", "args": []})",
      R"({"activity": "sleepy"})",
      R"({"activity": true})",
  };
  for (const char* text : ignored) send(*page, text);
  // Nested past what may be copied or written out safely: refused where it is read.
  const std::size_t deep = kMaxJsonDepth + 1;
  send(*page,
       R"({"id": 2, "action": "deep", "args": )" + std::string(deep, '[') + std::string(deep, ']') + "}");
  send(*page, R"({"id": 1, "action": "binary", "args": []})", true);
  send(*page, R"({"id": 7, "action": "backwardInit", "args": ["a", 2, null, {"k": true}]})");
  send(*page, R"({"id": 8, "action": "noArgs"})");
  send(*page, R"({"id": 9.0, "action": "textArgs", "args": "x"})");
  send(*page, R"({"id": -3, "action": "negative", "args": []})");

  sync(*page, 4);
  auto got = recorder_.commands(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].callbackId, 7);
  EXPECT_EQ(got[0].action, "backwardInit");
  EXPECT_EQ(got[0].args, json::parse(R"(["a", 2, null, {"k": true}])"));
  EXPECT_EQ(got[1].callbackId, 8);
  EXPECT_EQ(got[1].action, "noArgs");
  EXPECT_EQ(got[1].args, json::array());
  EXPECT_EQ(got[2].callbackId, 9);
  EXPECT_EQ(got[2].args, json::array());
  EXPECT_EQ(got[3].callbackId, -3);
  EXPECT_TRUE(recorder_.activity(0).empty());
}

// A command that is readable save for a number too large to hold gets an error answer instead of
// none (the page would wait for ever); without a usable id or action it is ignored as before.
TEST_F(PagesServerTest, ACommandWithANumberTooLargeIsAnsweredWithAnError) {
  auto page = openPage();
  ASSERT_NE(page, nullptr);
  const std::string digits400 = "4" + std::string(399, '2');
  struct Case {
    std::string text;
    std::optional<std::int64_t> answeredId;
  };
  const Case cases[] = {
      {R"({"id": 11, "action": "setPlayerLimit", "args": [1e400]})", 11},
      {R"({"id": 12, "action": "a", "args": ["x", -1e400]})", 12},
      {R"({"id": 13, "action": "a", "args": [)" + digits400 + "]}", 13},
      {R"({"id": 14, "action": "a", "args": [{"n": 31e7775}], "extra": 1e999})", 14},
      {R"({"id": 1e400, "action": "a", "args": []})", std::nullopt},  // the id itself
      {R"({"id": 15, "args": [1e400]})", std::nullopt},               // no action
      {R"({"id": 16, "action": "a", "args": [1e400)", std::nullopt},  // broken besides
      {R"({"activity": "active", "x": 1e400})", std::nullopt},
  };
  for (const Case& c : cases) send(*page, c.text);
  sync(*page, 0);                               // every message above has been read by now
  EXPECT_EQ(recorder_.commands(1).size(), 1u);  // only the sync reached the handler
  onServer([&] { server_->answerCommand(999); });
  for (const Case& c : cases) {
    if (!c.answeredId) continue;
    SCOPED_TRACE(c.text.substr(0, 50));
    const json answer = receive(*page);
    EXPECT_EQ(answer.value("id", json()), *c.answeredId);
    EXPECT_EQ(answer.value("status", json()), "ERROR");
    EXPECT_TRUE(answer.value("message", json()).is_string());
  }
  EXPECT_EQ(receive(*page), json::parse(R"({"id": 999, "status": "OK", "message": null})"));
  EXPECT_TRUE(recorder_.activity(0).empty());
}

TEST_F(PagesServerTest, AnswersAndScriptsReachEveryPageInIssueOrder) {
  onServer([&] { server_->evaluateScript("dropped()"); });  // no page yet
  auto a = openPage();
  auto b = openPage();
  ASSERT_TRUE(a && b);
  sync(*a, 0);
  sync(*b, 1);

  onServer([&] {
    server_->evaluateScript("init('1.0', 'https://h', 'k', 'm')");
    server_->answerCommand(1);
    server_->answerCommand(2, "text \"quoted\"");
    server_->evaluateScript("showAlert('\xff', 'x')");  // invalid UTF-8 from outside
    server_->answerCommand(3, "");
  });
  const json expected[] = {
      {{"js", "init('1.0', 'https://h', 'k', 'm')"}},
      {{"id", 1}, {"status", "OK"}, {"message", nullptr}},
      {{"id", 2}, {"status", "OK"}, {"message", "text \"quoted\""}},
      {{"js", "showAlert('\xEF\xBF\xBD', 'x')"}},
      {{"id", 3}, {"status", "OK"}, {"message", ""}},
  };
  for (Page* page : {a.get(), b.get()}) {
    for (const json& e : expected) EXPECT_EQ(receive(*page), e);
  }
}

TEST_F(PagesServerTest, ActivityFollowsThePagesAndDisconnectMeansBackground) {
  auto a = openPage();
  ASSERT_NE(a, nullptr);
  send(*a, R"({"activity": "active"})");
  EXPECT_EQ(recorder_.activity(1), (std::vector<bool>{true}));
  send(*a, R"({"activity": "background"})");
  EXPECT_EQ(recorder_.activity(2), (std::vector<bool>{true, false}));
  send(*a, R"({"activity": "active"})");
  EXPECT_EQ(recorder_.activity(3), (std::vector<bool>{true, false, true}));

  // A second page in the background leaves the process active while the first stays focused.
  auto b = openPage();
  ASSERT_NE(b, nullptr);
  send(*b, R"({"activity": "background"})");
  sync(*b, 0);
  EXPECT_EQ(recorder_.activity(3).size(), 3u);

  // The focused page vanishes without a close frame: background.
  beast::get_lowest_layer(a->ws).close();
  EXPECT_EQ(recorder_.activity(4), (std::vector<bool>{true, false, true, false}));

  // The last page reports active, then goes away: background again.
  send(*b, R"({"activity": "active"})");
  EXPECT_EQ(recorder_.activity(5).back(), true);
  EXPECT_FALSE(await([&](auto h) { b->ws.async_close(websocket::close_code::normal, h); }));
  EXPECT_EQ(recorder_.activity(6), (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(PagesServerTest, OversizedMessageDropsOnlyThatPage) {
  auto big = openPage();
  auto other = openPage();
  ASSERT_TRUE(big && other);
  std::string text = R"({"id": 1, "action": "big", "args": [")" + std::string(1024 * 1024, 'x') + "\"]}";
  big->ws.binary(false);
  beast::get_lowest_layer(big->ws).expires_after(kDeadline);
  await([&](auto h) { big->ws.async_write(asio::buffer(text), h); });
  EXPECT_TRUE(receive(*big).is_discarded());  // the server closed it

  sync(*other, 0);
  EXPECT_EQ(recorder_.commands(1).size(), 1u);
  onServer([&] { server_->answerCommand(5); });
  EXPECT_EQ(receive(*other)["id"], 5);
}

TEST_F(PagesServerTest, PageThatStopsReadingIsDroppedInsteadOfQueuingWithoutEnd) {
  auto stuck = openPage(64 * 1024);
  auto other = openPage();
  ASSERT_TRUE(stuck && other);
  send(*stuck, R"({"activity": "active"})");
  ASSERT_EQ(recorder_.activity(1), (std::vector<bool>{true}));

  // One script at a time, each read by the other page before the next; the stuck page never reads,
  // so what the socket buffers cannot take piles up for it until the server gives up on it.
  const std::string big(1024 * 1024, 'x');
  for (int i = 0; i < 40; ++i) {
    onServer([&] { server_->evaluateScript(big); });
    ASSERT_EQ(receive(*other)["js"].get<std::string>().size(), big.size());
  }
  EXPECT_EQ(recorder_.activity(2), (std::vector<bool>{true, false}));
  onServer([&] { server_->answerCommand(6); });
  EXPECT_EQ(receive(*other)["id"], 6);

  // The same from within the command's own handler, while no read is pending on that page.
  send(*other, R"({"activity": "active"})");
  EXPECT_EQ(recorder_.activity(3).back(), true);
  send(*other, R"({"id": 2, "action": "flood"})");
  EXPECT_EQ(recorder_.activity(4), (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace zarn::platform::linux_impl

namespace zarn::platform::linux_impl {
namespace {

// The sign-in redirect: the whole URL goes to the handler, and the browser gets a fixed page once
// the handler says how the sign-in went, however late that is.
TEST_F(PagesServerTest, SignInRedirectWaitsForTheOutcome) {
  EXPECT_EQ(server_->signInRedirectUri(), origin() + "/signin");
  struct Case {
    const char* target;
    unsigned status;
    const char* text;
  };
  const Case cases[] = {
      {"/signin?code=c&state=good", 200, "Sign-in finished."},
      {"/signin?code=c&state=bad", 400, "Sign-in failed."},
      {"/signin?state=good&later=1", 200, "Sign-in finished."},
      {"/signin", 400, "Sign-in failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResult r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("code=c"), std::string::npos) << "nothing of the request comes back";
  }
  const auto urls = signInUrls();
  ASSERT_EQ(urls.size(), std::size(cases));
  EXPECT_EQ(urls[0], origin() + "/signin?code=c&state=good");

  // Only a GET of exactly that path is the redirect.
  EXPECT_EQ(rawRequest("POST /signin?state=good HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n")
                .status,
            405u);
  EXPECT_EQ(get("/signin/x?state=good").status, 404u);
  EXPECT_EQ(get("/SIGNIN?state=good").status, 404u);
  EXPECT_EQ(signInUrls().size(), std::size(cases));
}

}  // namespace
}  // namespace zarn::platform::linux_impl
