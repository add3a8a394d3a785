#include "platform/linux/asio_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

// Datagrams read from one socket in one go before the loop gets a turn for other work.
constexpr int kReadBudget = 64;
// Datagrams per recvmmsg and per sendmmsg.
constexpr std::size_t kBatch = 32;
// Datagrams that may wait for a full send buffer or a name; more are refused with an error.
constexpr std::size_t kMaxWaitingSends = 1024;
// Bytes of sends held for the end of a wake-up before they are sent at once.
constexpr std::size_t kStagedBytesLimit = 1 << 20;
// Readiness events taken from the kernel per call.
constexpr int kEvents = 128;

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
  static SockAddr from(const PeerAddress& p) {
    SockAddr a;
    if (p.family == 4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(p.port);
      std::memcpy(&v4->sin_addr, p.bytes.data(), 4);
      a.len = sizeof(sockaddr_in);
    } else if (p.family == 6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(p.port);
      std::memcpy(&v6->sin6_addr, p.bytes.data(), 16);
      a.len = sizeof(sockaddr_in6);
    }
    return a;
  }
};

// Dotted IPv4 or textual IPv6; nullopt for anything else (a name to resolve).
std::optional<SockAddr> numericAddress(const std::string& host, std::uint16_t port) {
  const PeerAddress p = PeerAddress::fromText(host, port);
  if (!p) return std::nullopt;
  return SockAddr::from(p);
}

PeerAddress peerOf(const sockaddr_storage& from) {
  PeerAddress p;
  if (from.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
    std::memcpy(p.bytes.data(), &v4->sin_addr, 4);
    p.port = ntohs(v4->sin_port);
    p.family = 4;
  } else if (from.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
    std::memcpy(p.bytes.data(), &v6->sin6_addr, 16);
    p.port = ntohs(v6->sin6_port);
    p.family = 6;
  }
  return p;
}

// The host text of an address, written into `out` (whose capacity is reused).
void hostTextOf(const sockaddr_storage& from, std::string& out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof(text));
  } else if (from.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, text, sizeof(text));
  }
  out.assign(text);
}

bool sameAddress(const sockaddr_storage& a, socklen_t aLen, const sockaddr_storage& b, socklen_t bLen) {
  return aLen == bLen && std::memcmp(&a, &b, aLen) == 0;
}

// The receive buffers of one thread, shared by all its sockets: a socket reads into them and
// hands them to its callback before any other socket reads, so one set serves them all.
struct ReceiveSet {
  std::unique_ptr<std::uint8_t[]> bytes =
      std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kMaxDatagram);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  // Per slot, the host text of the last sender seen there, so repeated senders format nothing.
  std::array<std::string, kBatch> hosts;
  std::array<sockaddr_storage, kBatch> hostOf{};
  std::array<socklen_t, kBatch> hostLen{};
  std::array<ReceivedDatagram, kBatch> out{};

  std::uint8_t* slot(std::size_t i) { return bytes.get() + i * kMaxDatagram; }
  const std::string& host(std::size_t i, socklen_t len) {
    if (!sameAddress(from[i], len, hostOf[i], hostLen[i])) {
      hostTextOf(from[i], hosts[i]);
      std::memcpy(&hostOf[i], &from[i], len);
      hostLen[i] = len;
    }
    return hosts[i];
  }
  static ReceiveSet& forThisThread() {
    thread_local std::unique_ptr<ReceiveSet> set;
    if (!set) set = std::make_unique<ReceiveSet>();
    return *set;
  }
};

}  // namespace

