#include "fakes/fake_web_service.h"

#include <openssl/sha.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "util/hex.h"

namespace zarn::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && util::hexDigit(s[i + 1]) >= 0 && util::hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(util::hexDigit(s[i + 1]) * 16 + util::hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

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

// Serves one connection at a time: read one request, answer it, close, accept the next.
struct FakeWebService::Server {
  explicit Server(FakeWebService& owner) : owner(owner) {}

  void acceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor was closed
      serve(socket);
      acceptNext();
    });
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (!ec) {
      const Request r = parse(req);
      const Reply reply = owner.answer(r);
      if (!reply.hangUp) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        res.body() = reply.body;
        res.prepare_payload();
        http::write(socket, res, ec);
      }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Request parse(const http::request<http::string_body>& req) const {
    Request r;
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
    std::string_view rest = r.rawQuery;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      r.query.emplace_back(percentDecode(pair.substr(0, eq)),
                           eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1)));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    if (auto ua = req.find(http::field::user_agent); ua != req.end()) r.userAgent = std::string(ua->value());
    const auto md = r.target.rfind("&md=");
    r.signedRequest = md != std::string::npos;
    if (r.signedRequest) r.digestOk = r.target.substr(md + 4) == digest(r.target.substr(0, md), owner.salt_);
    return r;
  }

  FakeWebService& owner;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

FakeWebService::FakeWebService(std::string apiPathSegment, std::string salt)
    : api_(std::move(apiPathSegment)), salt_(std::move(salt)), server_(std::make_unique<Server>(*this)) {
  Server& s = *server_;
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(loopback.protocol());
  s.acceptor.bind(loopback);
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();
  s.acceptNext();
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeWebService::~FakeWebService() {
  asio::post(server_->io, [s = server_.get()] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
  server_->thread.join();
}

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
    if (request.path == "/" + api_ + "/data") {
      if (!configuration_) return {404, "not found"};
      return {configurationStatus_, *configuration_};
    }
    script = script_;
  }
  if (script) return script(request);
  if (!request.digestOk) return {403, R"({"status":"BADMD"})"};
  return {200, R"({"status":"OK"})"};
}

void AnswerWaiter::get(platform::HttpRequest request, std::function<void(platform::HttpResponse)> onDone) {
  ++sent_;
  inner_.get(std::move(request), [this, onDone = std::move(onDone)](platform::HttpResponse response) {
    if (onDone) onDone(std::move(response));
    if (++answered_ >= target_) queue_.stop();
  });
}

bool AnswerWaiter::waitForAnswers(std::size_t count) {
  if (answered_ >= count) return true;
  target_ = count;
  bool timedOut = false;
  auto cap = queue_.startTimer(platform::seconds(10), [&] {
    timedOut = true;
    queue_.stop();
  });
  queue_.run();
  return !timedOut && answered_ >= count;
}

}  // namespace zarn::test
