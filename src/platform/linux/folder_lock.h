// One zarn per data folder: "<folder>/zarn.lock", held locked with flock(2) for as long as the
// FolderLock lives. Two instances on one folder would both log a fake player into the game and
// write the same stored files; the second one asks here first and stops.
//
// The kernel drops the lock when the process ends, however it ends, so a lock file left behind by
// a crash holds nothing and the next start takes it. The file holds the holder's process id, for
// the message of the one that is refused.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zarn::platform::linux_impl {

inline constexpr const char* kFolderLockFile = "zarn.lock";

class FolderLock {
 public:
  // The folder is locked by another open of its lock file (another process, or another
  // FolderLock of this one); `holder` is the process id written in the file, when it is readable.
  struct Busy {
    std::optional<pid_t> holder;
  };
  // The lock could not be tried at all (the file cannot be made, or the file system has no locks).
  struct Failed {
    std::string reason;
  };
  using Result = std::variant<FolderLock, Busy, Failed>;

  static Result acquire(const std::filesystem::path& folder);
  // The same in the folder open as `folder` (the lock file reached through it); `shown` names
  // the folder in a failure's reason.
  static Result acquire(int folder, const std::filesystem::path& shown);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zarn::platform::linux_impl