// Every socket of one factory is watched through one epoll set of our own, registered once per
// socket (edge-triggered input) and watched by the loop as one descriptor. A wake-up reads what
// waits on each ready socket; sends made meanwhile are held and leave at its end, one sendmmsg
// per socket.
class UdpPoller : public std::enable_shared_from_this<UdpPoller> {
 public:
  explicit UdpPoller(asio::io_context& io) : io_(io), descriptor_(io) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ >= 0) {
      boost::system::error_code ec;
      descriptor_.assign(epfd_, ec);
      if (ec) {
        ::close(epfd_);
        epfd_ = -1;
      }
    }
  }
  ~UdpPoller() {
    boost::system::error_code ec;
    descriptor_.close(ec);  // closes epfd_
  }

  void start() { wait(); }
  asio::io_context& io() { return io_; }

  // Watches a socket's descriptor for input from now on; answers its slot.
  int add(AsioUdpSocket* socket, int fd);
  void remove(int slot, int fd);
  void watchWritable(int slot, int fd, bool on);

  // Sends made inside a scope are held and leave when the outermost scope ends.
  struct Scope {
    explicit Scope(UdpPoller& p) : poller(p.shared_from_this()) { ++poller->depth_; }
    ~Scope() {
      if (--poller->depth_ == 0) poller->flushAll();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::shared_ptr<UdpPoller> poller;
  };
  bool holding() const { return depth_ > 0; }

  void stage(AsioUdpSocket& socket, std::span<const std::uint8_t> data, const SockAddr* dest,
             std::optional<TimePoint> deadline);
  // Sends what the socket has held now (before it closes).
  void flush(AsioUdpSocket& socket);

 private:
  struct Staged {
    std::size_t offset = 0;
    std::size_t size = 0;
    SockAddr dest;  // len 0: the connected peer
    std::optional<TimePoint> deadline;
    int next = -1;
  };

  void wait();
  void onReady();
  void flushAll();

  asio::io_context& io_;
  int epfd_ = -1;
  asio::posix::stream_descriptor descriptor_;
  std::vector<AsioUdpSocket*> slots_;
  std::vector<int> freeSlots_;
  int depth_ = 0;

  std::vector<std::uint8_t> arena_;
  std::vector<Staged> staged_;
  std::vector<AsioUdpSocket*> dirty_;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};

  friend class AsioUdpSocket;
};

class AsioUdpSocket final : public UdpSocket, public std::enable_shared_from_this<AsioUdpSocket> {
 public:
  AsioUdpSocket(std::shared_ptr<UdpPoller> poller, UdpCallbacks callbacks)
      : poller_(std::move(poller)), io_(poller_->io()), callbacks_(std::move(callbacks)) {}
  ~AsioUdpSocket() override { close(); }

