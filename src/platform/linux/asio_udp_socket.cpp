#include "platform/linux/asio_udp_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/socket_owner.h"

namespace zarn::platform::linux_impl {

// --- opening, binding, connecting ---

std::error_code AsioUdpSocket::ensureOpen(int family, std::optional<std::uint32_t> owner) {
  if (fd_ >= 0) {
    return family == family_ ? std::error_code{}
                             : std::make_error_code(std::errc::address_family_not_supported);
  }
  // Close-on-exec from the start: a program we start (the desktop's opener, and the browser it
  // may leave running) must not keep our ports bound.
  const int domain = family == AF_INET6 ? AF_INET6 : AF_INET;
  constexpr int kType = SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  const int fd = owner ? socketOwnedBy(*owner, domain, kType) : ::socket(domain, kType, 0);
  if (fd < 0) return sysError(errno);
  fd_ = fd;
  family_ = family == AF_INET6 ? AF_INET6 : AF_INET;
  slot_ = poller_->add(this, fd_);
  return {};
}

std::error_code AsioUdpSocket::ensureBound() {
  if (bound_) return {};
  if (auto ec = ensureOpen(fd_ >= 0 ? family_ : AF_INET)) return ec;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0 && peerOf(local).port == 0) {
    SockAddr any;
    any.storage.ss_family = static_cast<sa_family_t>(family_);
    any.len = family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd_, any.get(), any.len) != 0) return sysError(errno);
  }
  bound_ = true;
  return {};
}

std::error_code AsioUdpSocket::bind(const std::string& address, std::uint16_t port) {
  return bindAt(address, port, false);
}

std::error_code AsioUdpSocket::bindShared(const std::string& address, std::uint16_t port,
                                          std::optional<std::uint32_t> owner) {
  return bindAt(address, port, true, owner);
}

// `shared`: other sockets of the same owner may hold the same address and port as well
// (SO_REUSEPORT). SO_REUSEADDR is never set: on UDP it lets a socket of any user bind beside.
std::error_code AsioUdpSocket::bindAt(const std::string& address, std::uint16_t port, bool shared,
                                      std::optional<std::uint32_t> owner) {
  if (isClosed()) return UdpErrc::closed;
  const auto local = numericAddress(address, port);
  if (!local) return std::make_error_code(std::errc::invalid_argument);
  // A socket opened (by a plain bind that failed) as another user than the one asked for is made
  // again: its owner is fixed when it is made.
  if (owner && fd_ >= 0 && !bound_ && socketOwner(fd_) != owner) {
    poller_->remove(slot_, fd_);
    ::close(fd_);
    fd_ = -1;
    slot_ = -1;
  }
  if (auto ec = ensureOpen(local->family(), owner)) return ec;
  const int on = 1;
  if (shared && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return sysError(errno);
  if (::bind(fd_, local->get(), local->len) != 0) return sysError(errno);
  bound_ = true;
  return {};
}

std::error_code AsioUdpSocket::connectTo(const SockAddr& peer, const std::string& host, std::uint16_t port) {
  if (auto ec = ensureOpen(peer.family())) return ec;
  if (::connect(fd_, peer.get(), peer.len) != 0) return sysError(errno);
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
  if (fd_ < 0) return 0;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return peerOf(local).port;
}

std::string AsioUdpSocket::localAddress() const {
  if (fd_ < 0) return {};
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  std::string text;
  hostTextOf(local, text);
  return text;
}

std::optional<std::pair<std::string, std::uint16_t>> AsioUdpSocket::connectedPeer() const {
  return peer_;
}

std::optional<std::uint64_t> AsioUdpSocket::inode() const {
  if (closed_ || fd_ < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// --- closing ---

void AsioUdpSocket::close() {
  if (closed_) return;
  closed_ = true;
  closingAfterSend_ = false;
  pending_ = false;
  deadline_.reset();
  // What was sent during this wake-up has left, as far as the sender knows: it goes now.
  if (fd_ >= 0) poller_->flush(*this);
  sendQueue_.clear();
  resolutions_.clear();
  peerResolving_ = false;
  if (timer_) timer_->cancel();
  if (resolver_) resolver_->cancel();
  if (fd_ >= 0) {
    poller_->remove(slot_, fd_);
    ::close(fd_);
    fd_ = -1;
    slot_ = -1;
  }
  // Dropping the callbacks breaks reference cycles through the owners they capture; while one of
  // them runs, they go once it returns.
  if (callbackDepth_ == 0) callbacks_ = {};
}

void AsioUdpSocket::closeAfterSending() {
  if (isClosed()) return;
  poller_->flush(*this);  // what this wake-up held leaves first
  closingAfterSend_ = true;
  pending_ = false;
  deadline_.reset();
  finishClosingIfDrained();
}

}  // namespace zarn::platform::linux_impl
