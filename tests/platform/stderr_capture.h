// What the process writes to its standard error (descriptor 2) while the object lives, for tests
// that a library below us prints nothing there. Lines written by other threads in that time are
// caught too; the descriptor is handed back when the object goes.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/temp_dir.h"

namespace zarn::platform::test {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int file = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ >= 0 && file >= 0) ::dup2(file, 2);
    if (file >= 0) ::close(file);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Hands descriptor 2 back (once); everything caught until then.
  std::string text() {
    restore();
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  std::string file_ = (dir_.path() / "stderr").string();
  int saved_ = -1;
};

}  // namespace zarn::platform::test
