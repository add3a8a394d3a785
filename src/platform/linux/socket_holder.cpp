#include "platform/linux/socket_holder.h"

#include <charconv>
#include <fstream>
#include <string_view>

#include "util/log.h"

namespace zarn::platform::linux_impl {
namespace {

// The process's name as a console line shows it: any user names his processes as he likes, escape
// sequences included.
std::string processName(const std::filesystem::path& process) {
  std::ifstream in(process / "comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return "?";
  return util::log::outside(name);
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

SocketSearch findSocketHolder(std::uint64_t inode, const std::filesystem::path& proc) {
  SocketSearch out;
  if (inode == 0) return out;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator(proc, ec)) {
    const auto pid = number<pid_t>(process.path().filename().string());
    if (!pid) continue;
    std::error_code fdError;
    std::filesystem::directory_iterator fds(process.path() / "fd", fdError);
    // A process that ends meanwhile is not there any more (ENOENT); one we may not look into is.
    if (fdError == std::errc::permission_denied) out.someHidden = true;
    if (fdError) continue;
    for (const auto& fd : fds) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(fd.path(), linkError).string() != wanted) continue;
      const auto fdNumber = number<int>(fd.path().filename().string());
      if (!fdNumber) continue;
      out.holder =
          SocketHolder{*pid, *fdNumber, processName(process.path()) + " (pid " + std::to_string(*pid) + ")"};
      return out;
    }
  }
  return out;
}

}  // namespace zarn::platform::linux_impl
