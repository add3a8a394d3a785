// Which process holds a socket, found by the socket's kernel inode in /proc/<pid>/fd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zarn::platform::linux_impl {

struct SocketHolder {
  pid_t pid = 0;
  int fd = -1;       // the descriptor's number in that process
  std::string name;  // "mcpe (pid 812)", the process's name as console lines show it
};

struct SocketSearch {
  std::optional<SocketHolder> holder;
  // Some process's descriptors could not be read (another user's, unless we are root): a socket
  // not found may be held there.
  bool someHidden = false;
};

// The first process (in /proc's order) with a descriptor on socket `inode`.
SocketSearch findSocketHolder(std::uint64_t inode, const std::filesystem::path& proc = "/proc");

}  // namespace zarn::platform::linux_impl
