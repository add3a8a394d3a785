// The UDP socket table of the running system, read from procfs.
#pragma once

#include <filesystem>

#include "platform/port_table.h"

namespace zarn::platform::linux_impl {

class ProcPortTable final : public PortTable {
 public:
  // `dir` holds the files "udp" and "udp6" (the default is the process's /proc/net).
  explicit ProcPortTable(std::filesystem::path dir = "/proc/net") : dir_(std::move(dir)) {}
  // Both tables, IPv4 first; nothing when neither can be read (a missing udp6 alone, on a system
  // without IPv6, is not a failure).
  std::optional<std::vector<UdpTableEntry>> read() override;
  // The effective uid of this process: the table shows it as a socket's owner.
  std::optional<std::uint32_t> ownUid() const override;
  // Walks /proc/<pid>/fd for the socket; readable only for this user's processes (or as root).
  std::optional<std::string> holderOf(std::uint64_t inode) const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace zarn::platform::linux_impl
