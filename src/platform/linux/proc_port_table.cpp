#include "platform/linux/proc_port_table.h"

#include <unistd.h>

#include <cstdlib>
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

std::uint32_t gameUserOf(std::uint32_t euid, const char* sudoUid) {
  if (euid != 0 || !sudoUid || !*sudoUid) return euid;
  std::uint64_t uid = 0;
  for (const char* c = sudoUid; *c; ++c) {
    if (*c < '0' || *c > '9') return euid;
    uid = uid * 10 + static_cast<std::uint64_t>(*c - '0');
    if (uid >= 0xFFFFFFFFu) return euid;  // (uid_t)-1 names nobody
  }
  return static_cast<std::uint32_t>(uid);
}

ProcPortTable::ProcPortTable(std::filesystem::path dir)
    : dir_(std::move(dir)),
      gameUser_(gameUserOf(static_cast<std::uint32_t>(::geteuid()), std::getenv("SUDO_UID"))) {}

std::optional<std::string> ProcPortTable::holderOf(std::uint64_t inode) const {
  auto search = findSocketHolder(inode);
  if (!search.holder) return std::nullopt;
  return std::move(search.holder->name);
}

}  // namespace zarn::platform::linux_impl
