// All Beast code of the program lives in this file: it is slow to compile, and nothing else needs it.
//
// Shape: PagesServer owns an Impl that holds a shared Server. Every connection holds a weak
// reference to the Server, so a completion handler that runs after the PagesServer is gone finds
// nothing and returns. Everything runs on the main queue's io_context (one thread), so there are no
// locks and no strands.
#include "platform/linux/pages_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/json_text.h"
#include "util/hex.h"

namespace zarn::platform::linux_impl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessageBytes = 1024 * 1024;          // one page -> native frame
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;      // native -> page, per page
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;           // one HTTP request's header
constexpr std::uint64_t kMaxRequestBodyBytes = 16 * 1024;      // GET carries none; be lenient
constexpr auto kRequestTimeout = std::chrono::seconds(30);     // whole HTTP request, or the upgrade
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);  // after e.g. EMFILE
constexpr std::string_view kBridgePath = "/bridge";
constexpr std::string_view kSignInPath = "/signin";
// The status of an answer to a command that could not be read.
constexpr const char* kUnreadableStatus = "ERROR";

// The pages that end a sign-in in the browser. Fixed texts: nothing of the request is reflected.
constexpr std::string_view kSignInFinishedPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Zarn PE</title></head><body>"
    "<p>Sign-in finished. You can close this window and return to Zarn PE.</p></body></html>\n";
constexpr std::string_view kSignInFailedPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Zarn PE</title></head><body>"
    "<p>Sign-in failed. You can close this window and try again in Zarn PE.</p></body></html>\n";

std::string_view contentTypeFor(const fs::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// Percent-decoding; nullopt for a broken escape or a NUL byte (raw or escaped).
std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = util::hexDigit(in[i + 1]), lo = util::hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The request target split at '?': path and query (without the '?'); a fragment is dropped.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return percentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The decoded target as a path relative to the pages folder, one segment at a time. Empty segments
// ("//x") collapse, so no segment can make the path absolute; "." and ".." are refused outright.
std::optional<fs::path> relativePagePath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  fs::path rel;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return std::nullopt;
    rel /= fs::path(std::string(seg));
  }
  return rel;
}

