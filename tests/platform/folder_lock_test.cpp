// One zarn per data folder: the lock file is held while its owner lives, by any other open of it
// refused with the holder's process id, and free again once the owner is gone.
#include "platform/linux/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"

namespace zarn::platform::linux_impl {
namespace {

TEST(FolderLock, HeldWhileItsOwnerLivesAndFreeAfter) {
  test::TempDir dir;
  {
    auto first = FolderLock::acquire(dir.path());
    ASSERT_TRUE(std::holds_alternative<FolderLock>(first));
    auto second = FolderLock::acquire(dir.path());
    ASSERT_TRUE(std::holds_alternative<FolderLock::Busy>(second));
    EXPECT_EQ(std::get<FolderLock::Busy>(second).holder, ::getpid());
    // A move keeps the lock held.
    FolderLock moved = std::move(std::get<FolderLock>(first));
    EXPECT_TRUE(std::holds_alternative<FolderLock::Busy>(FolderLock::acquire(dir.path())));
  }
  EXPECT_TRUE(std::holds_alternative<FolderLock>(FolderLock::acquire(dir.path())));
}

// A process that ends without a word (a crash) leaves the file, but not the lock.
TEST(FolderLock, AFileLeftByAnEndedProcessIsTakenOver) {
  test::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = FolderLock::acquire(dir.path());
    ::_exit(std::holds_alternative<FolderLock>(held) ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kFolderLockFile));
  EXPECT_TRUE(std::holds_alternative<FolderLock>(FolderLock::acquire(dir.path())));
}

TEST(FolderLock, AFolderThatCannotHoldTheFileFails) {
  test::TempDir dir;
  const auto missing = dir.path() / "no" / "such";
  const auto result = FolderLock::acquire(missing);
  ASSERT_TRUE(std::holds_alternative<FolderLock::Failed>(result));
  EXPECT_NE(std::get<FolderLock::Failed>(result).reason.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace zarn::platform::linux_impl
