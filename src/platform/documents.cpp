#include "platform/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "util/log.h"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

// A stored file that cannot be written is lost data: the user hears why and what to do.
bool reportWriteFailure(const fs::path& path, int error) {
  util::log::error("cannot write " + path.string() + ": " + std::strerror(error) +
                   ". Make sure its folder exists and is writable, or choose another with --data-dir "
                   "(the data) or --settings (the settings file)");
  return false;
}

// O_NONBLOCK: whatever is at the name, the open itself never waits.
AppendFile openToAppendAt(int folder, const char* name) {
  const int fd =
      ::openat(folder, name, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return {-1, {errno, std::system_category()}};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, std::make_error_code(std::errc::no_such_device_or_address)};
  }
  return {fd, {}};
}

int openFolder(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes `name` in the open `folder`: a new temporary file (a name from `temporaryName`), its
// bytes, fsync, then renameat over the name. `shown` names the target in a failure's line.
bool writeAt(int folder, const std::string& name, std::string_view bytes,
             const std::function<std::string()>& temporaryName, const fs::path& shown) {
  // The temporary file is made new (O_EXCL), never through a link (O_NOFOLLOW): a name that is
  // there already, file or link, is somebody else's and another name is tried.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < detail::kTemporaryNameAttempts && fd < 0; ++attempt) {
    tmp = temporaryName();
    fd = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return reportWriteFailure(shown, errno);
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  // renameat replaces whatever has the target's name, a link included, and never follows it.
  if (!error && ::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error) {
    ::unlinkat(folder, tmp.c_str(), 0);
    return reportWriteFailure(shown, error);
  }
  // Make the rename itself durable: sync the folder that holds the new entry.
  ::fsync(folder);
  return true;
}

}  // namespace

namespace detail {

// A name beside `path` that nobody can know beforehand: 16 hex digits from the kernel's random.
fs::path randomTemporaryName(const fs::path& path) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // Only very old kernels lack getrandom; the exclusive create below still holds.
    r = std::random_device{}();
    r = (r << 32) ^ std::random_device{}();
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  auto tmp = path;
  tmp += std::string(".tmp-") + hex;
  return tmp;
}

bool writeFileAtomically(const fs::path& path, std::string_view bytes,
                         const std::function<fs::path(const fs::path&)>& temporaryName) {
  std::error_code ec;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) fs::create_directories(parent, ec);
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return reportWriteFailure(path, errno);
  const bool written = writeAt(
      folder, path.filename().string(), bytes, [&] { return temporaryName(path).filename().string(); }, path);
  ::close(folder);
  return written;
}

}  // namespace detail

bool writeFileAtomically(const fs::path& path, std::string_view bytes) {
  return detail::writeFileAtomically(path, bytes, detail::randomTemporaryName);
}

AppendFile openToAppend(const fs::path& path) {
  return openToAppendAt(AT_FDCWD, path.c_str());
}

Documents::Documents(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  folder_ = openFolder(root_);
}

Documents::Documents(int folder, fs::path root) : root_(std::move(root)), folder_(folder) {}

Documents::~Documents() {
  if (folder_ >= 0) ::close(folder_);
}

Documents::Documents(Documents&& other) noexcept
    : root_(std::move(other.root_)), folder_(std::exchange(other.folder_, -1)) {}

Documents& Documents::operator=(Documents&& other) noexcept {
  if (this != &other) {
    if (folder_ >= 0) ::close(folder_);
    root_ = std::move(other.root_);
    folder_ = std::exchange(other.folder_, -1);
  }
  return *this;
}

bool Documents::isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::string> Documents::read(std::string_view name) const {
  if (!isPlainName(name)) return std::nullopt;
  // Never through a link: the folder's files are ours, and a link in it may be anybody's.
  const int fd = ::openat(folder_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

bool Documents::write(std::string_view name, std::string_view bytes) const {
  if (!isPlainName(name)) return false;
  const std::string target(name);
  if (folder_ < 0) return reportWriteFailure(root_ / target, EBADF);
  return writeAt(
      folder_, target, bytes, [&] { return detail::randomTemporaryName(target).string(); }, root_ / target);
}

bool Documents::remove(std::string_view name) const {
  if (!isPlainName(name)) return false;
  return ::unlinkat(folder_, std::string(name).c_str(), 0) == 0;
}

bool Documents::exists(std::string_view name) const {
  if (!isPlainName(name)) return false;
  struct stat st {};
  return ::fstatat(folder_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> Documents::list() const {
  std::vector<std::string> names;
  // The listing reads through a descriptor of its own: the folder's own keeps its place.
  const int fd = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

AppendFile Documents::openToAppend(std::string_view name) const {
  if (!isPlainName(name)) return {-1, std::make_error_code(std::errc::invalid_argument)};
  return openToAppendAt(folder_, std::string(name).c_str());
}

std::optional<Documents> Documents::subfolder(std::string_view name) const {
  if (!isPlainName(name)) return std::nullopt;
  const std::string folderName(name);
  if (::mkdirat(folder_, folderName.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const int fd = ::openat(folder_, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return std::nullopt;
  }
  return Documents(fd, root_ / folderName);
}

std::optional<fs::path> Documents::currentPath() const {
  if (folder_ < 0) return std::nullopt;
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(folder_), ec);
  // A folder removed meanwhile reads "<path> (deleted)": no path leads to it.
  if (ec || path.empty() || !path.is_absolute() || path.string().ends_with(" (deleted)")) return std::nullopt;
  return path;
}

}  // namespace zarn::platform
