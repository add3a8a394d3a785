#include "platform/linux/proc_port_table.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/socket_holder.h"

namespace zarn::platform::linux_impl {
namespace {

std::optional<std::string> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

std::optional<std::vector<UdpTableEntry>> ProcPortTable::read() {
  const auto v4 = readAll(dir_ / "udp");
  const auto v6 = readAll(dir_ / "udp6");
  if (!v4 && !v6) return std::nullopt;
  std::vector<UdpTableEntry> entries;
  if (v4) entries = parseProcNetUdp(*v4, false);
  if (v6) {
    auto more = parseProcNetUdp(*v6, true);
    entries.insert(entries.end(), more.begin(), more.end());
  }
  return entries;
}

std::optional<std::uint32_t> ProcPortTable::ownUid() const {
  return static_cast<std::uint32_t>(geteuid());
}

std::optional<std::string> ProcPortTable::holderOf(std::uint64_t inode) const {
  auto search = findSocketHolder(inode);
  if (!search.holder) return std::nullopt;
  return std::move(search.holder->name);
}

}  // namespace zarn::platform::linux_impl
