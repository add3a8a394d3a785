// Which folder the data folder is, who besides zarn's user can make, replace or remove names in
// it or on the way to it, and what the start makes of it.
//
// The folder itself. Another user who can write it can plant a link where zarn writes, or a file
// of his own where zarn reads (the ban list, the permissions, the hosting configurations):
//
//   folder owner           group or others may write   verdict
//   zarn's user            no                          fine
//   zarn's user            yes (sticky or not)         warn: the user made it so; say how to undo it
//   root (not zarn's user) no                          fine (root can do anything anyway)
//   root (not zarn's user) yes                         refuse: a shared folder such as /tmp
//   any other user         -                           refuse: he can do anything in it
//
// The sticky bit keeps others from removing or renaming zarn's files, not from making new names,
// so it changes the warning's words, not the verdict.
//
// The way to it. The folder is opened once, at the start, and every file is reached through that
// open folder, so nothing done to a name while zarn runs moves its files. What remains is the
// next start: whoever can replace a name on the way (a folder above, or a link followed on the
// way, such as a --data-dir in a shared folder that another user made a link) chooses which
// folder that start opens: one of his, or another of the host's own folders. So the path is
// walked name by name from "/" (links resolved there and then, never by the kernel's walk), and
// for every name the folder that holds it is judged: who can replace that name?
//
//   holding folder owner   group or others may write   verdict for the name in it
//   another user           -                           refuse: he can replace it
//   zarn's user or root    no                          fine
//   zarn's user or root    yes, sticky                 fine when the name is zarn's user's or
//                                                      root's; else refuse: its owner can replace it
//   zarn's user            yes, not sticky             warn: the user made it so; say how to undo it
//   root                   yes, not sticky             refuse: anybody can replace it
//
// Access lists are not looked at. The verdicts are pure functions of owners and modes.
//
// Inside a user namespace that does not map them (a sandbox, a container, a test's own network
// namespace) root's files and every other user's outside it show as owned by the overflow uid
// ("nobody"): the system's "/" and "/tmp" are among them, and nothing inside the namespace can
// write them. There that uid counts as root's (`outsideOwner`); in the initial namespace, where
// every uid is mapped, it is a user like any other.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform::linux_impl {

struct DataFolderVerdict {
  enum class Kind { fine, warn, refuse };
  Kind kind = Kind::fine;
  // For warn and refuse: what is wrong and what to do, to follow "the data folder <path>".
  std::string text;
};

// The verdict for a folder owned by `owner` with permission bits `mode` (st_mode or its lower
// twelve bits), as seen by a process running as `self`.
// `outsideOwner`: the uid that owners unmapped in zarn's user namespace show as, when it is not the
// initial namespace (none there).
DataFolderVerdict judgeDataFolder(uid_t owner, mode_t mode, uid_t self, const std::filesystem::path& folder,
                                  std::optional<uid_t> outsideOwner = std::nullopt);

// One name on the way to the data folder: the folder that holds it, the name's own owner and
// whether it is a link.
struct PathStep {
  std::filesystem::path holder;  // the folder that holds the name
  uid_t holderOwner = 0;
  mode_t holderMode = 0;
  std::filesystem::path name;  // the name's whole path, as walked
  uid_t nameOwner = 0;
  bool link = false;
};

// Whether another user than `self` (and root) can replace that name. `folder` is the data folder
// as given, for the text, which follows "the data folder <path>" as above.
DataFolderVerdict judgePathStep(const PathStep& step, uid_t self, const std::filesystem::path& folder,
                                std::optional<uid_t> outsideOwner = std::nullopt);

// The uid that owners unmapped in this process's user namespace show as, when it is not the
// initial one (from /proc/self/uid_map and /proc/sys/kernel/overflowuid); none in the initial one.
std::optional<uid_t> unmappedOwner();

// The data folder opened for the run, or why it cannot be used.
struct OpenedDataFolder {
  int fd = -1;                        // the open folder, the caller's to close; -1 when it cannot be used
  std::string problem;                // why not (with what to do), when fd is -1
  std::vector<std::string> warnings;  // what the user may want to close, when it can be used
};

// Walks `folder` from "/" (a relative one from the working folder), making the names that are
// missing (the last one for zarn's user alone), judges every name on the way and the folder
// itself as above, and opens it. Links on the way are followed by this walk only, each judged
// where it lies; the folder then opened is the one that was judged. A path met on the way shows in
// the texts as text from outside (util/log.h): past a link, its names are that link's text.
OpenedDataFolder openDataFolder(const std::filesystem::path& folder);

}  // namespace zarn::platform::linux_impl
