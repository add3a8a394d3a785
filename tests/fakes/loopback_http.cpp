/*
 * Serves one connection at a time on a single thread that runs the io_context. acceptNext() waits
 * for a connection, serve() reads one request, calls the handler and writes its reply, and then
 * the next accept is armed. The constructor binds before the thread starts, so the port is known
 * when it returns.
 */
#include "fakes/loopback_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace zarn::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string header(const http::request<http::string_body>& req, http::field field) {
  auto it = req.find(field);
  return it == req.end() ? std::string() : std::string(it->value());
}

}  // namespace

struct LoopbackHttpServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  void acceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor was closed
      // serve() blocks until the connection is closed, so handler calls never overlap, and a slow
      // handler holds up later connections.
      serve(socket);
      acceptNext();
    });
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    // A request that cannot be read never reaches the handler; the connection is just closed.
    if (!ec) {
      const Reply reply =
          handler(Request{std::string(req.method_string()), std::string(req.target()), req.body(),
                          header(req, http::field::authorization), header(req, http::field::user_agent)});
      if (!reply.hangUp) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::content_type, "application/json");
        if (!reply.location.empty()) res.set(http::field::location, reply.location);
        res.keep_alive(false);
        res.body() = reply.body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        res.prepare_payload();
        http::write(socket, res, ec);
      }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  // Port 0 lets the system pick a free port, which is read back after binding.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept must be pending before the thread starts, because run() returns at once when there
  // is no work.
  impl_->acceptNext();
  impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The acceptor is closed on its own thread, as it may not be used from two at once. The pending
  // accept then fails, nothing is re-armed and run() ends. A request being served is finished
  // first, so the join waits for its handler.
  asio::post(impl_->io, [i = impl_.get()] {
    boost::system::error_code ec;
    i->acceptor.close(ec);
  });
  impl_->thread.join();
}

}  // namespace zarn::test
