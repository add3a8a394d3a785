#include "platform/ptrace_scope.h"

namespace zarn::platform {

std::optional<PtraceScope> parsePtraceScope(std::optional<std::string_view> fileText) {
  if (!fileText) return PtraceScope::noYama;
  std::string_view text = *fileText;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text == "0") return PtraceScope::classic;
  if (text == "1") return PtraceScope::descendants;
  if (text == "2") return PtraceScope::adminOnly;
  if (text == "3") return PtraceScope::noAttach;
  return std::nullopt;
}

std::string_view ptraceScopeText(PtraceScope scope) {
  switch (scope) {
    case PtraceScope::noYama:
      return "no Yama";
    case PtraceScope::classic:
      return "0";
    case PtraceScope::descendants:
      return "1";
    case PtraceScope::adminOnly:
      return "2";
    case PtraceScope::noAttach:
      return "3";
  }
  return "no Yama";
}

SharingRefusal expectedSharing(PtraceScope scope, const SharingParties& parties) {
  if (!parties.zarnIsRoot && !parties.sameUser) return SharingRefusal::anotherUser;
  bool allowed = false;
  switch (scope) {
    case PtraceScope::noYama:
    case PtraceScope::classic:
      allowed = true;
      break;
    case PtraceScope::descendants:
      allowed = parties.zarnIsRoot || parties.gameIsDescendant;
      break;
    case PtraceScope::adminOnly:
      allowed = parties.zarnIsRoot;
      break;
    case PtraceScope::noAttach:
      allowed = false;
      break;
  }
  return allowed ? SharingRefusal::none : SharingRefusal::notPermitted;
}

}  // namespace zarn::platform
