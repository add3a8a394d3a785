#include "platform/documents.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "util/log.h"

namespace zarn::platform {
namespace {

// A stored file that cannot be written is lost data: the user hears why and what to do.
bool reportWriteFailure(const std::filesystem::path& path, int error) {
  util::log::error("cannot write " + path.string() + ": " + std::strerror(error) +
                   ". Make sure its folder exists and is writable, or choose another with --data-dir "
                   "(the data) or --settings (the settings file)");
  return false;
}

}  // namespace

namespace detail {

// A name beside `path` that nobody can know beforehand: 16 hex digits from the kernel's random.
std::filesystem::path randomTemporaryName(const std::filesystem::path& path) {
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

bool writeFileAtomically(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& temporaryName) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The temporary file is made new (O_EXCL), never through a link (O_NOFOLLOW): a name that is
  // there already, file or link, is somebody else's and another name is tried.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    tmp = temporaryName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return reportWriteFailure(path, errno);
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  // rename replaces whatever has the target's name, a link included, and never follows it.
  if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(tmp.c_str());
    return reportWriteFailure(path, error);
  }
  // Make the rename itself durable: sync the folder that holds the new entry.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace detail

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  return detail::writeFileAtomically(path, bytes, detail::randomTemporaryName);
}

Documents::Documents(std::filesystem::path root) : root_(std::move(root)) {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
}

bool Documents::isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::string> Documents::read(std::string_view name) const {
  if (!isPlainName(name)) return std::nullopt;
  // Never through a link: the folder's files are ours, and a link in it may be anybody's.
  const int fd = ::open((root_ / std::string(name)).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  return writeFileAtomically(root_ / std::string(name), bytes);
}

bool Documents::remove(std::string_view name) const {
  if (!isPlainName(name)) return false;
  std::error_code ec;
  return std::filesystem::remove(root_ / std::string(name), ec);
}

bool Documents::exists(std::string_view name) const {
  if (!isPlainName(name)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(root_ / std::string(name), ec));
}

std::vector<std::string> Documents::list() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (std::filesystem::is_regular_file(it->symlink_status(ec)))
      names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zarn::platform
