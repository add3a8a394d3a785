/*
 * Checks the device's name and vendor id, the URL opener and the silent audio player, using real
 * files in a temporary folder. Device facts are read through a Documents folder that a second
 * instance opens again, which shows what was stored. The opener runs as a real child process: the
 * test pumps the queue until that child is reaped and only then reads the files its script wrote.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "platform/linux/asio_queue.h"
#include "platform/linux/linux_device.h"
#include "platform/null_audio.h"
#include "temp_dir.h"

namespace zarn::platform::linux_impl {
namespace {

TEST(LinuxDeviceInfo, ModelTextFromTheProductNameOrLinux) {
  test::TempDir dir;
  Documents docs(dir.path() / "data");
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* expected;
  };
  const Case cases[] = {
      {"trimmed", "  ThinkPad X1 Carbon \n", "ThinkPad X1 Carbon"},
      {"only white space", " \n\t", "Linux"},
      {"empty", "", "Linux"},
      {"missing", nullptr, "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".txt");
    // The missing case leaves the path without a file, while the empty one creates a file of no
    // bytes.
    if (c.content) std::ofstream(path) << c.content;
    LinuxDeviceInfo device(docs, {.productNamePath = path});
    EXPECT_EQ(device.modelText(), c.expected);
  }
}

TEST(LinuxDeviceInfo, VendorIdIsMadeOnceAndKept) {
  test::TempDir dir;
  Documents docs(dir.path());
  // Upper-case hex only; the 4 is the UUID version and 8, 9, A or B the variant.
  const std::regex v4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::string first = LinuxDeviceInfo(docs).vendorId();
  EXPECT_TRUE(std::regex_match(first, v4)) << first;
  EXPECT_EQ(docs.read("vendor-id"), first);
  EXPECT_EQ(LinuxDeviceInfo(docs).vendorId(), first);  // a later start reads it back

  // A stored text that is no UUID must be replaced, and the replacement saved in its place.
  docs.write("vendor-id", "not a uuid");
  const std::string replaced = LinuxDeviceInfo(docs).vendorId();
  EXPECT_TRUE(std::regex_match(replaced, v4)) << replaced;
  EXPECT_NE(replaced, first);
  EXPECT_EQ(docs.read("vendor-id"), replaced);
}

TEST(DesktopUrlOpener, StartsTheOpenerWithoutAShellAndReapsIt) {
  AsioQueue queue;
  test::TempDir dir;
  // A stand-in opener that writes its arguments, one a line, so the test sees the argument vector.
  const auto script = dir.path() / "opener";
  const auto out = dir.path() / "args";
  const auto fds = dir.path() / "fds";
  // The quoted "$@" keeps each argument whole, and $$ is the script's own shell, so the second
  // file lists the descriptors which that shell holds.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << out.string()
                        << "\nls /proc/$$/fd > " << fds.string() << "\n";
  // A descriptor of ours that is not close-on-exec (as Asio's own sockets are not): the opener
  // must not get it.
  const int inherited = ::dup2(::socket(AF_INET, SOCK_DGRAM, 0), 200);
  ASSERT_EQ(inherited, 200);
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  DesktopUrlOpener opener(queue, script.string());
  // A shell would split this at the space and the semicolon and run the touch, leaving a file x in
  // the working directory, which is looked for below.
  const std::string url = "https://example.invalid/a b;$(touch x)'\"";
  ASSERT_TRUE(opener.open(url));
  EXPECT_EQ(opener.runningChildren(), 1u);
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (opener.runningChildren() > 0 && Clock::now() < limit) queue.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(opener.runningChildren(), 0u);  // reaped: no zombie left
  // With WNOHANG a running child would give 0 and a zombie its pid; -1 means that no child is left
  // at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, url);  // one argument, exactly as given
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
  std::ifstream fdList(fds);
  std::vector<std::string> seen;
  for (std::string fd; fdList >> fd;) seen.push_back(fd);
  // Without this, a listing that failed would pass the check for 200.
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "200"), 0);
  ::close(inherited);

  EXPECT_FALSE(opener.open("--help"));  // would be read as an option
  DesktopUrlOpener missing(queue, "zarn-no-such-opener");
  EXPECT_FALSE(missing.open("https://example.invalid/"));
}

TEST(NullAudioPlayer, RemembersItsSettingsAndPlaysOnlyWhatLoaded) {
  test::TempDir dir;
  std::ofstream(dir.path() / "data") << "x";
  NullAudioPlayer player;
  // Playing before a load has no effect, and the later load does not start it either.
  player.play();
  EXPECT_FALSE(player.playing());
  ASSERT_TRUE(player.load(dir.path() / "data"));
  player.setLoops(-1);
  player.setVolume(0);
  player.play();
  EXPECT_TRUE(player.playing());
  EXPECT_EQ(player.loops(), -1);
  EXPECT_EQ(player.volume(), 0.0f);
  EXPECT_FALSE(NullAudioPlayer().load(dir.path() / "missing"));
}

}  // namespace
}  // namespace zarn::platform::linux_impl
