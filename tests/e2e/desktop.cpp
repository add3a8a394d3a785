#include "desktop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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

// A name look-up's socket: connected to the loopback resolver, one query sent.
int lookUpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  resolver.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.53", &resolver.sin_addr);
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
      // Only calls that are safe after a fork in a process with threads.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
      const int fd = unconnectedSocket();
      if (fd < 0) ::_exit(1);
      char buffer[2048];
      for (;;) (void)::recv(fd, buffer, sizeof buffer, 0);
    }
    otherUser_ = pid;
  });
  lookUps_ = std::thread([this] {
    while (!stopping_) {
      int fd = -1;
      here([&] { fd = lookUpSocket(); });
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