bool isWithin(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// The number in a command's "id"; a fraction, an out-of-range value or another type is no id.
std::optional<std::int64_t> callbackIdOf(const nlohmann::json& id) {
  // is_number_integer() holds for unsigned values too: look at those first.
  if (id.is_number_unsigned()) {
    auto v = id.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_float()) {
    double d = id.get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Outgoing text: strings from the game or the web may hold invalid UTF-8, which a text frame must
// not carry and which would make dump() throw; such bytes become U+FFFD.
std::shared_ptr<const std::string> frameText(const nlohmann::json& j) {
  return std::make_shared<const std::string>(jsonText(j));
}

class Server;

// Anything the server must be able to close when it goes away. A connection lists itself with the
// server while it runs and leaves the list when it is destroyed.
class Connection {
 public:
  explicit Connection(std::weak_ptr<Server> server) : server_(std::move(server)) {}
  virtual ~Connection();
  virtual void close() = 0;

 protected:
  void track(std::weak_ptr<Connection> self);

  std::weak_ptr<Server> server_;

 private:
  std::uint64_t trackId_ = 0;
};

class PageSession;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, PagesServer::Options options, PagesServer::Handlers handlers)
      : options_(std::move(options)), handlers_(std::move(handlers)), acceptor_(io), retry_(io) {}

  bool start();
  void stop();

  std::uint16_t port() const { return port_; }
  std::error_code startError() const { return startError_; }
  const std::string& token() const { return options_.token; }
  const fs::path& root() const { return root_; }

  bool hasSignInRoute() const { return static_cast<bool>(handlers_.onSignInRedirect); }
  void signInRedirect(std::string url, std::function<void(bool finished)> answer) {
    handlers_.onSignInRedirect(url, std::move(answer));
  }

  bool tokenMatches(std::string_view given) const {
    const std::string& t = options_.token;
    return !t.empty() && given.size() == t.size() && CRYPTO_memcmp(given.data(), t.data(), t.size()) == 0;
  }
  bool originAllowed(std::string_view origin) const {
    const std::string p = std::to_string(port_);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  std::uint64_t track(std::weak_ptr<Connection> c) {
    connections_[++nextId_] = std::move(c);
    return nextId_;
  }
  void untrack(std::uint64_t id) { connections_.erase(id); }

  void pageOpened(const std::shared_ptr<PageSession>& page) { pages_[page.get()] = PageState{page}; }
  void pageClosed(PageSession* page);
  void pageMessage(PageSession* page, std::string_view text);
  void answerUnreadableNumbers(std::string_view text);

  // Answers and scripts are dropped while no page is connected: a page that loads later sends
  // backwardInit again and gets everything it needs from that.
  void broadcast(const std::shared_ptr<const std::string>& frame);

 private:
  struct PageState {
    std::weak_ptr<PageSession> session;
    bool active = false;
  };

  void accept();
  void reportActivity();

  PagesServer::Options options_;
  PagesServer::Handlers handlers_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  fs::path root_;
  std::uint16_t port_ = 0;
  std::error_code startError_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::map<PageSession*, PageState> pages_;  // pages whose WebSocket handshake is done
  std::optional<bool> reportedActive_;
};

Connection::~Connection() {
  if (auto s = server_.lock()) s->untrack(trackId_);
}

void Connection::track(std::weak_ptr<Connection> self) {
  if (auto s = server_.lock()) trackId_ = s->track(std::move(self));
}

// One page's WebSocket. Reads one message at a time; writes go through a queue because a WebSocket
// stream allows only one write in flight.
class PageSession final : public Connection, public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(tcp::socket socket, std::weak_ptr<Server> server)
      : Connection(std::move(server)), ws_(std::move(socket)) {}

  void run(http::request<http::string_body> upgrade) {
    track(weak_from_this());
    ws_.read_message_max(kMaxMessageBytes);
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;  // an idle page answers pings; a vanished one times out
    ws_.set_option(timeouts);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) { self->onAccepted(ec); });
  }

  void send(std::shared_ptr<const std::string> frame) {
    if (closed_) return;
    queuedBytes_ += frame->size();
    if (queuedBytes_ > kMaxQueuedBytes) {
      // A page that stopped reading would grow this queue without end: drop the page instead.
      close();
      return;
    }
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) writeFront();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void onAccepted(beast::error_code ec) {
    auto s = server_.lock();
    if (ec || !s || closed_) return;
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket timeouts take over
    opened_ = true;
    s->pageOpened(shared_from_this());
    read();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    auto s = server_.lock();
    if (!s) return;
    if (ec) {
      finish(*s);
      return;
    }
    if (ws_.got_text()) {
      auto data = in_.cdata();
      s->pageMessage(this, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    in_.consume(in_.size());
    if (closed_) {
      // The handler's answer overflowed this page's queue: no read is pending to notice it.
      finish(*s);
      return;
    }
    read();
  }

  void writeFront() {
    ws_.text(true);
    // The handler keeps the frame alive: close() may empty the queue while the write is in flight.
    const auto& frame = queue_.front();
    ws_.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](
                                              beast::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    if (ec || closed_) {
      if (!closed_) close();  // the read side sees the error too and reports the page gone
      return;
    }
    queuedBytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (!queue_.empty()) writeFront();
  }

  void finish(Server& s) {
    close();
    if (opened_) {
      opened_ = false;
      s.pageClosed(this);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool opened_ = false;
  bool closed_ = false;
};

// One HTTP connection: static files with keep-alive, or the upgrade to a page's WebSocket.
class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::weak_ptr<Server> server)
      : Connection(std::move(server)), stream_(std::move(socket)) {}

  void run() {
    track(weak_from_this());
    readRequest();
  }

  void close() override {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxRequestBodyBytes);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    auto s = server_.lock();
    if (!s) return;
    if (ec) {
      // A broken or oversized request gets no answer: the connection just ends.
      close();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    if (websocket::is_upgrade(req)) {
      upgrade(*s, std::move(req));
      return;
    }
    if (splitTarget(req.target()).first == kSignInPath && s->hasSignInRoute()) {
      signIn(*s, std::move(req));
      return;
    }
    serveFile(*s, req);
  }

  void upgrade(Server& s, http::request<http::string_body> req) {
    auto [path, query] = splitTarget(req.target());
    auto token = queryValue(query, "token");
    bool allowed = path == kBridgePath && token && s.tokenMatches(*token) &&
                   req.count(http::field::origin) == 1 && s.originAllowed(req[http::field::origin]);
    if (!allowed) {
      sendError(req, http::status::forbidden, false);
      return;
    }
    auto page = std::make_shared<PageSession>(stream_.release_socket(), server_);
    page->run(std::move(req));
  }

  // The redirect waits for the sign-in to finish; the page it gets then says how it went. The
  // answer runs once, on the main queue (the handler may call it at once).
  void signIn(Server& s, http::request<http::string_body> req) {
    if (req.method() != http::verb::get) {
      sendError(req, http::status::method_not_allowed, req.keep_alive());
      return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + std::string(req.target());
    auto request = std::make_shared<http::request<http::string_body>>(std::move(req));
    auto answered = std::make_shared<bool>(false);
    s.signInRedirect(url, [self = shared_from_this(), request, answered](bool finished) {
      if (std::exchange(*answered, true)) return;
      auto res = std::make_shared<http::response<http::string_body>>(
          finished ? http::status::ok : http::status::bad_request, request->version());
      res->set(http::field::content_type, "text/html; charset=utf-8");
      res->set(http::field::cache_control, "no-store");
      res->set("Content-Security-Policy", "default-src 'none'");
      res->set("X-Content-Type-Options", "nosniff");
      res->body() = std::string(finished ? kSignInFinishedPage : kSignInFailedPage);
      res->keep_alive(request->keep_alive());
      res->prepare_payload();
      self->stream_.expires_after(kRequestTimeout);
      self->write(res);
    });
  }

  void serveFile(Server& s, const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get) {
      sendError(req, http::status::method_not_allowed, req.keep_alive());
      return;
    }
    // The query is ignored here: the start page's token travels in it, and the page reads it itself.
    auto rel = relativePagePath(splitTarget(req.target()).first);
    if (!rel) {
      sendError(req, http::status::forbidden, req.keep_alive());
      return;
    }
    fs::path file;
    if (auto status = resolve(s.root(), *rel, file); status != http::status::ok) {
      sendError(req, status, req.keep_alive());
      return;
    }

    beast::error_code ec;
    http::file_body::value_type body;
    body.open(file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      sendError(req, http::status::not_found, req.keep_alive());
      return;
    }
    auto res = std::make_shared<http::response<http::file_body>>(
        std::piecewise_construct, std::make_tuple(std::move(body)),
        std::make_tuple(http::status::ok, req.version()));
    res->set(http::field::content_type, contentTypeFor(file));
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    write(res);
  }

  // The file a relative path names, with its symlinks resolved; it must stay inside the pages
  // folder (403 otherwise). A folder stands for its index.html.
  static http::status resolve(const fs::path& root, const fs::path& rel, fs::path& out) {
    std::error_code ec;
    fs::path p = fs::canonical(root / rel, ec);
    if (ec) return http::status::not_found;
    if (!isWithin(root, p)) return http::status::forbidden;
    if (fs::is_directory(p, ec)) {
      p = fs::canonical(p / "index.html", ec);
      if (ec) return http::status::not_found;
      if (!isWithin(root, p)) return http::status::forbidden;
    }
    if (!fs::is_regular_file(p, ec)) return http::status::not_found;
    out = std::move(p);
    return http::status::ok;
  }

  void sendError(const http::request<http::string_body>& req, http::status status, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(http::obsolete_reason(status)) + "\n";
    res->keep_alive(keepAlive);
    res->prepare_payload();
    write(res);
  }

  template <class Response>
  void write(std::shared_ptr<Response> res) {
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) {
        self->close();
        return;
      }
      self->readRequest();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

bool Server::start() {
  if (options_.token.empty()) return false;
  std::error_code fec;
  root_ = fs::weakly_canonical(options_.pagesDir, fec);
  if (fec) root_ = fs::absolute(options_.pagesDir, fec).lexically_normal();

  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options_.port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    startError_ = ec;
    acceptor_.close(ec);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  accept();
  return true;
}

void Server::accept() {
  acceptor_.async_accept([weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
    auto self = weak.lock();
    if (!self || ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning on the error.
      self->retry_.expires_after(kAcceptRetry);
      self->retry_.async_wait([weak](beast::error_code wec) {
        if (auto s = weak.lock(); s && !wec) s->accept();
      });
      return;
    }
    std::make_shared<HttpSession>(std::move(socket), weak)->run();
    self->accept();
  });
}

void Server::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& [id, weak] : connections) {
    if (auto c = weak.lock()) c->close();
  }
  pages_.clear();
}

