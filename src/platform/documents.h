// The data folder (the application's "documents folder"). Files are read and written as bytes;
// every write goes to a temporary file that is then renamed over the target, so a crash never
// leaves a half-written file. Names are plain file names inside the folder: a name that would
// leave it (a separator, "." or "..", NUL) is refused.
//
// The folder is opened once and every file is reached through that open folder (openat,
// renameat, fstatat, unlinkat), never by its path again: whoever renames the folder, or re-points
// a link on the way to it, while zarn runs changes nothing about where zarn's files go. Which
// folder is opened, and who besides zarn's user may change it, the start decides
// (platform/linux/data_folder_check.h).
//
// Where another user can make names in the folder, a name may be a link planted there. Nothing
// here follows one: a read through a link fails, a write replaces the link with the file, and the
// temporary file is made under a random name that must be new (O_EXCL | O_NOFOLLOW), so a link at
// a name guessed beforehand catches nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarn::platform {

// Writes a file outside the data folder (the settings file) the same way, its folder reached by
// path.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// A file for a program's output, opened to append and to read back (made, for zarn's user alone,
// where it is missing): its descriptor, or the error. Never through a link (ELOOP), nor anything
// but a regular file (a pipe or a device: ENXIO).
struct AppendFile {
  int fd = -1;  // the caller's to close
  std::error_code error;
};
AppendFile openToAppend(const std::filesystem::path& path);

namespace detail {
// How many temporary names a write tries before it gives up (each one was there already).
inline constexpr int kTemporaryNameAttempts = 8;
std::filesystem::path randomTemporaryName(const std::filesystem::path& path);
// The write with the temporary names taken from `temporaryName` (tests plant a link at one); a
// temporary name is used in the target's folder, whatever folder it names.
bool writeFileAtomically(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& temporaryName);
}  // namespace detail

class Documents {
 public:
  // Makes the folder where it is missing and opens it, its last name not through a link (tests
  // and tools; the application hands in the folder its start has opened and judged).
  explicit Documents(std::filesystem::path root);
  // The folder open already: `folder` is its descriptor, which this object takes and closes;
  // `root` names it in messages.
  Documents(int folder, std::filesystem::path root);
  ~Documents();
  Documents(Documents&& other) noexcept;
  Documents& operator=(Documents&& other) noexcept;
  Documents(const Documents&) = delete;
  Documents& operator=(const Documents&) = delete;

  // The path the folder was opened by, for messages: the folder may have moved since.
  const std::filesystem::path& root() const { return root_; }
  bool isOpen() const { return folder_ >= 0; }
  // The open folder's descriptor (for the folder's lock, which is taken through it); -1 when
  // the folder could not be opened.
  int descriptor() const { return folder_; }
  static bool isPlainName(std::string_view name);

  std::optional<std::string> read(std::string_view name) const;
  bool write(std::string_view name, std::string_view bytes) const;
  bool remove(std::string_view name) const;
  bool exists(std::string_view name) const;
  // Plain file names of the folder's regular files (links left out), sorted.
  std::vector<std::string> list() const;

  // The file `name` opened as openToAppend() below opens a path.
  AppendFile openToAppend(std::string_view name) const;

  // The folder of that name inside this one, for zarn's user alone (mode 0700), made where it is
  // missing; none when it cannot be made or opened, is a link, or belongs to another user.
  std::optional<Documents> subfolder(std::string_view name) const;

  // Where the open folder is now, as the kernel names it: for a program that opens one of its
  // files by path (the browser). None when that cannot be told.
  std::optional<std::filesystem::path> currentPath() const;

 private:
  std::filesystem::path root_;
  int folder_ = -1;
};

}  // namespace zarn::platform
