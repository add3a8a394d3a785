// Receiving: recvmmsg for the batch sockets, one datagram per queued receive for the others, into
// one set of buffers per thread.
#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>

#include "platform/linux/asio_udp_socket.h"

namespace zarn::platform::linux_impl {
namespace {

// Datagrams read from one socket in one go before the loop gets a turn for other work.
constexpr int kReadBudget = 64;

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
  if (static_cast<std::size_t>(n) > kMaxDatagram)
    return countOversized(1);  // dropped whole; the receive goes on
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
  std::size_t oversized = 0;
  for (int i = 0; i < n; ++i) {
    const mmsghdr& m = set.msgs[static_cast<std::size_t>(i)];
    if (m.msg_hdr.msg_flags & MSG_TRUNC) {  // larger than kMaxDatagram: dropped whole
      ++oversized;
      continue;
    }
    const auto k = static_cast<std::size_t>(i);
    const PeerAddress from = peerOf(set.from[k]);
    set.out[count++] = ReceivedDatagram{std::span<const std::uint8_t>(set.slot(k), m.msg_len),
                                        &set.host(k, m.msg_hdr.msg_namelen), from.port, from};
  }
  if (oversized > 0) countOversized(oversized);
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

}  // namespace zarn::platform::linux_impl
