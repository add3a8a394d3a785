// The UDP socket table of the running system, read from procfs.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/port_table.h"

namespace zarn::platform::linux_impl {

// The user whose sockets may be the game's: the effective user `euid`, or, where that is root and
// SUDO_UID (`sudoUid`, as the environment holds it; null: unset) names a user by a plain decimal
// number, the user who ran sudo: zarn started with sudo serves that user's game.
std::uint32_t gameUserOf(std::uint32_t euid, const char* sudoUid);

class ProcPortTable final : public PortTable {
 public:
  // `dir` holds the files "udp" and "udp6" (the default is the process's /proc/net).
  explicit ProcPortTable(std::filesystem::path dir = "/proc/net");
  // Both tables, IPv4 first; nothing when neither can be read (a missing udp6 alone, on a system
  // without IPv6, is not a failure).
  std::optional<std::vector<UdpTableEntry>> read() override;
  // The game's user (gameUserOf this process's effective uid and SUDO_UID): the table shows a
  // socket's owner by uid.
  std::optional<std::uint32_t> ownUid() const override { return gameUser_; }
  // Walks /proc/<pid>/fd for the socket; readable only for this user's processes (or as root).
  std::optional<std::string> holderOf(std::uint64_t inode) const override;

 private:
  std::filesystem::path dir_;
  std::uint32_t gameUser_;
};

}  // namespace zarn::platform::linux_impl
