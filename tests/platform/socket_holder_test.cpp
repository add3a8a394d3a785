// Who holds a socket, read from the real /proc: this process, under a name that any user may give
// his own programs, escape sequences and a bell included. The name comes back as console lines
// show text from outside, so a holder named in a line cannot drive the host's terminal.
#include "platform/linux/socket_holder.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

namespace zarn::platform::linux_impl {
namespace {

// The calling thread's name (this process's, on the main thread) for the test's length.
class ScopedProcessName {
 public:
  explicit ScopedProcessName(const char* name) {
    ::prctl(PR_GET_NAME, previous_.data());
    ::prctl(PR_SET_NAME, name);
  }
  ~ScopedProcessName() { ::prctl(PR_SET_NAME, previous_.data()); }
  ScopedProcessName(const ScopedProcessName&) = delete;
  ScopedProcessName& operator=(const ScopedProcessName&) = delete;

 private:
  std::array<char, 17> previous_{};
};

TEST(SocketHolder, AProcessNameWithControlsIsNamedAsText) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // At most 15 bytes: ESC ] 0 ; x BEL ESC [ 2 J, then a name.
  const ScopedProcessName named("\x1b]0;x\a\x1b[2Jgame");
  const SocketSearch search = findSocketHolder(st.st_ino);
  ::close(fd);
  ASSERT_TRUE(search.holder);
  EXPECT_EQ(search.holder->pid, ::getpid());
  EXPECT_EQ(search.holder->fd, fd);
  EXPECT_EQ(search.holder->name, "\\x1b]0;x\\x07\\x1b[2Jgame (pid " + std::to_string(::getpid()) + ")");
}

}  // namespace
}  // namespace zarn::platform::linux_impl
