/*
 * Reads the process's descriptor limit, counts the open descriptors through /proc, and can raise
 * the soft limit to the hard one.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

namespace zarn::platform {

std::optional<std::size_t> spareDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::size_t{0};
  std::size_t open = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++open;
  }
  closedir(dir);
  // The directory's own descriptor was counted and is closed again.
  open = open > 0 ? open - 1 : 0;
  const auto cur = static_cast<std::size_t>(limit.rlim_cur);
  // The limit can be lowered below what is already open; the subtraction would then wrap round to
  // a huge number.
  return cur > open ? cur - open : 0;
}

std::optional<DescriptorLimit> raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // Both fields start at the old limit, so an unchanged limit reports before equal to after.
  DescriptorLimit result{static_cast<std::uint64_t>(limit.rlim_cur),
                         static_cast<std::uint64_t>(limit.rlim_cur)};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  result.after = static_cast<std::uint64_t>(limit.rlim_cur);
  return result;
}

}  // namespace zarn::platform