void Server::broadcast(const std::shared_ptr<const std::string>& frame) {
  // Collect first: a send that overflows closes its page, which must not disturb this loop.
  std::vector<std::shared_ptr<PageSession>> targets;
  for (auto& [ptr, state] : pages_) {
    if (auto p = state.session.lock()) targets.push_back(std::move(p));
  }
  for (auto& p : targets) p->send(frame);
}

void Server::pageClosed(PageSession* page) {
  pages_.erase(page);
  reportActivity();
}

void Server::pageMessage(PageSession* page, std::string_view text) {
  auto msg = parseJsonText(text);
  if (msg.is_discarded()) {
    answerUnreadableNumbers(text);
    return;
  }
  if (!msg.is_object()) return;

  if (auto it = msg.find("activity"); it != msg.end()) {
    if (!it->is_string()) return;
    const auto& value = it->get_ref<const std::string&>();
    if (value != "active" && value != "background") return;
    auto state = pages_.find(page);
    if (state == pages_.end()) return;
    state->second.active = value == "active";
    reportActivity();
    return;
  }

  auto action = msg.find("action");
  auto id = msg.find("id");
  if (action == msg.end() || !action->is_string() || id == msg.end()) return;
  auto callbackId = callbackIdOf(*id);
  if (!callbackId) return;
  BridgeCommand cmd;
  cmd.callbackId = *callbackId;
  cmd.action = action->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end() && args->is_array()) cmd.args = std::move(*args);
  if (handlers_.onCommand) handlers_.onCommand(cmd);
}

