// What sharing the game's socket comes to on this machine, for the real-kernel tests that need
// it: the kernel's rule (platform::expectedSharing) under this machine's Yama ptrace_scope, so
// that a case the kernel refuses is expected as a refusal.
#pragma once

#include <unistd.h>

#include <optional>

#include "platform/linux/ptrace_scope_file.h"
#include "platform/ptrace_scope.h"

namespace zarn::e2e {

// Nothing where the scope cannot be read.
inline std::optional<platform::SharingRefusal> sharingHere(const platform::SharingParties& parties) {
  const auto scope = platform::linux_impl::readPtraceScope();
  if (!scope) return std::nullopt;
  return platform::expectedSharing(*scope, parties);
}

// zarn run by the test as the test's own user, the game a process of the test (not zarn's child).
inline std::optional<platform::SharingRefusal> sharingWithTheTestsGame() {
  return sharingHere({::geteuid() == 0, true, false});
}

}  // namespace zarn::e2e
