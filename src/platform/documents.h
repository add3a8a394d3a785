// The data folder (the application's "documents folder"). Files are read and written as bytes;
// every write goes to a temporary file that is then renamed over the target, so a crash never
// leaves a half-written file. Names are plain file names inside the folder: a name that would
// leave it (a separator, "." or "..", NUL) is refused.
//
// Where another user can make names in the folder (see platform/linux/data_folder_check.h), a
// name may be a link planted there. Nothing here follows one: a read through a link fails, a
// write replaces the link with the file, and the temporary file is made under a random name that
// must be new (O_EXCL | O_NOFOLLOW), so a link at a name guessed beforehand catches nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

namespace detail {
// How many temporary names a write tries before it gives up (each one was there already).
inline constexpr int kTemporaryNameAttempts = 8;
std::filesystem::path randomTemporaryName(const std::filesystem::path& path);
// The write with the temporary names taken from `temporaryName` (tests plant a link at one).
bool writeFileAtomically(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& temporaryName);
}  // namespace detail

class Documents {
 public:
  explicit Documents(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  static bool isPlainName(std::string_view name);

  std::optional<std::string> read(std::string_view name) const;
  bool write(std::string_view name, std::string_view bytes) const;
  bool remove(std::string_view name) const;
  bool exists(std::string_view name) const;
  // Plain file names of the folder's regular files (links left out), sorted.
  std::vector<std::string> list() const;

 private:
  std::filesystem::path root_;
};

}  // namespace zarn::platform
