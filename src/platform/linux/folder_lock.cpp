#include "platform/linux/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace zarn::platform::linux_impl {
namespace {

std::optional<pid_t> pidIn(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || end == text || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

FolderLock::Result FolderLock::acquire(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return Failed{"cannot open " + (folder / kFolderLockFile).string() + ": " + std::strerror(errno)};
  Result result = acquire(fd, folder);
  ::close(fd);
  return result;
}

FolderLock::Result FolderLock::acquire(int folder, const std::filesystem::path& shown) {
  const std::filesystem::path path = shown / kFolderLockFile;
  // Never through a link: the file is truncated and written below, and a link planted at its name
  // would aim that at a file of the user's.
  const int fd =
      ::openat(folder, kFolderLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Failed{"cannot open " + path.string() + ": " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    Result result = error == EWOULDBLOCK
                        ? Result(Busy{pidIn(fd)})
                        : Result(Failed{"cannot lock " + path.string() + ": " + std::strerror(error)});
    ::close(fd);
    return result;
  }
  // Ours now: say who holds it. A failed write only leaves the message without a process id.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  // Closing the only descriptor of the open file releases the lock. The file stays: removing it
  // here could remove one that a starting instance has just opened and locked.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zarn::platform::linux_impl
