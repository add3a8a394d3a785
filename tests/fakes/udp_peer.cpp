/*
 * Runs one UDP socket on a private I/O thread and simulates a slow or lossy link around it. An
 * arriving datagram passes the loss draw, then the optional delay, and is then recorded and handed
 * on; a send is posted to the same thread, recorded, and only then put to the loss draw. The
 * socket, the timers and the random draws are used on that thread once it runs, so they need no
 * lock. The two records are shared with the test's thread under one mutex.
 */
#include "fakes/udp_peer.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/post.hpp>

namespace zarn::fakes {

namespace asio = boost::asio;
using asio::ip::udp;

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port)
    : address_(address), socket_(io_), buffer_(65536) {
  const udp::endpoint local(asio::ip::make_address(address), port);
  socket_.open(local.protocol());
  // Not inherited by a child (the zarn process a test starts): a copy there would keep the port
  // open after refuse() closed ours.
  ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
  socket_.set_option(asio::socket_base::broadcast(true));
  socket_.bind(local);
  port_ = socket_.local_endpoint().port();
  // The first receive is queued before the thread starts, because run() returns at once when the
  // context has no work.
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

UdpPeer::~UdpPeer() {
  stop();
}

// A second call finds the thread already joined and returns, so a subclass destructor may call
// this before the base destructor does. Handlers still pending are not run. It must not be called
// on the I/O thread, which cannot join itself.
void UdpPeer::stop() {
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
}

void UdpPeer::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
        // The is_open() check covers a receive that completed just before the socket was closed
        // and so carries no abort error.
        if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
        if (!ec && !lost()) {
          // The bytes and the sender are copied out because the next receive reuses buffer_ and
          // from_.
          SeenDatagram d{SteadyClock::now(), from_.address().to_string(), from_.port(),
                         util::Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n))};
          const auto delay = linkDelay_.load();
          if (delay.count() > 0) {
            postAfter(delay, [this, d = std::move(d)]() mutable {
              // The time is taken again, so that the record shows when the delayed datagram
              // arrived over the simulated link.
              d.at = SteadyClock::now();
              received(std::move(d));
            });
          } else {
            received(std::move(d));
          }
        }
        // A refused earlier send shows up here as an error on Linux: keep receiving.
        receive();
      });
}

void UdpPeer::received(SeenDatagram d) {
  {
    // The lock ends before onDatagram(), so a handler may call seen() or sent() without deadlock.
    std::lock_guard lock(mutex_);
    seen_.push_back(d);
  }
  changed_.notify_all();
  onDatagram(d);
}

void UdpPeer::sendTo(util::Bytes data, const std::string& host, std::uint16_t port) {
  const auto delay = linkDelay_.load();
  auto send = [this, data = std::move(data), host, port] {
    if (!socket_.is_open()) return;
    // Recorded before it leaves: the answer it causes may be seen before a send returns.
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(SeenDatagram{SteadyClock::now(), host, port, data});
    }
    if (lost()) return;
    boost::system::error_code ec;
    // The host must be a numeric address, as no name is resolved here. A send error is dropped
    // with ec.
    socket_.send_to(asio::buffer(data), udp::endpoint(asio::ip::make_address(host), port), 0, ec);
  };
  if (delay.count() > 0) {
    postAfter(delay, std::move(send));
  } else {
    post(std::move(send));
  }
}

bool UdpPeer::lost() {
  const int permille = lossPermille_.load();
  // Draws run from 0 to 999: at 250 the draws 0 to 249 lose the datagram, at 1000 every draw does,
  // and at 0 nothing is drawn.
  return permille > 0 && std::uniform_int_distribution<int>(0, 999)(lossDraws_) < permille;
}

void UdpPeer::post(std::function<void()> fn) {
  asio::post(io_, std::move(fn));
}

void UdpPeer::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  post([this, delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_unique<asio::steady_timer>(io_, delay);
    timer->async_wait([fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
    // Destroying a timer cancels its wait, so it is kept here beyond this handler.
    timers_.push_back(std::move(timer));
  });
}

void UdpPeer::closeSocket() {
  post([this] {
    boost::system::error_code ec;
    socket_.close(ec);
  });
}

bool hasId(const std::vector<SeenDatagram>& seen, std::uint8_t id) {
  return std::any_of(seen.begin(), seen.end(),
                     [&](const auto& d) { return !d.data.empty() && d.data[0] == id; });
}

std::optional<SeenDatagram> firstWithId(const std::vector<SeenDatagram>& seen, std::uint8_t id) {
  for (const auto& d : seen)
    if (!d.data.empty() && d.data[0] == id) return d;
  return std::nullopt;
}

std::vector<SeenDatagram> UdpPeer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SeenDatagram> UdpPeer::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool UdpPeer::waitFor(const std::function<bool(const std::vector<SeenDatagram>&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // pred runs with mutex_ held, so it must use the vector it is given; calling seen() or sent()
  // from it would deadlock.
  return changed_.wait_for(lock, timeout, [&] { return pred(seen_); });
}

}  // namespace zarn::fakes