  std::error_code bind(std::uint16_t port) override { return bind("0.0.0.0", port); }
  std::error_code bind(const std::string& address, std::uint16_t port) override;
  std::error_code bindShared(const std::string& address, std::uint16_t port) override;
  std::error_code connect(const std::string& host, std::uint16_t port) override;
  void send(std::span<const std::uint8_t> data, std::optional<Duration> timeout = {}) override;
  void sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
              std::optional<Duration> timeout = {}) override;
  void sendToAddress(std::span<const std::uint8_t> data, const PeerAddress& to,
                     std::optional<Duration> timeout = {}) override;
  void receiveOnce(std::optional<Duration> timeout = {}) override;
  void close() override;
  void closeAfterSending() override;
  bool isClosed() const override { return closed_ || closingAfterSend_; }
  std::uint16_t localPort() const override;
  std::string localAddress() const override;
  std::optional<std::pair<std::string, std::uint16_t>> connectedPeer() const override;

  std::optional<std::uint64_t> inode() const;

  // From the poller.
  void onReadable() {
    readable_ = true;
    readLoop();
  }
  void onWritable() { flushQueue(); }
  // A held send the kernel would not take now: it waits for writability like any other.
  void queueBlocked(std::span<const std::uint8_t> data, const SockAddr& dest,
                    std::optional<TimePoint> deadline);
  void reportSendError(std::error_code ec);
  void markBound() { bound_ = true; }
  int fd() const { return fd_; }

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

  bool batched() const { return static_cast<bool>(callbacks_.onBatch); }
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
      n = dest ? ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, dest->get(), dest->len)
               : ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void transmit(std::span<const std::uint8_t> data, const SockAddr* dest, std::optional<TimePoint> deadline);
  void waitWritable();
  void flushQueue();
  void sendViaName(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
                   bool toPeer, std::optional<TimePoint> deadline);
  Resolution& resolve(const std::string& host);
  void onResolved(const std::string& host, const boost::system::error_code& ec,
                  const udp::resolver::results_type& r);
  void finishClosingIfDrained();

  void scheduleRead();
  void readLoop();
  void readOne(int& budget);
  void readBatch(int& budget);
  void readFailed(int e, int& budget);
  void deliver(std::span<const std::uint8_t> data, const sockaddr_storage& from, socklen_t fromLen);
  void completeWithError(std::error_code ec);
  void armTimer();
  void onTimer();
  void finishCallback() {
    if (--callbackDepth_ == 0 && closed_) callbacks_ = {};
  }

  std::shared_ptr<UdpPoller> poller_;
  asio::io_context& io_;
  int fd_ = -1;
  int slot_ = -1;
  UdpCallbacks callbacks_;
  int family_ = AF_UNSPEC;
  bool bound_ = false;
  bool closed_ = false;
  bool closingAfterSend_ = false;
  int callbackDepth_ = 0;

  // Receive state.
  bool pending_ = false;
  bool readable_ = false;            // input waits that the last read did not take (edge-triggered)
  std::uint64_t receiveSerial_ = 0;  // counts receiveOnce() calls, to see one made inside a callback
  bool inReadLoop_ = false;
  bool readScheduled_ = false;
  std::optional<TimePoint> deadline_;
  // The time-out timer is lazy: it stays armed at the earliest deadline and, when it fires early
  // (the receive was renewed with a later deadline), re-arms itself, so renewing a receive on
  // every datagram costs no timer cancellation. Made on the first receive with a time-out.
  std::unique_ptr<asio::steady_timer> timer_;
  bool timerArmed_ = false;
  TimePoint timerExpiry_{};
  std::uint64_t timerGeneration_ = 0;
  // The last sender, kept as text so that repeated datagrams from one peer format nothing.
  sockaddr_storage lastFrom_{};
  socklen_t lastFromLen_ = 0;
  std::string lastHost_;
  std::uint16_t lastPort_ = 0;

  // Send state.
  int stagedHead_ = -1;  // held sends (UdpPoller), in order
  int stagedTail_ = -1;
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

  friend class UdpPoller;
};

// --- the poller ---

int UdpPoller::add(AsioUdpSocket* socket, int fd) {
  int slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    slots_[static_cast<std::size_t>(slot)] = socket;
  } else {
    slot = static_cast<int>(slots_.size());
    slots_.push_back(socket);
  }
  epoll_event e{};
  e.events = EPOLLIN | EPOLLET;
  e.data.u64 = static_cast<std::uint64_t>(slot);
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e);
  return slot;
}

void UdpPoller::remove(int slot, int fd) {
  if (slot < 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  slots_[static_cast<std::size_t>(slot)] = nullptr;
  freeSlots_.push_back(slot);
}

void UdpPoller::watchWritable(int slot, int fd, bool on) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLET | (on ? EPOLLOUT : 0u);
  e.data.u64 = static_cast<std::uint64_t>(slot);
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e);
}

void UdpPoller::wait() {
  if (epfd_ < 0) return;
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [weak = weak_from_this()](const boost::system::error_code& ec) {
                           auto self = weak.lock();
                           if (!self || ec) return;
                           self->onReady();
                         });
}

void UdpPoller::onReady() {
  auto self = shared_from_this();
  // The loop's watch is registered again before the set is read: whatever becomes ready from here
  // on wakes it, so nothing that arrives between the read and the watch can be missed (a wake-up
  // that finds nothing left costs one empty read).
  wait();
  Scope scope(*this);
  epoll_event events[kEvents];
  int n;
  do {
    n = ::epoll_wait(epfd_, events, kEvents, 0);
    for (int i = 0; i < n; ++i) {
      const auto slot = static_cast<std::size_t>(events[i].data.u64);
      AsioUdpSocket* raw = slot < slots_.size() ? slots_[slot] : nullptr;
      if (!raw) continue;  // closed by an earlier callback of this wake-up
      const auto socket = raw->shared_from_this();
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) socket->onReadable();
      if ((events[i].events & EPOLLOUT) && !socket->closed_) socket->onWritable();
    }
  } while (n == kEvents);
}

