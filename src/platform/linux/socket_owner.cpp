#include "platform/linux/socket_owner.h"

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace zarn::platform::linux_impl {

int socketOwnedBy(std::uint32_t uid, int domain, int type) {
  if (uid == static_cast<std::uint32_t>(::geteuid())) return ::socket(domain, type, 0);
  int fd = -1;
  int error = 0;
  try {
    std::thread maker([&] {
      // The thread's file-system user is what the kernel gives the socket as its owner; setfsuid
      // tells success only by the identity it then reports.
      ::setfsuid(uid);
      if (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != uid) {
        error = EPERM;
        return;
      }
      fd = ::socket(domain, type, 0);
      if (fd < 0) error = errno;
    });
    maker.join();
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  errno = error;
  return fd;
}

std::optional<std::uint32_t> socketOwner(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(status.st_uid);
}

}  // namespace zarn::platform::linux_impl
