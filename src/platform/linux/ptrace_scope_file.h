// This machine's Yama ptrace_scope, read from procfs.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/ptrace_scope.h"

namespace zarn::platform::linux_impl {

inline constexpr const char* kPtraceScopeFile = "/proc/sys/kernel/yama/ptrace_scope";

// noYama where the file is absent; nothing where it is there but cannot be read or holds no
// scope.
std::optional<PtraceScope> readPtraceScope(const std::filesystem::path& file = kPtraceScopeFile);

}  // namespace zarn::platform::linux_impl
