// The epoll set of a UDP factory and the sends held during a wake-up (see asio_udp.h).
// Shared by the files of the facility only.
#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/linux/udp_address.h"
#include "platform/main_queue.h"

namespace zarn::platform::linux_impl {

// Datagrams per recvmmsg and per sendmmsg.
inline constexpr std::size_t kBatch = 32;

class AsioUdpSocket;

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

}  // namespace zarn::platform::linux_impl
