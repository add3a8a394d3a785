// The real executable beside another user of the same machine (uid 65534). zarn opens its page
// through a stand-in opener that keeps its argument on its command line, as the opener and the
// browser do: what that user reads of every process's command line gives him no way onto the
// page's bridge, and the file the opener got he cannot read. The data folder's name, a link in a
// shared folder, re-pointed by him or by anybody while zarn runs or before it starts again, never
// brings a file of the host's into his folder. What acts as him needs root and skips without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "hosted_world.h"
#include "zarn_process.h"

extern char** environ;

namespace zarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

// A folder of the test's own under the temporary folder, which uid 65534 may pass through.
struct WorkFolder {
  WorkFolder() {
    std::string pattern = (fs::temp_directory_path() / "zarn-others-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
    ::chmod(path.c_str(), 0711);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `argv` as uid and gid 65534 (setpriv) and gives what it wrote on standard output; it is
// ended by its pid if it runs longer than 20 s.
std::string outputAsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> text = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
  text.insert(text.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& t : text) args.push_back(t.data());
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (rc == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (rc == 0) {
    ::kill(pid, SIGKILL);  // nothing when it has ended already
    ::waitpid(pid, nullptr, 0);
  }
  return output;
}

// Every argument of every process's command line, as uid 65534 reads them in /proc.
std::vector<std::string> commandLinesAsNobody() {
  const std::string all =
      outputAsNobody({"/bin/sh", "-c", "for f in /proc/[0-9]*/cmdline; do cat \"$f\" 2>/dev/null; done"});
  std::vector<std::string> arguments;
  std::string_view rest = all;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

// A desktop's opener that keeps what it was given on its command line, as the opener and the
// browser it starts do: a script first in PATH under the opener's name, which writes its pid and
// its argument to a file and then waits until it is ended.
struct StandInOpener {
  explicit StandInOpener(const fs::path& folder) : bin(folder / "bin"), seen(folder / "opened") {
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                       "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
                                       "printf '%s %s\\n' \"$$\" \"$1\" > \"$ZARN_TEST_OPENED.new\"\n"
                                       "mv \"$ZARN_TEST_OPENED.new\" \"$ZARN_TEST_OPENED\"\n"
                                       "sleep 60 & wait $!\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  }
  ~StandInOpener() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"), "DISPLAY=:99",
            "ZARN_TEST_OPENED=" + seen.string()};
  }
  // The argument it was started with, once it was.
  std::optional<std::string> argument(std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = contentOf(seen);
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        const auto space = line.find(' ');
        pid = std::stoi(line.substr(0, space));
        return line.substr(space + 1);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  fs::path bin;
  fs::path seen;
  pid_t pid = -1;
};

// "file://" and the path, each %XX turned back into its byte.
fs::path pathOfFileUrl(const std::string& url) {
  std::string path;
  for (std::size_t i = std::string("file://").size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += url[i];
    }
  }
  return path;
}

// zarn with a desktop session, whose opener is the stand-in.
class PageOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    given = opener.argument();
    ASSERT_TRUE(given) << "the opener was not started";
    file = pathOfFileUrl(*given);
  }

  WorkFolder work;
  StandInOpener opener{work.path};
  ZarnProcess zarn{{}, ZarnProcess::Launch{.extraEnv = opener.environment(), .openBrowser = true}};
  std::optional<std::string> given;
  fs::path file;
};

// The opener gets a file, not the page's address: one that leads the browser to the page, that
// only zarn's user can read, and that goes when zarn stops.
TEST_F(PageOpener, TheOpenerGetsAFileOfZarnsUserAloneThatLeadsToThePage) {
  EXPECT_TRUE(given->starts_with("file:///")) << *given;
  EXPECT_EQ(given->find(zarn.token()), std::string::npos) << *given;
  std::ifstream cmdline("/proc/" + std::to_string(opener.pid) + "/cmdline", std::ios::binary);
  const std::string opened(std::istreambuf_iterator<char>(cmdline), {});
  EXPECT_NE(opened.find(*given), std::string::npos) << opened;
  EXPECT_EQ(opened.find(zarn.token()), std::string::npos) << opened;

  const std::string address = zarn.firstLine().substr(std::string("Open ").size());
  EXPECT_NE(contentOf(file).find("<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"),
            std::string::npos)
      << contentOf(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Its address is dead once the run ends: it goes with it.
  EXPECT_EQ(zarn.stop(), 0);
  EXPECT_FALSE(fs::exists(file));
}

// Every command line, as the other user reads them while the opener holds its argument: nothing
// he finds there takes him onto the page's bridge, and the file the opener got he cannot read.
TEST_F(PageOpener, NoCommandLineGivesAnotherUserAWayOntoThePage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the command lines as another user (uid 65534)";
  const std::vector<std::string> arguments = commandLinesAsNobody();
  ASSERT_NE(std::find(arguments.begin(), arguments.end(), *given), arguments.end())
      << "the scan did not see the opener's command line";
  std::set<std::string> tokens;  // every token= value anywhere, and none for an address without
  static const std::regex kToken(R"(token=([^&#\s]*))");
  static const std::regex kPageAddress(R"((?:127\.\d+\.\d+\.\d+|localhost|\[::1\]):(\d+))");
  for (const std::string& argument : arguments) {
    EXPECT_EQ(argument.find(zarn.token()), std::string::npos)
        << "the page's token is on a command line: " << argument;
    for (std::sregex_iterator it(argument.begin(), argument.end(), kToken), end; it != end; ++it)
      tokens.insert((*it)[1].str());
    for (std::sregex_iterator it(argument.begin(), argument.end(), kPageAddress), end; it != end; ++it)
      if ((*it)[1].str() == std::to_string(zarn.port())) tokens.insert("");
  }
  // Whatever he found, the bridge refuses it; with the page's own token it takes the page.
  for (const std::string& token : tokens) {
    SCOPED_TRACE("token=" + token);
    int status = 0;
    EXPECT_FALSE(BridgeClient::connect(zarn.port(), token, zarn.origin(), &status));
    EXPECT_EQ(status, 403);
  }
  EXPECT_TRUE(BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin()));

  EXPECT_EQ(outputAsNobody({"/bin/sh", "-c", "cat \"$1\" >/dev/null 2>&1 && echo read || echo refused", "cat",
                            file.string()}),
            "refused\n");
}

// The data folder named by a link in a shared folder (mode 1777, as /tmp), beside a folder of
// uid 65534's in it.
class DataFolderLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    fs::create_directory(host);
    ::chmod(host.c_str(), 0700);
    ASSERT_EQ(outputAsNobody({"/bin/sh", "-c", "mkdir -m 0777 \"$1\" && echo made", "mkdir", his.string()}),
              "made\n");
  }
  // Makes `name` a link to `target`, as uid 65534 or as zarn's user, in place of what was there.
  void point(const fs::path& name, const fs::path& target, bool asNobody) const {
    const fs::path fresh = name.string() + ".new";
    if (asNobody) {
      ASSERT_EQ(outputAsNobody({"/bin/sh", "-c", "ln -s \"$1\" \"$2\" && mv -T \"$2\" \"$3\" && echo done",
                                "ln", target.string(), fresh.string(), name.string()}),
                "done\n");
    } else {
      fs::create_directory_symlink(target, fresh);
      fs::rename(fresh, name);
    }
  }
  ExitResult start(const fs::path& dataDir) const {
    return runToExit({"--settings", (work.path / "settings.json").string(), "--data-dir", dataDir.string(),
                      "--ui-port", "0", "--no-browser"},
                     5s);
  }

  WorkFolder work;
  const fs::path shared = work.path / "shared";
  const fs::path host = work.path / "host";
  const fs::path his = shared / "his";
};

