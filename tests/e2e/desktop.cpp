#include "desktop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// An unconnected UDP socket on all addresses; -1 if none.
int unconnectedSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The desktop's own stand-in resolver on loopback, which takes the look-ups' queries and answers none.
int resolverSocket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

// A name look-up's socket: connected to the resolver, one query sent.
int lookUpSocket(std::uint16_t resolverPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  resolver.sin_port = htons(resolverPort);
  resolver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) == 0) {
    const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00";
    (void)::send(fd, query, sizeof query - 1, 0);
  }
  return fd;
}

}  // namespace

Desktop::Desktop(const NetnsLab::Host* host) : host_(host) {
  here([&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only calls that are safe after a fork in a process with threads. The test's descriptors
      // are not the other program's.
      ::close_range(3, ~0U, 0);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
      const int fd = unconnectedSocket();
      if (fd < 0) ::_exit(1);
      char buffer[2048];
      for (;;) (void)::recv(fd, buffer, sizeof buffer, 0);
    }
    otherUser_ = pid;
  });
  here([&] { resolver_ = resolverSocket(resolverPort_); });
  lookUps_ = std::thread([this] {
    while (!stopping_ && resolver_ >= 0) {
      int fd = -1;
      here([&] { fd = lookUpSocket(resolverPort_); });
      std::this_thread::sleep_for(200ms);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(100ms);
    }
  });
}

Desktop::~Desktop() {
  stopping_ = true;
  if (lookUps_.joinable()) lookUps_.join();
  if (longLived_ >= 0) ::close(longLived_);
  if (resolver_ >= 0) ::close(resolver_);
  if (otherUser_ > 0) {
    ::kill(otherUser_, SIGKILL);
    ::waitpid(otherUser_, nullptr, 0);
  }
}

void Desktop::here(const std::function<void()>& fn) const {
  if (host_)
    NetnsLab::runIn(*host_, fn);
  else
    fn();
}

bool Desktop::otherUserRunning() {
  if (otherUser_ <= 0) return false;
  // A child that could not drop its rights has exited: reaped here, so that nothing ends its pid later.
  if (::waitpid(otherUser_, nullptr, WNOHANG) == 0) return true;
  otherUser_ = -1;
  return false;
}

bool Desktop::openLongLivedSocket() {
  here([&] { longLived_ = unconnectedSocket(); });
  return longLived_ >= 0;
}

}  // namespace zarn::e2e
