#include "platform/documents.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  const auto path = root_ / std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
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
  return std::filesystem::is_regular_file(root_ / std::string(name), ec);
}

std::vector<std::string> Documents::list() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zarn::platform
