#include "platform/linux/asio_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

namespace zarn::platform::linux_impl {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Datagrams read in one go before the loop gets a turn for other work.
constexpr int kReadBudget = 64;
// Datagrams that may wait for a full send buffer or a name; more are refused with an error.
constexpr std::size_t kMaxWaitingSends = 1024;

std::error_code sysError(int e) {
  return {e, std::system_category()};
}

std::error_code toStd(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return sysError(ec.value());
  return ec;  // resolver and other library errors keep their own category
}

// A socket address in the form the kernel takes.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  udp::endpoint endpoint() const {
    udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
  }
  static SockAddr from(const asio::ip::address& address, std::uint16_t port) {
    const udp::endpoint ep(address, port);
    SockAddr a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
};

// Dotted IPv4 or textual IPv6; nullopt for anything else (a name to resolve).
std::optional<SockAddr> numericAddress(const std::string& host, std::uint16_t port) {
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

}  // namespace

class AsioUdpSocket final : public UdpSocket, public std::enable_shared_from_this<AsioUdpSocket> {
 public:
  AsioUdpSocket(asio::io_context& io, UdpCallbacks callbacks)
      : io_(io), socket_(io), timer_(io), callbacks_(std::move(callbacks)) {}
  ~AsioUdpSocket() override { close(); }

