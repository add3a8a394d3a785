#include "platform/linux/data_folder_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <utility>

#include "util/log.h"

namespace zarn::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

constexpr const char* kChooseAnother = ". Choose a folder of your own with --data-dir or the dataDir setting";
// Links followed on the way at most, as the kernel's own walk allows.
constexpr int kMostLinks = 40;
// How the walk opens a folder: for passing through it only, and never through a link.
constexpr int kWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool othersWrite(mode_t mode) {
  return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A path met on the way, as a line shows it: past a link, its names are that link's text, which
// another user may have written (an escape sequence, a name of any length).
std::string shown(const fs::path& path) {
  return util::log::outside(path.string());
}

std::string cannotUse(const fs::path& folder, const std::string& why) {
  return "cannot use the data folder " + folder.string() + ": " + why;
}

// The folders the walk has entered, from "/" to where it is: each one holds the next by name, so
// ".." is the one before, and each was judged as it was entered. Held as O_PATH descriptors, which
// need no more than the right to pass through (a folder of mode 0711 on the way is fine). Closes
// them when it goes.
class FolderChain {
 public:
  struct Folder {
    int fd;
    struct stat st;
    fs::path path;
  };
  ~FolderChain() {
    for (const Folder& f : folders_) ::close(f.fd);
  }
  void push(int fd, const struct stat& st, fs::path path) { folders_.push_back({fd, st, std::move(path)}); }
  void up() {
    if (folders_.size() <= 1) return;  // ".." of "/" is "/"
    ::close(folders_.back().fd);
    folders_.pop_back();
  }
  void backToRoot() {
    while (folders_.size() > 1) up();
  }
  const Folder& last() const { return folders_.back(); }
  bool empty() const { return folders_.empty(); }

 private:
  std::vector<Folder> folders_;
};

// The names of `path` in order, "/" left out.
void prependNames(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& part : path.relative_path()) names.push_back(part.string());
  pending.insert(pending.begin(), names.begin(), names.end());
}

}  // namespace

std::optional<uid_t> unmappedOwner() {
  std::ifstream map("/proc/self/uid_map");
  std::vector<std::string> lines;
  for (std::string line; std::getline(map, line);) lines.push_back(line);
  // The initial namespace maps every uid to itself in one line.
  if (lines.size() == 1) {
    std::istringstream fields(lines[0]);
    unsigned long long inside = 1, outside = 1, count = 0;
    if (fields >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295ULL)
      return std::nullopt;
  }
  if (lines.empty()) return std::nullopt;  // no /proc to tell: judged as the initial namespace
  uid_t overflow = 65534;
  std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
  return overflow;
}

DataFolderVerdict judgeDataFolder(uid_t owner, mode_t mode, uid_t self, const fs::path& folder,
                                  std::optional<uid_t> outsideOwner) {
  using Kind = DataFolderVerdict::Kind;
  const std::string named = "the data folder " + folder.string();
  if (outsideOwner && owner == *outsideOwner) owner = 0;  // root's, or nobody's this side
  if (owner != self && owner != 0)
    return {Kind::refuse, "cannot use " + named + ": it belongs to another user (uid " +
                              std::to_string(owner) + "), who can put links and files of his own in it" +
                              kChooseAnother};
  if (!othersWrite(mode)) return {};
  if (owner != self)
    return {Kind::refuse, "cannot use " + named + ": other users can write it (mode " + octal(mode) +
                              ") and put links and files of their own in it" + kChooseAnother};
  const bool sticky = (mode & S_ISVTX) != 0;
  return {Kind::warn, named + " can be written by other users (mode " + octal(mode) +
                          "): they can put files of their own in it for zarn to read" +
                          (sticky ? "" : ", and remove or replace zarn's") +
                          ". Make it yours alone: chmod go-w " + folder.string()};
}

DataFolderVerdict judgePathStep(const PathStep& step, uid_t self, const fs::path& folder,
                                std::optional<uid_t> outsideOwner) {
  using Kind = DataFolderVerdict::Kind;
  const auto ours = [self, outsideOwner](uid_t uid) {
    return uid == self || uid == 0 || (outsideOwner && uid == *outsideOwner);
  };
  const std::string what = step.link ? "the link " + shown(step.name) : shown(step.name);
  // What another user may do with the name: point the next start at a folder of his own, or at
  // another of this user's.
  const std::string harm = ", so that zarn's next start uses a folder he chooses";
  if (!ours(step.holderOwner))
    return {Kind::refuse, cannotUse(folder, shown(step.holder) + " belongs to another user (uid " +
                                                std::to_string(step.holderOwner) + "), who can replace " +
                                                what + " in it" + harm + kChooseAnother)};
  if (!othersWrite(step.holderMode)) return {};
  if ((step.holderMode & S_ISVTX) != 0) {
    if (ours(step.nameOwner)) return {};
    return {Kind::refuse,
            cannotUse(folder, what + " belongs to another user (uid " + std::to_string(step.nameOwner) +
                                  "), who can replace it: it lies in " + shown(step.holder) +
                                  ", which other users can write (mode " + octal(step.holderMode) + ")" +
                                  harm + kChooseAnother)};
  }
  if (step.holderOwner == self)
    return {Kind::warn, "the data folder " + folder.string() + " is reached through " + shown(step.holder) +
                            ", which other users can write (mode " + octal(step.holderMode) +
                            "): they can replace " + what + " in it" + harm +
                            ". Make it yours alone: chmod go-w " + shown(step.holder)};
  return {Kind::refuse,
          cannotUse(folder, shown(step.holder) + ", which holds " + what +
                                ", can be written by other users (mode " + octal(step.holderMode) +
                                "), who can replace it" + harm + kChooseAnother)};
}

