#include "platform/linux/ptrace_scope_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform::linux_impl {

std::optional<PtraceScope> readPtraceScope(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional(PtraceScope::noYama) : std::nullopt;
  char text[16];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parsePtraceScope(std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace zarn::platform::linux_impl