void UdpPoller::stage(AsioUdpSocket& socket, std::span<const std::uint8_t> data, const SockAddr* dest,
                      std::optional<TimePoint> deadline) {
  Staged s;
  s.offset = arena_.size();
  s.size = data.size();
  if (dest) s.dest = *dest;
  s.deadline = deadline;
  arena_.insert(arena_.end(), data.begin(), data.end());
  const int index = static_cast<int>(staged_.size());
  staged_.push_back(s);
  if (socket.stagedTail_ < 0) {
    socket.stagedHead_ = index;
    dirty_.push_back(&socket);
  } else {
    staged_[static_cast<std::size_t>(socket.stagedTail_)].next = index;
  }
  socket.stagedTail_ = index;
  if (arena_.size() >= kStagedBytesLimit) flushAll();
}

void UdpPoller::flush(AsioUdpSocket& socket) {
  int index = std::exchange(socket.stagedHead_, -1);
  socket.stagedTail_ = -1;
  std::erase(dirty_, &socket);
  while (index >= 0) {
    // One sendmmsg for up to kBatch held datagrams.
    std::size_t count = 0;
    int first = index;
    for (int i = index; i >= 0 && count < kBatch; i = staged_[static_cast<std::size_t>(i)].next, ++count) {
      Staged& s = staged_[static_cast<std::size_t>(i)];
      iov_[count] = iovec{arena_.data() + s.offset, s.size};
      msgs_[count] = mmsghdr{};
      msgs_[count].msg_hdr.msg_iov = &iov_[count];
      msgs_[count].msg_hdr.msg_iovlen = 1;
      if (s.dest.len) {
        msgs_[count].msg_hdr.msg_name = &s.dest.storage;
        msgs_[count].msg_hdr.msg_namelen = s.dest.len;
      }
    }
    int sent;
    do {
      sent = ::sendmmsg(socket.fd_, msgs_.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // The send buffer is full: the rest waits for writability, in order.
        for (int i = first; i >= 0; i = staged_[static_cast<std::size_t>(i)].next) {
          const Staged& s = staged_[static_cast<std::size_t>(i)];
          socket.queueBlocked(std::span<const std::uint8_t>(arena_.data() + s.offset, s.size), s.dest,
                              s.deadline);
        }
        return;
      }
      // The first datagram failed; the others go on.
      socket.reportSendError(sysError(e));
      sent = 1;
    } else {
      socket.markBound();
      sent = std::max(sent, 1);
    }
    index = first;
    for (int k = 0; k < sent && index >= 0; ++k) index = staged_[static_cast<std::size_t>(index)].next;
  }
}

void UdpPoller::flushAll() {
  // A flush may report an error later, never close a socket now; the list is taken first all the same.
  while (!dirty_.empty()) {
    AsioUdpSocket* socket = dirty_.front();
    flush(*socket);
  }
  arena_.clear();
  staged_.clear();
}

// --- opening, binding, connecting ---

