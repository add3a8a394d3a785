#include "platform/linux/pidfd_socket_sharing.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/proc_port_table.h"
#include "platform/linux/socket_holder.h"

namespace zarn::platform::linux_impl {
namespace {

// The descriptor stays ours for as long as this object lives.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

SharingOutcome refusedBy(int error, std::string holder) {
  SharingOutcome out{SharingRefusal::failed, std::error_code(error, std::system_category()),
                     std::move(holder)};
  switch (error) {
    case EPERM:
    case EACCES:
      out.refusal = SharingRefusal::notPermitted;
      break;
    case ESRCH:   // the process ended
    case ENOENT:  // so did its entry in /proc
    case EBADF:
      out.refusal = SharingRefusal::processGone;
      break;
    case ENOSYS:
      out.refusal = SharingRefusal::unsupported;
      break;
    default:
      break;
  }
  return out;
}

// No process that we may look into holds the socket. It is another user's only where its owner
// is: where it is ours, or gone from the table, its process ended while we looked.
SharingRefusal unfound(std::uint64_t inode, bool someHidden) {
  if (!someHidden) return SharingRefusal::processGone;
  const auto table = ProcPortTable().read();
  if (!table) return SharingRefusal::anotherUser;
  for (const UdpTableEntry& entry : *table)
    if (entry.inode == inode)
      return entry.uid == ::geteuid() ? SharingRefusal::processGone : SharingRefusal::anotherUser;
  return SharingRefusal::processGone;
}

}  // namespace

SharingOutcome PidfdSocketSharing::allowAddressReuse(std::uint64_t inode) {
  const SocketSearch search = findSocketHolder(inode);
  if (!search.holder) return {unfound(inode, search.someHidden), {}, {}};
  const SocketHolder& holder = *search.holder;

  const OwnedFd process{static_cast<int>(::syscall(SYS_pidfd_open, holder.pid, 0))};
  if (process.fd < 0) return refusedBy(errno, holder.name);
  const OwnedFd socket{static_cast<int>(::syscall(SYS_pidfd_getfd, process.fd, holder.fd, 0))};
  if (socket.fd < 0) return refusedBy(errno, holder.name);
  // The process may have closed that descriptor and opened another under its number meanwhile.
  struct stat status {};
  if (::fstat(socket.fd, &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_ino != inode)
    return {SharingRefusal::processGone, {}, holder.name};
  // SO_REUSEPORT, never SO_REUSEADDR: Linux lets only sockets of the game's own user bind beside
  // a socket that allows the one, and any user's socket that asks for it beside the other.
  const int on = 1;
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return refusedBy(errno, holder.name);
  return {SharingRefusal::none, {}, holder.name};
}

}  // namespace zarn::platform::linux_impl
