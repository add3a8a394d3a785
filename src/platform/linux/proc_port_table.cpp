#include "platform/linux/proc_port_table.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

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
  if (inode == 0) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(fd.path(), linkError).string() != wanted) continue;
      std::string name = readAll(process.path() / "comm").value_or("?");
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      return name + " (pid " + pid + ")";
    }
  }
  return std::nullopt;
}

}  // namespace zarn::platform::linux_impl