OpenedDataFolder openDataFolder(const fs::path& folder) {
  OpenedDataFolder out;
  const uid_t self = ::geteuid();
  const std::optional<uid_t> outside = unmappedOwner();
  const auto fail = [&](std::string why) {
    out.problem = std::move(why);
    return std::move(out);
  };
  std::error_code ec;
  const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, ec);
  if (ec) return fail(cannotUse(folder, ec.message()));
  const auto failWith = [&](const fs::path& at, int error) {
    return fail(cannotUse(folder, (at == absolute ? std::string() : shown(at) + ": ") + std::strerror(error) +
                                      ". Choose another with --data-dir or the dataDir setting"));
  };
  // Applies a verdict; true when the walk goes on.
  const auto take = [&](DataFolderVerdict verdict) {
    if (verdict.kind == DataFolderVerdict::Kind::refuse) {
      out.problem = std::move(verdict.text);
      return false;
    }
    if (verdict.kind == DataFolderVerdict::Kind::warn) out.warnings.push_back(std::move(verdict.text));
    return true;
  };

  FolderChain chain;
  {
    const int root = ::open("/", kWalk);
    if (root < 0) return failWith("/", errno);
    struct stat st {};
    ::fstat(root, &st);  // cannot fail on a descriptor just opened
    chain.push(root, st, "/");
  }
  std::deque<std::string> pending;
  prependNames(pending, absolute);
  int links = 0;
  bool made = false;  // the folder the walk ends in was made by it
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      chain.up();
      continue;
    }
    const FolderChain::Folder& holder = chain.last();
    const fs::path at = holder.path / name;
    PathStep step{holder.path, holder.st.st_uid, holder.st.st_mode, at, 0, false};
    made = false;
    int fd = ::openat(holder.fd, name.c_str(), kWalk);
    if (fd < 0 && errno == ENOENT) {
      // Missing: made here, where a folder of zarn's user would be safe. The folder that will
      // hold the data is that user's alone; the ones above get the usual mode.
      step.nameOwner = self;
      if (auto verdict = judgePathStep(step, self, folder, outside);
          verdict.kind == DataFolderVerdict::Kind::refuse)
        return fail(std::move(verdict.text));
      if (::mkdirat(holder.fd, name.c_str(), pending.empty() ? 0700 : 0777) == 0)
        made = true;
      else if (errno != EEXIST)
        return failWith(at, errno);
      fd = ::openat(holder.fd, name.c_str(), kWalk);
    }
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return failWith(at, error);
      }
      step.nameOwner = st.st_uid;
      if (!take(judgePathStep(step, self, folder, outside))) {
        ::close(fd);
        return out;
      }
      chain.push(fd, st, at);
      continue;
    }
    const int error = errno;
    struct stat st {};
    if ((error != ELOOP && error != ENOTDIR) ||
        ::fstatat(holder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failWith(at, error);
    if (!S_ISLNK(st.st_mode))
      return fail(cannotUse(folder, (at == absolute ? std::string("it") : shown(at)) +
                                        " is not a folder. Choose another with --data-dir "
                                        "or the dataDir setting"));
    // A link: judged where it lies, then its text walked in its place.
    step.nameOwner = st.st_uid;
    step.link = true;
    if (!take(judgePathStep(step, self, folder, outside))) return out;
    if (++links > kMostLinks) return failWith(at, ELOOP);
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlinkat(holder.fd, name.c_str(), target.data(), target.size());
    if (n <= 0) return failWith(at, n < 0 ? errno : ENOENT);
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') chain.backToRoot();
    prependNames(pending, target);
  }

  const FolderChain::Folder& data = chain.last();
  if (!take(judgeDataFolder(data.st.st_uid, data.st.st_mode, self, folder, outside))) return out;
  // The folder itself, opened for its files ("." of the folder judged: nothing can come between).
  const int fd = ::openat(data.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failWith(folder, errno);
  if (made) ::fchmod(fd, 0700);
  if (::faccessat(fd, ".", W_OK, AT_EACCESS) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(cannotUse(
        folder, std::string(std::strerror(error)) +
                    ". Make it writable, or choose another with --data-dir or the dataDir setting"));
  }
  out.fd = fd;
  return out;
}

}  // namespace zarn::platform::linux_impl