// As he would do it: his link to the host's folder. zarn refuses it at once, saying why, and again
// once he has pointed it at his own folder.
TEST_F(DataFolderLink, AnotherUsersLinkIsRefusedBeforeAndAfterHeRepointsIt) {
  const fs::path name = shared / "zarn";
  for (const fs::path& target : {host, his}) {
    SCOPED_TRACE(target);
    point(name, target, true);
    const ExitResult refused = start(name);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(
        refused.stderrText.find("cannot use the data folder " + name.string() + ": the link " +
                                name.string() + " belongs to another user (uid 65534), who can replace it"),
        std::string::npos)
        << refused.stderrText;
    EXPECT_EQ(refused.stdoutText.find("Open http"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(host));
    EXPECT_TRUE(fs::is_empty(his));
  }
}

// The host's own link there, which nobody else can replace: zarn runs on the folder it leads to.
// Re-pointed at the other user's folder while zarn runs, every file still goes to the folder zarn
// opened; at the next start the folder it leads to is his, and refused.
TEST_F(DataFolderLink, TheLinkRepointedDuringARunAndBeforeARestartMovesNoFile) {
  const fs::path name = shared / "zarn";
  point(name, host, false);
  ZarnProcess zarn({}, ZarnProcess::Launch{.captureConsole = true, .dataDir = name});
  ASSERT_TRUE(zarn.started()) << zarn.firstLine();
  auto bridge = BridgeClient::connect(zarn.port(), zarn.token(), zarn.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(fs::exists(host / "permissions"));

  point(name, his, false);
  ASSERT_TRUE(saveWifiOn(*bridge, false, 1));
  ASSERT_TRUE(bridge->send({{"id", 2}, {"action", "updatePermissionsGroup"}, {"args", {"Guests", "2,3"}}}));
  ASSERT_TRUE(bridge->receiveUntilAnswer(2));
  EXPECT_TRUE(fs::is_empty(his));
  EXPECT_TRUE(fs::exists(host / "config.cfg"));
  EXPECT_NE(contentOf(host / "permissions").find("Guests"), std::string::npos)
      << contentOf(host / "permissions");
  // A stored file the key cannot decode, read while the name leads to his folder: set aside beside
  // it in the folder zarn opened, as the key was kept there, each for zarn's user alone.
  { std::ofstream(host / "config.cfg", std::ios::binary | std::ios::trunc) << "\xff not of this key"; }
  ASSERT_TRUE(bridge->send({{"id", 3}, {"action", "loadHostingConfig"}, {"args", nlohmann::json::array()}}));
  ASSERT_TRUE(bridge->receiveUntilAnswer(3));
  EXPECT_TRUE(fs::is_empty(his));
  EXPECT_EQ(contentOf(host / "config.cfg.invalid"), "\xff not of this key");
  for (const char* secret : {"stored-data-key", "config.cfg.invalid"}) {
    SCOPED_TRACE(secret);
    struct stat st {};
    ASSERT_EQ(::lstat((host / secret).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(zarn.stop(), 0);

  const ExitResult again = start(name);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.stderrText.find("cannot use the data folder " + name.string() + ": " + his.string() +
                                  " belongs to another user (uid 65534), who can replace it"),
            std::string::npos)
      << again.stderrText;
  EXPECT_TRUE(fs::is_empty(his));
}

}  // namespace
}  // namespace zarn::e2e
