// The UDP socket facility on Asio: non-blocking sockets on the main queue's io_context.
//
// Receiving: a socket reads only while a receive is queued. When one is, the socket reads the
// kernel's queue directly (recvfrom, up to a small batch per turn of the loop) and waits for
// readability only when the queue is empty, so a busy relay socket costs one system call per
// datagram and no allocation: each socket reuses one receive buffer and the sender's host text.
// Datagrams larger than kMaxDatagram are dropped whole (never cut short) and the receive goes on.
//
// Sending: a datagram leaves at once; only when the kernel's send buffer is full is it copied
// into a queue that drains on writability, where a send time-out drops what waited too long.
// Host names (the relay server's, a listed server's) are resolved off the loop and the datagrams
// that wait for them are sent once the address is known; numeric addresses never wait.
//
// Errors reach the callbacks on the main queue: std::errc values from the kernel (a connected
// peer that refuses datagrams gives std::errc::connection_refused) and UdpErrc::receiveTimeout.
// A send error is always reported from a later turn of the loop, never from inside send().
#pragma once

#include <memory>
#include <vector>

#include "platform/linux/asio_queue.h"
#include "platform/udp.h"

namespace zarn::platform::linux_impl {

class AsioUdpSocket;

class AsioUdpFactory final : public UdpFactory {
 public:
  explicit AsioUdpFactory(AsioQueue& queue);
  ~AsioUdpFactory() override;

  UdpSocketPtr create(UdpCallbacks callbacks) override;
  // The inode of every open socket made here (fstat of its descriptor), as /proc/net/udp lists it.
  std::vector<std::uint64_t> ownSocketInodes() const override;

 private:
  AsioQueue& queue_;
  std::vector<std::weak_ptr<AsioUdpSocket>> sockets_;
};

}  // namespace zarn::platform::linux_impl
