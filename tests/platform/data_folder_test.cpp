// The data folder against other users of the machine: the start's verdict on who may write the
// folder, and, with the real kernel, links that another user (uid 65534) plants in a folder he can
// write, at the names zarn opens: none of them is followed.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/documents.h"
#include "platform/fake/manual_queue.h"
#include "platform/linux/data_folder_check.h"
#include "platform/linux/folder_lock.h"
#include "platform/linux/game_launcher.h"
#include "temp_dir.h"
#include "util/log.h"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;
using linux_impl::DataFolderVerdict;
using Kind = DataFolderVerdict::Kind;

constexpr uid_t kUs = 1000;
constexpr uid_t kOther = 1001;
constexpr uid_t kNobody = 65534;

TEST(DataFolderCheck, WhoElseMayWriteDecides) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t self;
    Kind kind;
    const char* says;  // a part of the text
  };
  const Case cases[] = {
      {"ours alone", kUs, 0700, kUs, Kind::fine, ""},
      {"ours, others read", kUs, 0755, kUs, Kind::fine, ""},
      {"ours, group writes", kUs, 0775, kUs, Kind::warn, "(mode 0775)"},
      {"ours, others write", kUs, 0757, kUs, Kind::warn, ", and remove or replace zarn's"},
      {"ours, everybody writes", kUs, 0777, kUs, Kind::warn, "chmod go-w /d"},
      {"ours, everybody writes, sticky", kUs, 01777, kUs, Kind::warn, "for zarn to read. Make it"},
      {"another user's, private", kOther, 0700, kUs, Kind::refuse, "another user (uid 1001)"},
      {"another user's, open", kOther, 0777, kUs, Kind::refuse, "another user (uid 1001)"},
      {"another user's, we run as root", kOther, 0755, 0, Kind::refuse, "another user (uid 1001)"},
      {"root's, others read", 0, 0755, kUs, Kind::fine, ""},
      {"root's, a shared group writes", 0, 0775, kUs, Kind::refuse, "other users can write it (mode 0775)"},
      {"root's, everybody writes, sticky (/tmp)", 0, 01777, kUs, Kind::refuse, "(mode 1777)"},
      {"root's, we run as root, others write", 0, 0777, 0, Kind::warn, "(mode 0777)"},
      {"root's, we run as root", 0, 0700, 0, Kind::fine, ""},
      {"a directory's full st_mode", kUs, S_IFDIR | 0777, kUs, Kind::warn, "(mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataFolderVerdict v = linux_impl::judgeDataFolder(c.owner, c.mode, c.self, "/d");
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_NE(v.text.find(c.says), std::string::npos) << v.text;
    if (c.kind == Kind::refuse) {
      EXPECT_TRUE(v.text.ends_with("Choose a folder of your own with --data-dir or the dataDir setting"))
          << v.text;
    }
  }
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data folder that uid 65534 may write, without the sticky bit (in a sticky folder the kernel's
// own protected_symlinks would stop root from following his links, and hide what zarn does), a
// file of zarn's user outside it, and the other user's hand.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(dir.path().c_str(), 0711);  // he may pass through to the data folder
    fs::create_directory(data);
    ::chmod(data.c_str(), 0777);
    std::ofstream(victim) << "precious";
  }

  // Runs `what` as uid and gid 65534 in a child process; true when it succeeded there.
  static bool asNobody(const std::function<bool()>& what) {
    const pid_t child = ::fork();
    if (child == 0) {
      const bool ok =
          ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && what();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }
  bool plantLink(const std::string& name) const {
    const fs::path at = data / name;
    return asNobody([&] { return ::symlink(victim.c_str(), at.c_str()) == 0; });
  }
  // The link is still there, its own (uid 65534), aiming at the victim, which is untouched.
  void expectLinkAndVictimAsTheyWere(const std::string& name) const {
    struct stat st {};
    ASSERT_EQ(::lstat((data / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(contentOf(victim), "precious");
  }

  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path victim = dir.path() / "victim";
};

TEST_F(PlantedLinks, GameLogIsNotOpenedThroughOne) {
  ASSERT_TRUE(plantLink("game.log"));
  fake::ManualQueue queue;
  linux_impl::GameLauncher launcher(queue);
  const std::error_code error = launcher.start({"/bin/echo", "written"}, data / "game.log");
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels) << error.message();
  expectLinkAndVictimAsTheyWere("game.log");

  // Without a link the game's output is appended to a file of its own, for zarn's user alone.
  fs::remove(data / "game.log");
  fake::ManualQueue again;
  linux_impl::GameLauncher second(again);
  ASSERT_FALSE(second.start({"/bin/echo", "written"}, data / "game.log"));
  struct stat st {};
  ASSERT_EQ(::lstat((data / "game.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A pipe at the name would hold the start until somebody reads it; it is refused at once.
TEST_F(PlantedLinks, GameLogIsNotAPipeThatHoldsTheStart) {
  const fs::path at = data / "game.log";
  ASSERT_TRUE(asNobody([&] { return ::mkfifo(at.c_str(), 0666) == 0; }));
  fake::ManualQueue queue;
  linux_impl::GameLauncher launcher(queue);
  EXPECT_EQ(launcher.start({"/bin/echo", "written"}, at), std::errc::no_such_device_or_address);
}

TEST_F(PlantedLinks, AnAtomicWriteReplacesTheLinkAndAReadDoesNotFollowIt) {
  ASSERT_TRUE(plantLink("config.cfg"));
  const Documents documents(data);
  EXPECT_FALSE(documents.read("config.cfg"));
  EXPECT_FALSE(documents.exists("config.cfg"));
  EXPECT_TRUE(documents.list().empty());

  ASSERT_TRUE(documents.write("config.cfg", "ours"));
  EXPECT_EQ(contentOf(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat((data / "config.cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(documents.read("config.cfg"), "ours");
}

// A link waiting at the temporary name catches nothing: the name must be new, and the next one
// is tried. The names themselves come from the kernel's random, so none can be guessed.
TEST_F(PlantedLinks, AnAtomicWriteDoesNotWriteThroughALinkAtItsTemporaryName) {
  ASSERT_TRUE(plantLink("banlist.guessed"));
  int asked = 0;
  const auto names = [&](const fs::path& path) {
    return ++asked == 1 ? data / "banlist.guessed" : detail::randomTemporaryName(path);
  };
  ASSERT_TRUE(detail::writeFileAtomically(data / "banlist", "{}", names));
  EXPECT_EQ(asked, 2);
  expectLinkAndVictimAsTheyWere("banlist.guessed");
  EXPECT_EQ(contentOf(data / "banlist"), "{}");
  EXPECT_NE(detail::randomTemporaryName(data / "banlist"), detail::randomTemporaryName(data / "banlist"));

  // Every name taken: the write fails and says so, and touches nothing.
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink());
  EXPECT_FALSE(detail::writeFileAtomically(data / "banlist", "changed",
                                           [&](const fs::path&) { return data / "banlist.guessed"; }));
  expectLinkAndVictimAsTheyWere("banlist.guessed");
  EXPECT_EQ(contentOf(data / "banlist"), "{}");
  ASSERT_FALSE(recorder.records().empty());
  EXPECT_NE(recorder.records().back().text.find("File exists"), std::string::npos);
}

// The lock file is truncated and written: through a link that would empty a file of the user's.
TEST_F(PlantedLinks, TheFolderLockIsNotTakenThroughOne) {
  ASSERT_TRUE(plantLink(linux_impl::kFolderLockFile));
  const auto result = linux_impl::FolderLock::acquire(data);
  ASSERT_TRUE(std::holds_alternative<linux_impl::FolderLock::Failed>(result));
  expectLinkAndVictimAsTheyWere(linux_impl::kFolderLockFile);
}

}  // namespace
}  // namespace zarn::platform