// A malformed message is ignored, but a command that is readable save for a number too large to
// hold still names its callback: it gets an answer with an error status, so that the page does
// not wait for ever.
void Server::answerUnreadableNumbers(std::string_view text) {
  std::size_t tooLarge = 0;
  const auto msg = parseJsonTextNullingHugeNumbers(text, tooLarge);
  if (tooLarge == 0 || !msg.is_object() || msg.contains("activity")) return;
  const auto action = msg.find("action");
  const auto id = msg.find("id");
  if (action == msg.end() || !action->is_string() || id == msg.end()) return;
  const auto callbackId = callbackIdOf(*id);
  if (!callbackId) return;
  broadcast(frameText({{"id", *callbackId},
                       {"status", kUnreadableStatus},
                       {"message", "the command holds a number too large to read"}}));
}

// The process is active while any connected page is focused and visible. Only changes are
// reported; with no page connected it is in the background.
void Server::reportActivity() {
  bool active = false;
  for (const auto& [ptr, state] : pages_) active = active || state.active;
  if (reportedActive_ == active) return;
  reportedActive_ = active;
  if (handlers_.onActivity) handlers_.onActivity(active);
}

std::string makeToken() {
  std::uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return util::stringWithHexFromData(util::ByteView(raw, sizeof raw));
}

}  // namespace

struct PagesServer::Impl {
  std::shared_ptr<Server> server;
};

PagesServer::PagesServer(AsioQueue& queue, Options options, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  if (options.token.empty()) options.token = makeToken();
  impl_->server = std::make_shared<Server>(queue.context(), std::move(options), std::move(handlers));
}

PagesServer::~PagesServer() {
  impl_->server->stop();
}

bool PagesServer::start() {
  return impl_->server->start();
}

std::error_code PagesServer::startError() const {
  return impl_->server->startError();
}

std::uint16_t PagesServer::port() const {
  return impl_->server->port();
}

const std::string& PagesServer::token() const {
  return impl_->server->token();
}

std::string PagesServer::startUrl() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + token();
}

std::string PagesServer::signInRedirectUri() const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(kSignInPath);
}

void PagesServer::evaluateScript(std::string script) {
  nlohmann::json j = {{"js", std::move(script)}};
  impl_->server->broadcast(frameText(j));
}

void PagesServer::answerCommand(std::int64_t callbackId, std::optional<std::string> message) {
  nlohmann::json j = {{"id", callbackId}, {"status", "OK"}, {"message", nullptr}};
  if (message) j["message"] = std::move(*message);
  impl_->server->broadcast(frameText(j));
}

}  // namespace zarn::platform::linux_impl
