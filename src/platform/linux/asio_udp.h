// The UDP socket facility on Asio: non-blocking sockets on the main queue's io_context.
//
// Waiting: every socket of a factory sits in one epoll set of our own from the moment it is
// opened (registered once, edge-triggered input), and the loop watches that set as one
// descriptor. A wake-up takes the ready sockets and reads each one's kernel queue directly.
//
// Receiving: a socket reads only while a receive is queued. A socket with a batch callback reads
// up to 32 datagrams per recvmmsg and hands them over in one call; any other reads one datagram
// per queued receive. All sockets of a thread read into one shared set of receive buffers, so no
// socket keeps a buffer of its own, and nothing is allocated per datagram. Datagrams larger than
// kMaxDatagram are dropped whole (never cut short) and the receive goes on.
//
// Sending: inside a wake-up a datagram is copied into the wake-up's send area and every socket's
// datagrams leave together at its end, one sendmmsg per socket, in the order sent (a close sends
// what was held first). Outside a wake-up a datagram leaves at once. Only when the kernel's send
// buffer is full is it copied into a queue that drains on writability, where a send time-out
// drops what waited too long.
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
class UdpPoller;

class AsioUdpFactory final : public UdpFactory {
 public:
  explicit AsioUdpFactory(AsioQueue& queue);
  ~AsioUdpFactory() override;

  UdpSocketPtr create(UdpCallbacks callbacks) override;
  // The inode of every open socket made here (fstat of its descriptor), as /proc/net/udp lists it.
  std::vector<std::uint64_t> ownSocketInodes() const override;

 private:
  std::shared_ptr<UdpPoller> poller_;
  std::vector<std::weak_ptr<AsioUdpSocket>> sockets_;
};

}  // namespace zarn::platform::linux_impl
