// Socket sharing on Linux: the socket's descriptor is taken from the process that holds it
// (pidfd_open, then pidfd_getfd: Linux 5.6 and later), SO_REUSEPORT is set on that duplicate, and
// the duplicate is closed at once; the process keeps its socket as it was, with the one option
// more, for as long as the socket lives (past zarn's end too).
//
// The kernel allows pidfd_getfd where it allows ptrace attach: a process of the same user, or any
// process for root; Yama's kernel.yama.ptrace_scope 1 narrows it to the caller's own descendants
// (a game started by zarn), 2 to root, 3 to nobody. /proc/<pid>/fd, where the holder is found, is
// readable only for the same user or root.
#pragma once

#include "platform/socket_sharing.h"

namespace zarn::platform::linux_impl {

class PidfdSocketSharing final : public SocketSharing {
 public:
  SharingOutcome allowAddressReuse(std::uint64_t inode) override;
};

}  // namespace zarn::platform::linux_impl
