#include "platform/linux/data_folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace zarn::platform::linux_impl {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

constexpr const char* kChooseAnother = ". Choose a folder of your own with --data-dir or the dataDir setting";

}  // namespace

DataFolderVerdict judgeDataFolder(uid_t owner, mode_t mode, uid_t self, const std::filesystem::path& folder) {
  using Kind = DataFolderVerdict::Kind;
  const bool othersWrite = (mode & (S_IWGRP | S_IWOTH)) != 0;
  const std::string named = "the data folder " + folder.string();
  if (owner != self && owner != 0)
    return {Kind::refuse, "cannot use " + named + ": it belongs to another user (uid " +
                              std::to_string(owner) + "), who can put links and files of his own in it" +
                              kChooseAnother};
  if (!othersWrite) return {};
  if (owner != self)
    return {Kind::refuse, "cannot use " + named + ": other users can write it (mode " + octal(mode) +
                              ") and put links and files of their own in it" + kChooseAnother};
  const bool sticky = (mode & S_ISVTX) != 0;
  return {Kind::warn, named + " can be written by other users (mode " + octal(mode) +
                          "): they can put files of their own in it for zarn to read" +
                          (sticky ? "" : ", and remove or replace zarn's") +
                          ". Make it yours alone: chmod go-w " + folder.string()};
}

DataFolderVerdict checkDataFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  return judgeDataFolder(st.st_uid, st.st_mode, ::geteuid(), folder);
}

}  // namespace zarn::platform::linux_impl
