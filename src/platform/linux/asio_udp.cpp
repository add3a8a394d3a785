/*
 * Makes UDP sockets that share one poller and remembers them weakly, so the factory can list their
 * inodes without keeping them alive.
 */
#include "platform/linux/asio_udp.h"

#include "platform/linux/asio_udp_socket.h"
#include "platform/linux/udp_poller.h"

namespace zarn::platform::linux_impl {

AsioUdpFactory::AsioUdpFactory(AsioQueue& queue) : poller_(std::make_shared<UdpPoller>(queue.context())) {
  poller_->start();
}
AsioUdpFactory::~AsioUdpFactory() = default;

UdpSocketPtr AsioUdpFactory::create(UdpCallbacks callbacks) {
  // Entries of destroyed sockets stay in the list until the next create() sweeps them out here.
  std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  auto socket = std::make_shared<AsioUdpSocket>(poller_, std::move(callbacks));
  sockets_.push_back(socket);
  return socket;
}

std::vector<std::uint64_t> AsioUdpFactory::ownSocketInodes() const {
  std::vector<std::uint64_t> out;
  for (const auto& w : sockets_) {
    // A socket that is closed or not yet opened has no inode and is left out.
    if (auto s = w.lock())
      if (auto inode = s->inode()) out.push_back(*inode);
  }
  return out;
}

}  // namespace zarn::platform::linux_impl
