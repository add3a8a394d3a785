// Who besides zarn's own user can make, replace or remove names in the data folder, and what the
// start makes of it. Another user who can write the folder can plant a link where zarn writes, or
// a file of his own where zarn reads (the ban list, the permissions, the hosting configurations):
//
//   folder owner           group or others may write   verdict
//   zarn's user            no                          fine
//   zarn's user            yes (sticky or not)         warn: the user made it so; say how to undo it
//   root (not zarn's user) no                          fine (root can do anything anyway)
//   root (not zarn's user) yes                         refuse: a shared folder such as /tmp
//   any other user         -                           refuse: he can do anything in it
//
// The sticky bit keeps others from removing or renaming zarn's files, not from making new names,
// so it changes the warning's words, not the verdict. Access lists and the folders above the data
// folder are not looked at. The verdict is a pure function of the folder's owner and mode.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zarn::platform::linux_impl {

struct DataFolderVerdict {
  enum class Kind { fine, warn, refuse };
  Kind kind = Kind::fine;
  // For warn and refuse: what is wrong and what to do, to follow "the data folder <path>".
  std::string text;
};

// The verdict for a folder owned by `owner` with permission bits `mode` (st_mode or its lower
// twelve bits), as seen by a process running as `self`.
DataFolderVerdict judgeDataFolder(uid_t owner, mode_t mode, uid_t self, const std::filesystem::path& folder);

// The same for the folder as it stands (stat, links followed), as this process sees it; fine when
// it cannot be looked at (the start's other checks say why it cannot be used).
DataFolderVerdict checkDataFolder(const std::filesystem::path& folder);

}  // namespace zarn::platform::linux_impl
