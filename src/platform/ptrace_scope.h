// Who may take another process's socket, as the kernel decides it.
//
// Socket sharing takes the game's descriptor with pidfd_getfd, which the kernel allows where it
// would allow a ptrace attach. Without Yama (or with kernel.yama.ptrace_scope 0) that is any
// process of the same user, and any process for root. Yama narrows it:
//
//   ptrace_scope   who may attach (besides the same-user rule)
//   1              only to one's own descendants (a game that zarn started), or root
//   2              root alone
//   3              nobody, root included (and the setting stays until the next boot)
//
// /proc/sys/kernel/yama/ptrace_scope holds the number; a kernel without Yama has no such file.
// A process of another user stays closed to a user without root whatever Yama says: its
// /proc/<pid>/fd cannot be read, so its socket is not even found.
#pragma once

#include <optional>
#include <string_view>

#include "platform/socket_sharing.h"

namespace zarn::platform {

enum class PtraceScope {
  noYama,       // no such file: the kernel has no Yama
  classic,      // 0: the same user, or root
  descendants,  // 1
  adminOnly,    // 2
  noAttach,     // 3
};

// The file's text ("1\n"); nothing for the absent file gives noYama, a text that is no scope
// gives nothing.
std::optional<PtraceScope> parsePtraceScope(std::optional<std::string_view> fileText);

// The number as the file shows it, "no Yama" for noYama: for lines that name the setting.
std::string_view ptraceScopeText(PtraceScope scope);

// zarn's side and the game's, as the kernel's check sees them.
struct SharingParties {
  bool zarnIsRoot = false;
  bool sameUser = false;          // the game runs as zarn's user
  bool gameIsDescendant = false;  // zarn started the game (or started what started it)
};

// What taking the game's socket comes to under that scope: none (shared), anotherUser (its
// process cannot even be looked into) or notPermitted (found, and the kernel refused it).
SharingRefusal expectedSharing(PtraceScope scope, const SharingParties& parties);

}  // namespace zarn::platform
