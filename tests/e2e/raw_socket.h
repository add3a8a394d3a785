// A bound UDP socket of a test's, aimed at one target, closed when it goes: for the end-to-end
// tests that stand for many outside senders, each from an address and port of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "fakes/raknet_frames.h"

namespace zarn::e2e {

class RawSocket {
 public:
  // Bound to `address` (a free port), sending to targetHost:targetPort; ok() false when it cannot bind.
  RawSocket(const std::string& address, const std::string& targetHost, std::uint16_t targetPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    target_.sin_family = AF_INET;
    target_.sin_port = htons(targetPort);
    ::inet_pton(AF_INET, targetHost.c_str(), &target_.sin_addr);
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const fakes::Bytes& datagram) const {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
             sizeof target_);
  }
  // Waits up to `limit` for a datagram whose first byte is `id`.
  bool awaitId(std::uint8_t id, std::chrono::milliseconds limit) const {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    std::uint8_t buffer[2048];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 && buffer[0] == id) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  sockaddr_in target_{};
};

}  // namespace zarn::e2e
