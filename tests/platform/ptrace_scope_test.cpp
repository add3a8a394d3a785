// Who may take another process's socket under each Yama ptrace_scope, and this machine's reading.
// The real-kernel tests of socket sharing choose their expectation with expectedSharing; here the
// choice itself is checked for every scope, including those this machine does not run.
#include "platform/ptrace_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/ptrace_scope_file.h"
#include "platform/temp_dir.h"

namespace zarn::platform {
namespace {

using enum PtraceScope;
constexpr SharingRefusal kShared = SharingRefusal::none;
constexpr SharingRefusal kRefused = SharingRefusal::notPermitted;
constexpr SharingRefusal kHidden = SharingRefusal::anotherUser;

TEST(PtraceScope, WhoMayTakeTheGamesSocketUnderEachScope) {
  // zarn as a user, the game of that user started elsewhere / started by zarn; the game of another
  // user; zarn as root, a game it did not start / started.
  struct Case {
    const char* who;
    SharingParties parties;
    SharingRefusal noYamaOr0, one, two, three;
  };
  const Case cases[] = {
      {"same user, the game started elsewhere", {false, true, false}, kShared, kRefused, kRefused, kRefused},
      {"same user, the game started by zarn", {false, true, true}, kShared, kShared, kRefused, kRefused},
      {"another user's game, zarn without root", {false, false, false}, kHidden, kHidden, kHidden, kHidden},
      {"another user's game that zarn started", {false, false, true}, kHidden, kHidden, kHidden, kHidden},
      {"zarn as root, another user's game", {true, false, false}, kShared, kShared, kShared, kRefused},
      {"zarn as root, its own game started elsewhere",
       {true, true, false},
       kShared,
       kShared,
       kShared,
       kRefused},
      {"zarn as root, a game it started", {true, true, true}, kShared, kShared, kShared, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(expectedSharing(noYama, c.parties), c.noYamaOr0);
    EXPECT_EQ(expectedSharing(classic, c.parties), c.noYamaOr0);
    EXPECT_EQ(expectedSharing(descendants, c.parties), c.one);
    EXPECT_EQ(expectedSharing(adminOnly, c.parties), c.two);
    EXPECT_EQ(expectedSharing(noAttach, c.parties), c.three);
  }
}

TEST(PtraceScope, TheFileReadsAsAScopeOrNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<PtraceScope> expected;
  };
  const Case cases[] = {
      {"no file: no Yama", std::nullopt, noYama},
      {"0", "0\n", classic},
      {"1", "1\n", descendants},
      {"2", "2\n", adminOnly},
      {"3", "3\n", noAttach},
      {"without a newline", "1", descendants},
      {"empty", "", std::nullopt},
      {"a number past the scopes", "4\n", std::nullopt},
      {"two digits", "11\n", std::nullopt},
      {"a sign", "-1\n", std::nullopt},
      {"text", "on\n", std::nullopt},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "ptrace_scope";
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file) << *c.text;
    EXPECT_EQ(linux_impl::readPtraceScope(file), c.expected);
    EXPECT_EQ(parsePtraceScope(c.text), c.expected);
  }
  // Unreadable: a folder where the file would be is not "no Yama".
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_EQ(linux_impl::readPtraceScope(dir.path() / "folder"), std::nullopt);
  // This machine's file reads as one of them (absent on a kernel without Yama).
  EXPECT_TRUE(linux_impl::readPtraceScope().has_value());
}

}  // namespace
}  // namespace zarn::platform