std::error_code AsioUdpSocket::ensureOpen(int family) {
  if (fd_ >= 0) {
    return family == family_ ? std::error_code{}
                             : std::make_error_code(std::errc::address_family_not_supported);
  }
  // Close-on-exec from the start: a program we start (the desktop's opener, and the browser it
  // may leave running) must not keep our ports bound.
  const int fd =
      ::socket(family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
  if (isClosed()) return UdpErrc::closed;
  const auto local = numericAddress(address, port);
  if (!local) return std::make_error_code(std::errc::invalid_argument);
  if (auto ec = ensureOpen(local->family())) return ec;
  if (::bind(fd_, local->get(), local->len) != 0) return sysError(errno);
  bound_ = true;
  return {};
}

std::error_code AsioUdpSocket::bindShared(const std::string& address, std::uint16_t port) {
  if (isClosed()) return UdpErrc::closed;
  const auto local = numericAddress(address, port);
  if (!local) return std::make_error_code(std::errc::invalid_argument);
  if (auto ec = ensureOpen(local->family())) return ec;
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return sysError(errno);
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

void AsioUdpSocket::sendToAddress(std::span<const std::uint8_t> data, const PeerAddress& to,
                                  std::optional<Duration> timeout) {
  if (isClosed()) return;
  if (!to) return UdpSocket::sendToAddress(data, to, timeout);
  const SockAddr dest = SockAddr::from(to);
  if (auto ec = ensureOpen(dest.family())) return reportSendError(ec);
  transmit(data, &dest, deadlineAfter(timeout));
}

std::size_t AsioUdpSocket::waitingSends() const {
  std::size_t n = sendQueue_.size();
  for (const auto& r : resolutions_) n += r.waiting.size();
  return n;
}

void AsioUdpSocket::transmit(std::span<const std::uint8_t> data, const SockAddr* dest,
                             std::optional<TimePoint> deadline) {
  if (sendQueue_.empty()) {
    if (poller_->holding()) {
      // Inside a wake-up: leaves with the socket's other sends at its end.
      poller_->stage(*this, data, dest, deadline);
      return;
    }
    if (sendNow(data, dest) >= 0) {
      bound_ = true;  // the first send binds a free port
      return;
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK) return reportSendError(sysError(e));
  }
  queueBlocked(data, dest ? *dest : SockAddr{}, deadline);
}

void AsioUdpSocket::queueBlocked(std::span<const std::uint8_t> data, const SockAddr& dest,
                                 std::optional<TimePoint> deadline) {
  if (waitingSends() >= kMaxWaitingSends)
    return reportSendError(std::make_error_code(std::errc::no_buffer_space));
  sendQueue_.push_back(Outgoing{std::vector<std::uint8_t>(data.begin(), data.end()), dest, deadline});
  waitWritable();
}

void AsioUdpSocket::waitWritable() {
  if (writeWaiting_ || closed_ || fd_ < 0) return;
  writeWaiting_ = true;
  poller_->watchWritable(slot_, fd_, true);
}

void AsioUdpSocket::flushQueue() {
  if (!writeWaiting_) return;
  while (!sendQueue_.empty()) {
    Outgoing& out = sendQueue_.front();
    if (out.deadline && Clock::now() > *out.deadline) {
      sendQueue_.pop_front();
      reportSendError(std::make_error_code(std::errc::timed_out));
      continue;
    }
    const ssize_t n = sendNow(out.data, out.dest.len ? &out.dest : nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the next writability event goes on
    const int e = errno;
    sendQueue_.pop_front();
    if (n < 0) reportSendError(sysError(e));
  }
  writeWaiting_ = false;
  if (!closed_ && fd_ >= 0) poller_->watchWritable(slot_, fd_, false);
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
  const int want = fd_ >= 0 ? family_ : AF_INET;
  for (const auto& entry : results) {
    const auto a = entry.endpoint().address();
    if ((a.is_v4() ? AF_INET : AF_INET6) == want) {
      chosen = a;
      break;
    }
    if (!chosen && fd_ < 0) chosen = a;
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
    if (!inReadLoop_ && readable_) scheduleRead();
  }
  armTimer();
}

void AsioUdpSocket::scheduleRead() {
  if (readScheduled_) return;
  readScheduled_ = true;
  asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->readScheduled_ = false;
      UdpPoller::Scope scope(*self->poller_);
      self->readLoop();
    }
  });
}

void AsioUdpSocket::readLoop() {
  if (closed_ || inReadLoop_ || fd_ < 0) return;
  auto self = shared_from_this();  // a callback may drop the owner's reference
  inReadLoop_ = true;
  int budget = kReadBudget;
  while (pending_ && readable_ && !closed_ && budget > 0) {
    if (batched())
      readBatch(budget);
    else
      readOne(budget);
  }
  inReadLoop_ = false;
  // Input left behind by the budget is read on a later turn (no new edge will announce it).
  if (budget <= 0 && pending_ && readable_ && !closed_) scheduleRead();
}

