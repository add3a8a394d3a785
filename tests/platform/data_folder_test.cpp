// The data folder against other users of the machine: the start's verdict on who may write the
// folder or change the way to it, the folder reached through its open descriptor whatever is done
// to its name, and, with the real kernel, links that another user (uid 65534) plants in a folder
// he can write, at the names zarn opens and on the way to the folder: none of them is followed.
#include <fcntl.h>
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

// Who can replace a name on the way to the data folder: the folder that holds it decides, and,
// where that folder is shared but sticky, the name's own owner.
TEST(DataFolderCheck, WhoCanReplaceANameOnTheWayDecides) {
  struct Case {
    const char* name;
    uid_t holderOwner;
    mode_t holderMode;
    uid_t nameOwner;
    bool link;
    uid_t self;
    Kind kind;
    const char* says;  // a part of the text
  };
  const Case cases[] = {
      {"root's /", 0, 0755, 0, false, kUs, Kind::fine, ""},
      {"our home", kUs, 0700, kUs, false, kUs, Kind::fine, ""},
      {"our link in our home", kUs, 0755, kUs, true, kUs, Kind::fine, ""},
      {"root's link in root's folder", 0, 0755, 0, true, kUs, Kind::fine, ""},
      {"another's link in a folder he cannot write", kUs, 0755, kOther, true, kUs, Kind::fine, ""},
      {"our folder in /tmp", 0, 01777, kUs, false, kUs, Kind::fine, ""},
      {"our link in /tmp", 0, 01777, kUs, true, kUs, Kind::fine, ""},
      {"another's link in /tmp", 0, 01777, kOther, true, kUs, Kind::refuse,
       "the link /h/n belongs to another user (uid 1001), who can replace it: it lies in /h, which other "
       "users can write (mode 1777)"},
      {"another's folder in /tmp", 0, 01777, kOther, false, kUs, Kind::refuse,
       "/h/n belongs to another user (uid 1001)"},
      {"another's link in our shared sticky folder", kUs, 01777, kOther, true, kUs, Kind::refuse,
       "the link /h/n belongs to another user (uid 1001)"},
      {"in another user's folder", kOther, 0755, kUs, false, kUs, Kind::refuse,
       "/h belongs to another user (uid 1001), who can replace /h/n in it"},
      {"in another user's folder, we run as root", kOther, 0700, 0, false, 0, Kind::refuse,
       "/h belongs to another user (uid 1001)"},
      {"in root's folder that everybody writes, not sticky", 0, 0777, kUs, true, kUs, Kind::refuse,
       "/h, which holds the link /h/n, can be written by other users (mode 0777), who can replace it"},
      {"in our folder that the group writes", kUs, 0775, kUs, false, kUs, Kind::warn,
       "is reached through /h, which other users can write (mode 0775): they can replace /h/n in it"},
      {"in our folder that everybody writes", kUs, 0777, kUs, true, kUs, Kind::warn, "chmod go-w /h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const linux_impl::PathStep step{"/h", c.holderOwner, c.holderMode, "/h/n", c.nameOwner, c.link};
    const DataFolderVerdict v = linux_impl::judgePathStep(step, c.self, "/d");
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_NE(v.text.find(c.says), std::string::npos) << v.text;
    if (c.kind == Kind::refuse) {
      EXPECT_TRUE(v.text.starts_with("cannot use the data folder /d: ")) << v.text;
      EXPECT_TRUE(v.text.ends_with(
          ", so that zarn's next start uses a folder he chooses. Choose a folder of your own with --data-dir "
          "or the dataDir setting"))
          << v.text;
    }
    if (c.kind == Kind::warn) {
      EXPECT_TRUE(v.text.starts_with("the data folder /d is reached through")) << v.text;
    }
  }
}

// The start's walk to the data folder, with this user's own folders and links: it follows links
// itself, makes what is missing, and opens the folder it judged.
// Inside a user namespace that maps only zarn's user (a sandbox, a test's own network namespace),
// root's "/" and "/tmp" show as the overflow uid: there that uid is root's, not another user's; in
// the initial namespace it is a user like any other.
TEST(DataFolderCheck, OwnersAUserNamespaceDoesNotMapCountAsRootsThereOnly) {
  using Kind = DataFolderVerdict::Kind;
  constexpr uid_t kNobody = 65534;
  const linux_impl::PathStep inRoot{"/", kNobody, 0755, "/tmp", kNobody, false};
  const linux_impl::PathStep inTmp{"/tmp", kNobody, 01777, "/tmp/zarn", kUs, false};
  EXPECT_EQ(linux_impl::judgePathStep(inRoot, kUs, "/d", kNobody).kind, Kind::fine);
  EXPECT_EQ(linux_impl::judgePathStep(inTmp, kUs, "/d", kNobody).kind, Kind::fine);
  EXPECT_EQ(linux_impl::judgeDataFolder(kNobody, 0755, kUs, "/d", kNobody).kind, Kind::fine);
  EXPECT_EQ(linux_impl::judgeDataFolder(kNobody, 0777, kUs, "/d", kNobody).kind, Kind::refuse);
  // A name of nobody's in a shared sticky folder is still his to replace where nobody is a user.
  const linux_impl::PathStep nobodysName{"/tmp", 0, 01777, "/tmp/zarn", kNobody, false};
  EXPECT_EQ(linux_impl::judgePathStep(inRoot, kUs, "/d").kind, Kind::refuse);
  EXPECT_EQ(linux_impl::judgePathStep(nobodysName, kUs, "/d").kind, Kind::refuse);
  EXPECT_EQ(linux_impl::judgeDataFolder(kNobody, 0755, kUs, "/d").kind, Kind::refuse);
  // This very process: in the initial namespace unless the test runs in one of its own.
  std::ifstream map("/proc/self/uid_map");
  std::string line;
  std::getline(map, line);
  if (line.find("4294967295") != std::string::npos) {
    EXPECT_FALSE(linux_impl::unmappedOwner());
  } else {
    EXPECT_TRUE(linux_impl::unmappedOwner());
  }
}

TEST(DataFolderCheck, TheWalkFollowsLinksMakesWhatIsMissingAndOpensTheFolder) {
  test::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real / "data");
  fs::create_directory_symlink(real, dir.path() / "absolute");  // an absolute target
  fs::create_directory_symlink("real/data", dir.path() / "relative");
  fs::create_directory_symlink("..", real / "data" / "up");  // ".." after a link
  std::ofstream(dir.path() / "file") << "x";
  fs::create_symlink("loop", dir.path() / "loop");

  struct Case {
    const char* name;
    fs::path given;
    fs::path opens;    // the folder opened, or empty where it is refused
    std::string says;  // a part of the problem
  };
  const Case cases[] = {
      {"a plain folder", real / "data", real / "data", ""},
      {"through an absolute link", dir.path() / "absolute" / "data", real / "data", ""},
      {"a relative link as the last name", dir.path() / "relative", real / "data", ""},
      {"a link to \"..\", then down", dir.path() / "relative" / "up" / "data", real / "data", ""},
      {"\"..\" in the path", real / "data" / ".." / "data", real / "data", ""},
      {"a file in the way",
       dir.path() / "file" / "d",
       {},
       (dir.path() / "file").string() + " is not a folder"},
      {"the folder is a file", dir.path() / "file", {}, ": it is not a folder. Choose another"},
      {"a link to itself", dir.path() / "loop", {}, "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = linux_impl::openDataFolder(c.given);
    if (c.opens.empty()) {
      EXPECT_EQ(opened.fd, -1);
      EXPECT_TRUE(opened.problem.starts_with("cannot use the data folder " + c.given.string() + ": "))
          << opened.problem;
      EXPECT_NE(opened.problem.find(c.says), std::string::npos) << opened.problem;
      continue;
    }
    ASSERT_GE(opened.fd, 0) << opened.problem;
    EXPECT_TRUE(opened.warnings.empty());
    const Documents documents(opened.fd, c.given);
    EXPECT_EQ(documents.currentPath(), fs::canonical(c.opens));
  }

  // What is missing is made; the data folder itself is its user's alone.
  const fs::path made = dir.path() / "absolute" / "new" / "data";
  const auto opened = linux_impl::openDataFolder(made);
  ASSERT_GE(opened.fd, 0) << opened.problem;
  ::close(opened.fd);
  EXPECT_TRUE(fs::is_directory(real / "new" / "data"));
  EXPECT_EQ(fs::status(real / "new" / "data").permissions(), fs::perms::owner_all);
}

// Past a link, the names met on the way are that link's text, which another user may have
// written: the start's lines show them as text, bounded, never as something the terminal acts on.
TEST(DataFolderCheck, NamesMetOnTheWayAreShownAsText) {
  const auto noControlByte = [](const std::string& text) {
    for (const char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
  };
  const std::string odd = "\x1b]0;owned\x07\x1b[2J" + std::string(200, 'n');
  const linux_impl::PathStep step{fs::path("/h") / odd, kOther, 0755, fs::path("/h") / odd / "n", kUs, false};
  const DataFolderVerdict v = linux_impl::judgePathStep(step, kUs, "/d");
  EXPECT_EQ(v.kind, Kind::refuse);
  EXPECT_TRUE(noControlByte(v.text)) << v.text;
  EXPECT_NE(v.text.find("/h/\\x1b]0;owned\\x07\\x1b[2Jnnn"), std::string::npos) << v.text;
  EXPECT_NE(v.text.find(util::log::kCutMark), std::string::npos) << v.text;
  EXPECT_EQ(v.text.find(std::string(150, 'n')), std::string::npos) << "bounded";

  // The real walk, through a link to a file of such a name.
  test::TempDir dir;
  std::ofstream(dir.path() / odd) << "x";
  fs::create_symlink(odd, dir.path() / "link");
  const auto opened = linux_impl::openDataFolder(dir.path() / "link" / "d");
  EXPECT_EQ(opened.fd, -1);
  EXPECT_TRUE(noControlByte(opened.problem)) << opened.problem;
  EXPECT_NE(opened.problem.find("\\x1b]0;owned\\x07"), std::string::npos) << opened.problem;
  EXPECT_NE(opened.problem.find(" is not a folder"), std::string::npos) << opened.problem;
}

// Once open, the folder is the folder: renamed, and its old name made a link to another folder,
// while zarn runs, every read, write, listing and removal still goes to the folder opened.
TEST(Documents, EveryFileIsReachedThroughTheOpenFolder) {
  test::TempDir dir;
  const fs::path given = dir.path() / "data";
  const fs::path moved = dir.path() / "moved";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const auto opened = linux_impl::openDataFolder(given);
  ASSERT_GE(opened.fd, 0) << opened.problem;
  const Documents documents(opened.fd, given);
  ASSERT_TRUE(documents.write("banlist", "{}"));
  ASSERT_TRUE(documents.write("gone", "x"));

  fs::rename(given, moved);
  fs::create_directory_symlink(elsewhere, given);
  ASSERT_TRUE(documents.write("config.cfg", "ours"));
  ASSERT_TRUE(documents.write("banlist", "{\"a\": 1}"));
  EXPECT_EQ(documents.read("banlist"), "{\"a\": 1}");
  EXPECT_TRUE(documents.exists("config.cfg"));
  EXPECT_TRUE(documents.remove("gone"));
  EXPECT_EQ(documents.list(), (std::vector<std::string>{"banlist", "config.cfg"}));
  const auto output = documents.openToAppend("game.log");
  ASSERT_GE(output.fd, 0) << output.error.message();
  ::close(output.fd);
  const auto page = documents.subfolder("page");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->write("open.html", "<p>"));
  EXPECT_EQ(documents.currentPath(), moved);

  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(contentOf(moved / "config.cfg"), "ours");
  EXPECT_EQ(contentOf(moved / "banlist"), "{\"a\": 1}");
  EXPECT_FALSE(fs::exists(moved / "gone"));
  EXPECT_TRUE(fs::exists(moved / "game.log"));
  EXPECT_EQ(contentOf(moved / "page" / "open.html"), "<p>");
}

// A folder inside the data folder for zarn's user alone: made 0700, closed to others where it
// was open, and never a link.
TEST(Documents, ASubfolderIsItsUsersAlone) {
  test::TempDir dir;
  const Documents documents(dir.path());
  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  fs::create_directory(dir.path() / "target");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  for (const char* name : {"made", "open"}) {
    SCOPED_TRACE(name);
    const auto folder = documents.subfolder(name);
    ASSERT_TRUE(folder);
    EXPECT_EQ(fs::status(dir.path() / name).permissions(), fs::perms::owner_all);
    EXPECT_EQ(folder->root(), dir.path() / name);
    ASSERT_TRUE(folder->write("f", "x"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::chmod((dir.path() / "target").c_str(), 0755);
  EXPECT_FALSE(documents.subfolder("link"));
  EXPECT_FALSE(documents.subfolder("../x"));
  EXPECT_EQ(fs::status(dir.path() / "target").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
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

// The same through the open data folder, as the application starts the game.
TEST_F(PlantedLinks, GameLogIsNotOpenedThroughOneInTheOpenFolder) {
  ASSERT_TRUE(plantLink("game.log"));
  const Documents documents(data);
  fake::ManualQueue queue;
  linux_impl::GameLauncher launcher(queue);
  const std::error_code error = launcher.start({"/bin/echo", "written"}, documents, "game.log");
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels) << error.message();
  expectLinkAndVictimAsTheyWere("game.log");
  ASSERT_TRUE(asNobody([&] {
    return ::unlink((data / "game.log").c_str()) == 0 && ::mkfifo((data / "game.log").c_str(), 0666) == 0;
  }));
  EXPECT_EQ(launcher.start({"/bin/echo", "written"}, documents, "game.log"),
            std::errc::no_such_device_or_address);
}

// The way to the data folder through a shared folder (mode 1777, as /tmp) where another user made
// its name a link to a folder of zarn's user: refused, whatever the link points at, since he can
// point it elsewhere before the next start; a link of zarn's user there, which nobody else can
// replace, leads to the folder.
TEST_F(PlantedLinks, AnotherUsersLinkOnTheWayToTheDataFolderIsRefused) {
  const fs::path shared = dir.path() / "shared";
  const fs::path host = dir.path() / "host";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  fs::create_directory(host);
  ASSERT_TRUE(asNobody([&] { return ::symlink(host.c_str(), (shared / "zarn").c_str()) == 0; }));
  ASSERT_EQ(::symlink(host.c_str(), (shared / "ours").c_str()), 0);

  const auto refused = linux_impl::openDataFolder(shared / "zarn");
  EXPECT_EQ(refused.fd, -1);
  EXPECT_NE(refused.problem.find("cannot use the data folder " + (shared / "zarn").string() + ": the link " +
                                 (shared / "zarn").string() +
                                 " belongs to another user (uid 65534), who can replace it: it lies in " +
                                 shared.string() + ", which other users can write (mode 1777)"),
            std::string::npos)
      << refused.problem;

  const auto opened = linux_impl::openDataFolder(shared / "ours");
  ASSERT_GE(opened.fd, 0) << opened.problem;
  EXPECT_TRUE(opened.warnings.empty());
  const Documents documents(opened.fd, shared / "ours");
  EXPECT_EQ(documents.currentPath(), host);

  // A folder of his in the shared folder is his to swap, as the data folder or on the way to it:
  // refused, and nothing is made in it.
  const fs::path his = shared / "his";
  ASSERT_TRUE(asNobody([&] { return ::mkdir(his.c_str(), 0777) == 0; }));
  for (const fs::path& given : {his, his / "data"}) {
    SCOPED_TRACE(given);
    const auto theirs = linux_impl::openDataFolder(given);
    EXPECT_EQ(theirs.fd, -1);
    EXPECT_NE(theirs.problem.find("belongs to another user (uid 65534)"), std::string::npos)
        << theirs.problem;
  }
  EXPECT_TRUE(fs::is_empty(his));
  EXPECT_TRUE(fs::is_empty(host));

  // For another user than root, root's folder that everybody writes without the sticky bit is no
  // place for his data folder: refused, and not made there.
  EXPECT_TRUE(asNobody([&] {
    const auto unsafe = linux_impl::openDataFolder(data / "new");
    return unsafe.fd == -1 &&
           unsafe.problem.find(data.string() + ", which holds " + (data / "new").string() +
                               ", can be written by other users (mode 0777)") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(data / "new"));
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