  std::error_code bind(std::uint16_t port) override { return bind("0.0.0.0", port); }
  std::error_code bind(const std::string& address, std::uint16_t port) override;
  std::error_code connect(const std::string& host, std::uint16_t port) override;
  void send(std::span<const std::uint8_t> data, std::optional<Duration> timeout = {}) override;
  void sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
              std::optional<Duration> timeout = {}) override;
  void receiveOnce(std::optional<Duration> timeout = {}) override;
  void close() override;
  void closeAfterSending() override;
  bool isClosed() const override { return closed_ || closingAfterSend_; }
  std::uint16_t localPort() const override;
  std::string localAddress() const override;
  std::optional<std::pair<std::string, std::uint16_t>> connectedPeer() const override;

  std::optional<std::uint64_t> inode() const;

 private:
  // A datagram that could not leave at once.
  struct Outgoing {
    std::vector<std::uint8_t> data;
    SockAddr dest;  // len 0: the connected peer
    std::optional<TimePoint> deadline;
  };
  // A datagram waiting for a host name to resolve.
  struct Unresolved {
    std::vector<std::uint8_t> data;
    std::uint16_t port = 0;
    bool toPeer = false;  // sent with send() while the peer's name resolves
    std::optional<TimePoint> deadline;
  };
  struct Resolution {
    std::string host;
    std::vector<Unresolved> waiting;
    bool connectAfter = false;
    std::uint16_t connectPort = 0;
  };

  int fd() { return socket_.native_handle(); }
  std::error_code ensureOpen(int family);
  std::error_code ensureBound();
  std::error_code connectTo(const SockAddr& peer, const std::string& host, std::uint16_t port);
  static std::optional<TimePoint> deadlineAfter(std::optional<Duration> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
  }
  std::size_t waitingSends() const;

  // One non-blocking send to `dest`, or to the connected peer when it is null; -1 with errno set
  // when the kernel refused it.
  ssize_t sendNow(std::span<const std::uint8_t> data, const SockAddr* dest) {
    ssize_t n;
    do {
      n = dest ? ::sendto(fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, dest->get(), dest->len)
               : ::send(fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void transmit(std::span<const std::uint8_t> data, const SockAddr* dest, std::optional<TimePoint> deadline);
  void waitWritable();
  void flushQueue();
  void reportSendError(std::error_code ec);
  void sendViaName(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
                   bool toPeer, std::optional<TimePoint> deadline);
  Resolution& resolve(const std::string& host);
  void onResolved(const std::string& host, const boost::system::error_code& ec,
                  const udp::resolver::results_type& r);
  void finishClosingIfDrained();

  void scheduleRead();
  void waitReadable();
  void readLoop();
  void deliver(std::size_t size, const sockaddr_storage& from, socklen_t fromLen);
  void completeWithError(std::error_code ec);
  const std::string& hostText(const sockaddr_storage& from, socklen_t fromLen, std::uint16_t& port);
  void armTimer();
  void onTimer();
  void finishCallback() {
    if (--callbackDepth_ == 0 && closed_) callbacks_ = {};
  }

  asio::io_context& io_;
  udp::socket socket_;
  asio::steady_timer timer_;
  UdpCallbacks callbacks_;
  int family_ = AF_UNSPEC;
  bool bound_ = false;
  bool closed_ = false;
  bool closingAfterSend_ = false;
  int callbackDepth_ = 0;

  // Receive state.
  std::unique_ptr<std::uint8_t[]> buffer_;
  bool pending_ = false;
  std::uint64_t receiveSerial_ = 0;  // counts receiveOnce() calls, to see one made inside a callback
  bool inReadLoop_ = false;
  bool readScheduled_ = false;
  bool readWaiting_ = false;
  std::optional<TimePoint> deadline_;
  // The time-out timer is lazy: it stays armed at the earliest deadline and, when it fires early
  // (the receive was renewed with a later deadline), re-arms itself, so renewing a receive on
  // every datagram costs no timer cancellation.
  bool timerArmed_ = false;
  TimePoint timerExpiry_{};
  std::uint64_t timerGeneration_ = 0;
  // The last sender, kept as text so that repeated datagrams from one peer format nothing.
  sockaddr_storage lastFrom_{};
  socklen_t lastFromLen_ = 0;
  std::string lastHost_;
  std::uint16_t lastPort_ = 0;

  // Send state.
  std::deque<Outgoing> sendQueue_;
  bool writeWaiting_ = false;
  std::string lastDestHost_;  // the last numeric destination, parsed once
  std::uint16_t lastDestPort_ = 0;
  SockAddr lastDest_;
  std::optional<std::pair<std::string, std::uint16_t>> peer_;
  bool peerResolving_ = false;
  std::unique_ptr<udp::resolver> resolver_;
  std::vector<Resolution> resolutions_;
  std::map<std::string, asio::ip::address, std::less<>> resolvedNames_;
};

// --- opening, binding, connecting ---

std::error_code AsioUdpSocket::ensureOpen(int family) {
  if (socket_.is_open()) {
    return family == family_ ? std::error_code{}
                             : std::make_error_code(std::errc::address_family_not_supported);
  }
  // Made here rather than by Asio so that it is close-on-exec from the start: a program we start
  // (the desktop's opener, and the browser it may leave running) must not keep our ports bound.
  const int fd =
      ::socket(family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError(errno);
  boost::system::error_code ec;
  socket_.assign(family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    if (socket_.is_open()) {
      boost::system::error_code ignored;
      socket_.close(ignored);
    } else {
      ::close(fd);
    }
    return toStd(ec);
  }
  family_ = family;
  return {};
}

std::error_code AsioUdpSocket::ensureBound() {
  if (bound_) return {};
  if (auto ec = ensureOpen(socket_.is_open() ? family_ : AF_INET)) return ec;
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (!ec && local.port() == 0) {
    socket_.bind(udp::endpoint(family_ == AF_INET6 ? udp::v6() : udp::v4(), 0), ec);
  }
  if (ec) return toStd(ec);
  bound_ = true;
  return {};
}

std::error_code AsioUdpSocket::bind(const std::string& address, std::uint16_t port) {
  if (isClosed()) return UdpErrc::closed;
  const auto local = numericAddress(address, port);
  if (!local) return std::make_error_code(std::errc::invalid_argument);
  if (auto ec = ensureOpen(local->family())) return ec;
  boost::system::error_code ec;
  socket_.bind(local->endpoint(), ec);
  if (ec) return toStd(ec);
  bound_ = true;
  return {};
}

std::error_code AsioUdpSocket::connectTo(const SockAddr& peer, const std::string& host, std::uint16_t port) {
  if (auto ec = ensureOpen(peer.family())) return ec;
  boost::system::error_code ec;
  socket_.connect(peer.endpoint(), ec);
  if (ec) return toStd(ec);
  bound_ = true;  // connecting binds a free port
  peer_ = std::make_pair(host, port);
  return {};
}

std::error_code AsioUdpSocket::connect(const std::string& host, std::uint16_t port) {
  if (isClosed()) return UdpErrc::closed;
  // A new peer replaces one whose name is still resolving.
  for (auto& r : resolutions_) r.connectAfter = false;
  peerResolving_ = false;
  if (const auto peer = numericAddress(host, port)) return connectTo(*peer, host, port);
  if (auto it = resolvedNames_.find(host); it != resolvedNames_.end()) {
    const auto peer = SockAddr::from(it->second, port);
    return connectTo(peer, peer.endpoint().address().to_string(), port);
  }
  // A name: the connection is made once it resolves; sends wait for it. A name that does not
  // resolve leaves the socket unconnected, and its waiting sends report the failure.
  Resolution& r = resolve(host);
  r.connectAfter = true;
  r.connectPort = port;
  peerResolving_ = true;
  peer_.reset();
  return {};
}

std::uint16_t AsioUdpSocket::localPort() const {
  if (!socket_.is_open()) return 0;
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::string AsioUdpSocket::localAddress() const {
  if (!socket_.is_open()) return {};
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  return ec ? std::string() : local.address().to_string();
}

std::optional<std::pair<std::string, std::uint16_t>> AsioUdpSocket::connectedPeer() const {
  return peer_;
}

std::optional<std::uint64_t> AsioUdpSocket::inode() const {
  if (closed_ || !socket_.is_open()) return std::nullopt;
  struct stat st {};
  if (::fstat(const_cast<udp::socket&>(socket_).native_handle(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// --- sending ---

void AsioUdpSocket::send(std::span<const std::uint8_t> data, std::optional<Duration> timeout) {
  if (isClosed()) return;
  if (peerResolving_) {
    sendViaName(data, {}, 0, true, deadlineAfter(timeout));
    return;
  }
  if (auto ec = ensureBound()) {
    reportSendError(ec);
    return;
  }
  transmit(data, nullptr, deadlineAfter(timeout));
}

void AsioUdpSocket::sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
                           std::optional<Duration> timeout) {
  if (isClosed()) return;
  if (port != lastDestPort_ || host != lastDestHost_ || lastDest_.len == 0) {
    const auto dest = numericAddress(host, port);
    if (!dest) {
      if (auto it = resolvedNames_.find(host); it != resolvedNames_.end()) {
        const auto resolved = SockAddr::from(it->second, port);
        if (auto ec = ensureOpen(resolved.family())) return reportSendError(ec);
        transmit(data, &resolved, deadlineAfter(timeout));
      } else {
        sendViaName(data, host, port, false, deadlineAfter(timeout));
      }
      return;
    }
    lastDest_ = *dest;
    lastDestHost_ = host;
    lastDestPort_ = port;
  }
  if (auto ec = ensureOpen(lastDest_.family())) return reportSendError(ec);
  transmit(data, &lastDest_, deadlineAfter(timeout));
}

std::size_t AsioUdpSocket::waitingSends() const {
  std::size_t n = sendQueue_.size();
  for (const auto& r : resolutions_) n += r.waiting.size();
  return n;
}

void AsioUdpSocket::transmit(std::span<const std::uint8_t> data, const SockAddr* dest,
                             std::optional<TimePoint> deadline) {
  if (sendQueue_.empty()) {
    if (sendNow(data, dest) >= 0) {
      bound_ = true;  // the first send binds a free port
      return;
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK) return reportSendError(sysError(e));
  }
  if (waitingSends() >= kMaxWaitingSends)
    return reportSendError(std::make_error_code(std::errc::no_buffer_space));
  Outgoing out{std::vector<std::uint8_t>(data.begin(), data.end()), dest ? *dest : SockAddr{}, deadline};
  sendQueue_.push_back(std::move(out));
  waitWritable();
}

void AsioUdpSocket::waitWritable() {
  if (writeWaiting_ || closed_) return;
  writeWaiting_ = true;
  socket_.async_wait(udp::socket::wait_write, [weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->writeWaiting_ = false;
    if (!ec && !self->closed_) self->flushQueue();
  });
}

void AsioUdpSocket::flushQueue() {
  while (!sendQueue_.empty()) {
    Outgoing& out = sendQueue_.front();
    if (out.deadline && Clock::now() > *out.deadline) {
      sendQueue_.pop_front();
      reportSendError(std::make_error_code(std::errc::timed_out));
      continue;
    }
    const ssize_t n = sendNow(out.data, out.dest.len ? &out.dest : nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
    const int e = errno;
    sendQueue_.pop_front();
    if (n < 0) reportSendError(sysError(e));
  }
  finishClosingIfDrained();
}

void AsioUdpSocket::reportSendError(std::error_code ec) {
  asio::post(io_, [weak = weak_from_this(), ec] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (self->callbacks_.onSendError) {
      ++self->callbackDepth_;
      self->callbacks_.onSendError(*self, ec);
      self->finishCallback();
    }
    // The send consumed the kernel's pending refusal, so the queued receive would never hear of
    // it: it gets the refusal too.
    if (ec == std::errc::connection_refused && self->pending_ && !self->closed_) self->completeWithError(ec);
  });
}

AsioUdpSocket::Resolution& AsioUdpSocket::resolve(const std::string& host) {
  for (auto& r : resolutions_)
    if (r.host == host) return r;
  resolutions_.push_back(Resolution{host, {}, false, 0});
  if (!resolver_) resolver_ = std::make_unique<udp::resolver>(io_);
  resolver_->async_resolve(host, "0",
                           [weak = weak_from_this(), host](const boost::system::error_code& ec,
                                                           const udp::resolver::results_type& results) {
                             if (auto self = weak.lock()) self->onResolved(host, ec, results);
                           });
  return resolutions_.back();
}

void AsioUdpSocket::sendViaName(std::span<const std::uint8_t> data, const std::string& host,
                                std::uint16_t port, bool toPeer, std::optional<TimePoint> deadline) {
  if (waitingSends() >= kMaxWaitingSends)
    return reportSendError(std::make_error_code(std::errc::no_buffer_space));
  Unresolved u{std::vector<std::uint8_t>(data.begin(), data.end()), port, toPeer, deadline};
  if (toPeer) {
    for (auto& r : resolutions_) {
      if (r.connectAfter) {
        r.waiting.push_back(std::move(u));
        return;
      }
    }
    return;
  }
  resolve(host).waiting.push_back(std::move(u));
}

void AsioUdpSocket::onResolved(const std::string& host, const boost::system::error_code& ec,
                               const udp::resolver::results_type& results) {
  if (closed_) return;
  auto it =
      std::find_if(resolutions_.begin(), resolutions_.end(), [&](const auto& r) { return r.host == host; });
  if (it == resolutions_.end()) return;
  Resolution r = std::move(*it);
  resolutions_.erase(it);
  if (r.connectAfter) peerResolving_ = false;

  // The socket's own family when it has one, else IPv4 first.
  std::optional<asio::ip::address> chosen;
  const int want = socket_.is_open() ? family_ : AF_INET;
  for (const auto& entry : results) {
    const auto a = entry.endpoint().address();
    if ((a.is_v4() ? AF_INET : AF_INET6) == want) {
      chosen = a;
      break;
    }
    if (!chosen && !socket_.is_open()) chosen = a;
  }
  if (ec || !chosen) {
    const std::error_code failure = ec ? toStd(ec) : std::make_error_code(std::errc::address_not_available);
    for (std::size_t i = 0; i < r.waiting.size(); ++i) reportSendError(failure);
    finishClosingIfDrained();
    return;
  }
  resolvedNames_[host] = *chosen;
  if (r.connectAfter) {
    const auto peer = SockAddr::from(*chosen, r.connectPort);
    if (connectTo(peer, chosen->to_string(), r.connectPort)) peer_.reset();
  }
  for (auto& u : r.waiting) {
    if (u.deadline && Clock::now() > *u.deadline) {
      reportSendError(std::make_error_code(std::errc::timed_out));
      continue;
    }
    if (u.toPeer) {
      if (auto e = ensureBound()) {
        reportSendError(e);
        continue;
      }
      transmit(u.data, nullptr, u.deadline);
    } else {
      const auto dest = SockAddr::from(*chosen, u.port);
      if (auto e = ensureOpen(dest.family())) {
        reportSendError(e);
        continue;
      }
      transmit(u.data, &dest, u.deadline);
    }
  }
  finishClosingIfDrained();
}

void AsioUdpSocket::finishClosingIfDrained() {
  if (closingAfterSend_ && sendQueue_.empty() && resolutions_.empty()) close();
}

// --- closing ---

void AsioUdpSocket::close() {
  if (closed_) return;
  closed_ = true;
  closingAfterSend_ = false;
  pending_ = false;
  deadline_.reset();
  sendQueue_.clear();
  resolutions_.clear();
  peerResolving_ = false;
  boost::system::error_code ec;
  timer_.cancel();
  if (resolver_) resolver_->cancel();
  socket_.close(ec);
  // Dropping the callbacks breaks reference cycles through the owners they capture; while one of
  // them runs, they go once it returns.
  if (callbackDepth_ == 0) callbacks_ = {};
}

void AsioUdpSocket::closeAfterSending() {
  if (isClosed()) return;
  closingAfterSend_ = true;
  pending_ = false;
  deadline_.reset();
  finishClosingIfDrained();
}

// --- receiving ---

void AsioUdpSocket::receiveOnce(std::optional<Duration> timeout) {
  if (isClosed()) return;
  if (!bound_) {
    if (auto ec = ensureBound()) {
      // Nothing can arrive on a socket that cannot bind: the receive fails at once.
      asio::post(io_, [weak = weak_from_this(), ec] {
        auto self = weak.lock();
        if (self && !self->closed_ && !self->pending_) {
          self->pending_ = true;
          self->completeWithError(ec);
        }
      });
      return;
    }
  }
  ++receiveSerial_;
  deadline_ = deadlineAfter(timeout);
  if (!pending_) {
    pending_ = true;
    if (!inReadLoop_) scheduleRead();
  }
  armTimer();
}

void AsioUdpSocket::scheduleRead() {
  // A readability wait already out means the kernel's queue was empty when it began and nothing
  // was read since: it fires on the next datagram.
  if (readScheduled_ || readWaiting_) return;
  readScheduled_ = true;
  asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->readScheduled_ = false;
      self->readLoop();
    }
  });
}

void AsioUdpSocket::waitReadable() {
  if (readWaiting_) return;
  readWaiting_ = true;
  socket_.async_wait(udp::socket::wait_read, [weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->readWaiting_ = false;
    if (!ec) self->readLoop();
  });
}

void AsioUdpSocket::readLoop() {
  if (closed_ || inReadLoop_) return;
  auto self = shared_from_this();  // a callback may drop the owner's reference
  if (!buffer_) buffer_ = std::make_unique<std::uint8_t[]>(kMaxDatagram);
  inReadLoop_ = true;
  int budget = kReadBudget;
  bool yielded = false;
  while (pending_ && !closed_) {
    if (budget-- == 0) {
      yielded = true;
      break;
    }
    sockaddr_storage from;
    socklen_t fromLen = sizeof(from);
    // MSG_TRUNC makes the kernel answer the datagram's full length, so an oversized one is seen.
    const ssize_t n = ::recvfrom(fd(), buffer_.get(), kMaxDatagram, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        waitReadable();
        break;
      }
      completeWithError(sysError(e));
      continue;
    }
    if (static_cast<std::size_t>(n) > kMaxDatagram) continue;  // dropped whole; the receive goes on
    deliver(static_cast<std::size_t>(n), from, fromLen);
  }
  inReadLoop_ = false;
  if (yielded && pending_ && !closed_) scheduleRead();
}

const std::string& AsioUdpSocket::hostText(const sockaddr_storage& from, socklen_t fromLen,
                                           std::uint16_t& port) {
  if (fromLen != lastFromLen_ || std::memcmp(&from, &lastFrom_, fromLen) != 0) {
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
      lastPort_ = ntohs(v4->sin_port);
    } else if (from.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
      lastPort_ = ntohs(v6->sin6_port);
    } else {
      lastPort_ = 0;
    }
    lastHost_.assign(text);
    std::memcpy(&lastFrom_, &from, fromLen);
    lastFromLen_ = fromLen;
  }
  port = lastPort_;
  return lastHost_;
}

void AsioUdpSocket::deliver(std::size_t size, const sockaddr_storage& from, socklen_t fromLen) {
  std::uint16_t port = 0;
  const std::string& host = hostText(from, fromLen, port);
  pending_ = false;
  const std::uint64_t serial = receiveSerial_;
  bool done = true;
  if (callbacks_.onDatagram) {
    ++callbackDepth_;
    done = callbacks_.onDatagram(*this, std::span<const std::uint8_t>(buffer_.get(), size), host, port);
    finishCallback();
  }
  if (closed_ || closingAfterSend_ || receiveSerial_ != serial) return;  // a new receive took over
  if (done) {
    deadline_.reset();
  } else {
    pending_ = true;  // the same receive goes on under its original deadline
  }
}

void AsioUdpSocket::completeWithError(std::error_code ec) {
  pending_ = false;
  deadline_.reset();
  if (!callbacks_.onReceiveError) return;
  auto self = shared_from_this();
  ++callbackDepth_;
  callbacks_.onReceiveError(*this, ec);
  finishCallback();
}

void AsioUdpSocket::armTimer() {
  if (!deadline_ || closed_) return;
  if (timerArmed_ && timerExpiry_ <= *deadline_) return;
  timerArmed_ = true;
  timerExpiry_ = *deadline_;
  timer_.expires_at(timerExpiry_);  // drops an earlier wait, whose handler then sees an old generation
  timer_.async_wait(
      [weak = weak_from_this(), generation = ++timerGeneration_](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || generation != self->timerGeneration_) return;
        self->timerArmed_ = false;
        if (!ec) self->onTimer();
      });
}

void AsioUdpSocket::onTimer() {
  if (closed_ || !pending_ || !deadline_) return;
  if (Clock::now() < *deadline_) return armTimer();
  completeWithError(make_error_code(UdpErrc::receiveTimeout));
}

// --- factory ---

AsioUdpFactory::AsioUdpFactory(AsioQueue& queue) : queue_(queue) {}
AsioUdpFactory::~AsioUdpFactory() = default;

UdpSocketPtr AsioUdpFactory::create(UdpCallbacks callbacks) {
  std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  auto socket = std::make_shared<AsioUdpSocket>(queue_.context(), std::move(callbacks));
  sockets_.push_back(socket);
  return socket;
}

std::vector<std::uint64_t> AsioUdpFactory::ownSocketInodes() const {
  std::vector<std::uint64_t> out;
  for (const auto& w : sockets_) {
    if (auto s = w.lock())
      if (auto inode = s->inode()) out.push_back(*inode);
  }
  return out;
}

}  // namespace zarn::platform::linux_impl
