// Making another process's UDP socket shareable, for real: a process that binds as the game's
// RakNet does (every address, SO_BROADCAST, no address reuse), and zarn's side in another process,
// each as the user a case names. After sharing, a socket with port reuse, made as the game's user,
// binds beside the game's at a more specific address; before it, and where sharing is refused, it
// cannot. Another user's program can bind beside neither, with any option, before or after.
//
// Users other than the test's own need root; without it only the same-user cases run. What the
// kernel allows follows this machine's Yama ptrace_scope (expectedSharing): a case it refuses is
// expected as a refusal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pidfd_socket_sharing.h"
#include "platform/linux/ptrace_scope_file.h"
#include "platform/linux/socket_owner.h"

namespace zarn::platform::linux_impl {
namespace {

constexpr uid_t kDaemon = 1;
constexpr uid_t kNobody = 65534;

// As a process started by that user would be: its credentials, and its descriptors open to the
// same user's programs (a change of user alone leaves a process closed to them).
bool becomeUser(uid_t uid) {
  if (uid == ::geteuid()) return true;
  return ::setgid(uid) == 0 && ::setuid(uid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

sockaddr_in at(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// 0, or the error of a bind with port reuse at 127.0.0.2:port, of a socket made as `owner`.
int bindBeside(std::uint16_t port, uid_t owner) {
  const int fd = socketOwnedBy(owner, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  if (fd < 0) return errno;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const sockaddr_in local = at("127.0.0.2", port);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = at("0.0.0.0", 0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  return ntohs(local.sin_port);
}

// A process that holds the game's world socket until `release` closes; its inode.
struct Holder {
  pid_t pid = -1;
  std::uint64_t inode = 0;
  int release = -1;
};

// Forks the holder as `uid` (run in the calling process: the caller's child).
Holder startHolder(uid_t uid, std::uint16_t port) {
  int report[2], hold[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    std::uint64_t inode = 0;
    if (becomeUser(uid)) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      const sockaddr_in local = at("0.0.0.0", port);
      struct stat st {};
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 && ::fstat(fd, &st) == 0)
        inode = st.st_ino;
    }
    (void)!::write(report[1], &inode, sizeof inode);
    char c;
    (void)!::read(hold[0], &c, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  Holder h{pid, 0, hold[1]};
  if (::read(report[0], &h.inode, sizeof h.inode) != sizeof h.inode) h.inode = 0;
  ::close(report[0]);
  return h;
}

void stopHolder(Holder& h) {
  if (h.release >= 0) ::close(h.release);
  if (h.pid > 0) ::waitpid(h.pid, nullptr, 0);
  h = {};
}

struct Seen {
  int before = -1;  // the bind beside the game's socket before sharing: its error
  SharingRefusal refusal = SharingRefusal::failed;
  int after = -1;  // the same bind after sharing
};

// zarn's side as `uid`, in a process of its own; with `ownChild`, the game is that process's child
// (started by zarn), else the game is `holder`, started elsewhere, as `gameUser`. zarn's socket
// beside it is made as the game's user.
std::optional<Seen> share(uid_t uid, uid_t gameUser, std::uint16_t port, bool ownChild, std::uint64_t inode) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    Seen seen;
    if (becomeUser(uid)) {
      Holder child;
      if (ownChild) {
        child = startHolder(uid, port);
        inode = child.inode;
      }
      // As root, zarn's socket is made as the game's user; any other user makes it as himself.
      const uid_t owner = ::geteuid() == 0 ? gameUser : ::geteuid();
      seen.before = bindBeside(port, owner);
      seen.refusal = PidfdSocketSharing().allowAddressReuse(inode).refusal;
      seen.after = bindBeside(port, owner);
      if (ownChild) stopHolder(child);
    }
    (void)!::write(report[1], &seen, sizeof seen);
    ::_exit(0);
  }
  ::close(report[1]);
  Seen seen;
  const bool got = ::read(report[0], &seen, sizeof seen) == sizeof seen;
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  if (!got) return std::nullopt;
  return seen;
}

TEST(PidfdSocketSharing, WhoMayShareTheGamesSocket) {
  const bool root = ::geteuid() == 0;
  const auto scope = readPtraceScope();
  ASSERT_TRUE(scope) << "cannot read " << kPtraceScopeFile;
  struct Case {
    const char* name;
    uid_t zarn;
    uid_t game;
    bool startedByZarn;
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"same user, the game started elsewhere", root ? kDaemon : me, root ? kDaemon : me, false},
      {"same user, the game started by zarn", root ? kDaemon : me, root ? kDaemon : me, true},
      {"the game as another user", kDaemon, kNobody, false},
      {"zarn as root, the game as another user", 0, kNobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(std::string("ptrace_scope: ") + std::string(ptraceScopeText(*scope)));
    const SharingRefusal expected = expectedSharing(*scope, {c.zarn == 0, c.zarn == c.game, c.startedByZarn});
    if (!root && (c.zarn != me || c.game != me)) continue;  // needs root to be those users
    const std::uint16_t port = freePort();
    Holder holder;
    if (!c.startedByZarn) {
      holder = startHolder(c.game, port);
      ASSERT_NE(holder.inode, 0u);
    }
    const auto seen = share(c.zarn, c.game, port, c.startedByZarn, holder.inode);
    stopHolder(holder);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->before, EADDRINUSE);  // the game's socket without address reuse keeps the port
    EXPECT_EQ(seen->refusal, expected);
    EXPECT_EQ(seen->after, expected == SharingRefusal::none ? 0 : EADDRINUSE);
  }
}

// A UDP socket of this process bound at address:port with `option` (0: none); -1 if refused.
int boundSocket(const char* address, std::uint16_t port, int option) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (option != 0) ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  const sockaddr_in local = at(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The error of a bind at address:port with `option` by a process of `uid` (0: it went through).
int bindAs(uid_t uid, const char* address, std::uint16_t port, int option) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = -1;
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      const int fd = boundSocket(address, port, option);
      error = fd >= 0 ? 0 : errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(0);
  }
  ::close(report[1]);
  int error = -1;
  if (::read(report[0], &error, sizeof error) != sizeof error) error = -1;
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return error;
}

// Which socket a datagram to address:port reaches: the index in `fds`, or -1 for none.
int reachedBy(const char* address, std::uint16_t port, const std::vector<int>& fds) {
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = at(address, port);
  const char probe[] = "probe";
  ::sendto(sender, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(sender);
  int reached = -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    // Loopback delivers within the sendto call; the wait only bounds a failure.
    if (::poll(&p, 1, i == 0 ? 1000 : 0) == 1) {
      char buffer[16];
      (void)::recv(fds[i], buffer, sizeof buffer, 0);
      if (reached == -1) reached = static_cast<int>(i);
    }
  }
  return reached;
}

// The game's socket on every address made shareable, and ours beside it at one address with port
// reuse, as Linux's lookup treats them: what is sent to our address reaches ours, what is sent to
// loopback the game's; no program of another user binds beside either, with no option, address
// reuse or port reuse, on any of the three addresses.
TEST(PidfdSocketSharing, OursGetsItsAddressTheGameKeepsTheRestAndNoOtherUserBindsBeside) {
  const std::uint16_t port = freePort();
  const int game = boundSocket("0.0.0.0", port, 0);
  ASSERT_GE(game, 0);
  struct stat status {};
  ASSERT_EQ(::fstat(game, &status), 0);
  ASSERT_TRUE(PidfdSocketSharing().allowAddressReuse(status.st_ino).shared());
  const int ours = boundSocket("127.0.0.2", port, SO_REUSEPORT);
  ASSERT_GE(ours, 0) << std::strerror(errno);

  EXPECT_EQ(reachedBy("127.0.0.2", port, {ours, game}), 0) << "ours at its address";
  EXPECT_EQ(reachedBy("127.0.0.1", port, {game, ours}), 0) << "the game on loopback";
  EXPECT_EQ(reachedBy("127.0.0.3", port, {game, ours}), 0) << "the game elsewhere";

  if (::geteuid() == 0) {
    struct Option {
      const char* name;
      int option;
    };
    const Option options[] = {
        {"no option", 0}, {"SO_REUSEADDR", SO_REUSEADDR}, {"SO_REUSEPORT", SO_REUSEPORT}};
    for (const char* address : {"0.0.0.0", "127.0.0.1", "127.0.0.2"}) {
      for (const Option& o : options) {
        SCOPED_TRACE(std::string(address) + " with " + o.name);
        EXPECT_EQ(bindAs(kNobody, address, port, o.option), EADDRINUSE);
      }
    }
    // The game's own user may (that is what sharing leaves open).
    const int sameUser = boundSocket("127.0.0.1", port, SO_REUSEPORT);
    EXPECT_GE(sameUser, 0);
    if (sameUser >= 0) ::close(sameUser);
  }
  ::close(ours);
  ::close(game);
}

TEST(PidfdSocketSharing, ASocketThatIsNotThereIsNotShared) {
  // An inode no process holds: gone (or another user's, for a user who cannot see every process).
  const auto outcome = PidfdSocketSharing().allowAddressReuse(1);
  EXPECT_FALSE(outcome.shared());
  EXPECT_TRUE(outcome.refusal == SharingRefusal::processGone ||
              outcome.refusal == SharingRefusal::anotherUser);
}

// The game's process ends while zarn looks for it: where zarn cannot see every process (other
// users' are closed to it), a socket that is gone, or one of zarn's own user, is told as ended,
// never as another user's.
TEST(PidfdSocketSharing, AGameThatEndedIsToldAsEndedNotAsAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run zarn's side as another user";
  const std::uint16_t port = freePort();
  Holder holder = startHolder(kDaemon, port);
  ASSERT_NE(holder.inode, 0u);
  const std::uint64_t inode = holder.inode;
  stopHolder(holder);  // the game ends: its socket goes with it
  const auto seen = share(kDaemon, kDaemon, port, false, inode);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->refusal, SharingRefusal::processGone);
}

}  // namespace
}  // namespace zarn::platform::linux_impl