void AsioUdpSocket::readFailed(int e, int& budget) {
  if (e == EINTR) return;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    readable_ = false;  // all that waited is read: the next datagram announces itself
    return;
  }
  --budget;
  completeWithError(sysError(e));
}

void AsioUdpSocket::readOne(int& budget) {
  ReceiveSet& set = ReceiveSet::forThisThread();
  sockaddr_storage from;
  socklen_t fromLen = sizeof(from);
  // MSG_TRUNC makes the kernel answer the datagram's full length, so an oversized one is seen.
  const ssize_t n = ::recvfrom(fd_, set.slot(0), kMaxDatagram, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) return readFailed(errno, budget);
  --budget;
  if (static_cast<std::size_t>(n) > kMaxDatagram) return;  // dropped whole; the receive goes on
  deliver(std::span<const std::uint8_t>(set.slot(0), static_cast<std::size_t>(n)), from, fromLen);
}

void AsioUdpSocket::readBatch(int& budget) {
  ReceiveSet& set = ReceiveSet::forThisThread();
  const std::size_t want = std::min<std::size_t>(kBatch, static_cast<std::size_t>(budget));
  for (std::size_t i = 0; i < want; ++i) {
    set.iov[i] = iovec{set.slot(i), kMaxDatagram};
    set.msgs[i] = mmsghdr{};
    set.msgs[i].msg_hdr.msg_iov = &set.iov[i];
    set.msgs[i].msg_hdr.msg_iovlen = 1;
    set.msgs[i].msg_hdr.msg_name = &set.from[i];
    set.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  const int n = ::recvmmsg(fd_, set.msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (n < 0) return readFailed(errno, budget);
  budget -= n;
  // A short read took all that waited: a datagram that comes after it announces itself anew.
  if (static_cast<std::size_t>(n) < want) readable_ = false;
  std::size_t count = 0;
  for (int i = 0; i < n; ++i) {
    const mmsghdr& m = set.msgs[static_cast<std::size_t>(i)];
    if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than kMaxDatagram: dropped whole
    const auto k = static_cast<std::size_t>(i);
    const PeerAddress from = peerOf(set.from[k]);
    set.out[count++] = ReceivedDatagram{std::span<const std::uint8_t>(set.slot(k), m.msg_len),
                                        &set.host(k, m.msg_hdr.msg_namelen), from.port, from};
  }
  if (count == 0 || !callbacks_.onBatch) return;
  ++callbackDepth_;
  callbacks_.onBatch(*this, std::span<const ReceivedDatagram>(set.out.data(), count));
  finishCallback();
}

void AsioUdpSocket::deliver(std::span<const std::uint8_t> data, const sockaddr_storage& from,
                            socklen_t fromLen) {
  if (!sameAddress(from, fromLen, lastFrom_, lastFromLen_)) {
    hostTextOf(from, lastHost_);
    lastPort_ = peerOf(from).port;
    std::memcpy(&lastFrom_, &from, fromLen);
    lastFromLen_ = fromLen;
  }
  pending_ = false;
  const std::uint64_t serial = receiveSerial_;
  bool done = true;
  if (callbacks_.onDatagram) {
    ++callbackDepth_;
    done = callbacks_.onDatagram(*this, data, lastHost_, lastPort_);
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
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(io_);
  timerArmed_ = true;
  timerExpiry_ = *deadline_;
  timer_->expires_at(timerExpiry_);  // drops an earlier wait, whose handler then sees an old generation
  timer_->async_wait(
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

AsioUdpFactory::AsioUdpFactory(AsioQueue& queue) : poller_(std::make_shared<UdpPoller>(queue.context())) {
  poller_->start();
}
AsioUdpFactory::~AsioUdpFactory() = default;

UdpSocketPtr AsioUdpFactory::create(UdpCallbacks callbacks) {
  std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  auto socket = std::make_shared<AsioUdpSocket>(poller_, std::move(callbacks));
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
