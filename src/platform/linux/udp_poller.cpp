#include "platform/linux/udp_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/linux/asio_udp_socket.h"

namespace zarn::platform::linux_impl {
namespace {

// Bytes of sends held for the end of a wake-up before they are sent at once.
constexpr std::size_t kStagedBytesLimit = 1 << 20;
// Readiness events taken from the kernel per call.
constexpr int kEvents = 128;

}  // namespace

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

}  // namespace zarn::platform::linux_impl
