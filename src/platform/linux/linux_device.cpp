/*
 * Reports what the machine is and opens URLs through a child process. The device methods ask the
 * system on each call and fall back to an empty text or "Linux", except for the vendor identifier,
 * which is settled once per object and then served from memory. The opener's open() spawns a child
 * and records its pid, and a repeating timer runs reap() until no child is left. The list of
 * children has no lock, so open() must run where the main queue runs its timers.
 */
#include "platform/linux/linux_device.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fstream>
#include <random>
#include <sstream>

#include "util/hex.h"

extern char** environ;

namespace zarn::platform::linux_impl {
namespace {

std::string trim(std::string_view s) {
  // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// 8-4-4-4-12 hexadecimal digits.
bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The groups put the dashes at 8, 8+5=13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

std::string makeUuidV4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may be interrupted or give fewer bytes than asked, so each round fills on from
    // `got`.
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      std::random_device rd;  // getrandom is missing only on very old kernels
      for (auto& byte : b) byte = static_cast<unsigned char>(rd());
      break;
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out = util::stringWithHexFromData(util::ByteView(b.data(), b.size()));
  // The positions are those of the finished text, so they must be inserted in ascending order: 32
  // digits and 4 dashes make the 36 characters isUuid() expects.
  for (const std::size_t dash : {8, 13, 18, 23}) out.insert(dash, 1, '-');
  return out;
}

}  // namespace

LinuxDeviceInfo::LinuxDeviceInfo(const Documents& documents, LinuxDeviceOptions options)
    : documents_(documents), options_(std::move(options)) {}

std::string LinuxDeviceInfo::machine() const {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.machine;
}

std::string LinuxDeviceInfo::modelText() const {
  std::ifstream in(options_.productNamePath, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream buf;
    buf << in.rdbuf();
    text = trim(buf.str());
  }
  return text.empty() ? "Linux" : text;
}

std::string LinuxDeviceInfo::deviceName() const {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back from the call, so even a name that was cut short ends in a zero.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::string LinuxDeviceInfo::vendorId() const {
  // Runs once even if several threads ask at the same moment; the others wait and then read the
  // finished text. A stored identifier is put in upper case in memory only, and the file stays as
  // it was.
  std::call_once(vendorOnce_, [this] {
    if (auto stored = documents_.read("vendor-id")) {
      std::string text = trim(*stored);
      if (isUuid(text)) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        vendorId_ = text;
        return;
      }
    }
    vendorId_ = makeUuidV4();
    documents_.write("vendor-id", vendorId_);
  });
  return vendorId_;
}

DesktopUrlOpener::DesktopUrlOpener(MainQueue& queue, std::string program)
    : queue_(queue), program_(std::move(program)) {}

DesktopUrlOpener::~DesktopUrlOpener() {
  // A child still running is left to finish; the system reaps it when this process ends.
  for (const pid_t pid : children_) ::waitpid(pid, nullptr, WNOHANG);
}

bool DesktopUrlOpener::open(const std::string& url) {
  if (url.empty() || url.front() == '-') return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // What the opener and the browser it starts print is theirs: none of it reaches our console.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of ours beyond the standard streams: the browser the opener starts may outlive us,
  // and an inherited socket would keep our ports bound after we exit.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The argument vector takes pointers to writable characters, so both texts are copied; the
  // copies live past the spawn call.
  std::string program = program_;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The result is an error number and no child exists then. Success says only that the opener
  // started: its exit status is dropped in reap().
  if (rc != 0) return false;
  children_.push_back(pid);
  if (!reaper_) reaper_ = queue_.startRepeating(std::chrono::milliseconds(250), [this] { reap(); });
  return true;
}

void DesktopUrlOpener::reap() {
  std::erase_if(children_, [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // A result of 0 means still running, so the pid stays. ECHILD means there is no such child to
    // wait for any more; without that case the entry would keep the timer running for good.
    return r == pid || (r < 0 && errno == ECHILD);
  });
  if (children_.empty()) reaper_.cancel();
}

}  // namespace zarn::platform::linux_impl
