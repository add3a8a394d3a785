/*
 * Picks the first and last non-blank lines that a program added to its output file and makes them
 * fit to show on a console. outputSize() gives the offset where the new output will begin, to be
 * taken before the program starts; earlyOutput() later reads from there. It reads short output
 * whole and long output only at its two ends, so memory stays bounded. The line pickers pass each
 * chosen line through printable().
 */
#include "platform/linux/game_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "util/utf8_case.h"

namespace zarn::platform::linux_impl {
namespace {

// Replaces control characters so that a line cannot steer the terminal: an escape sequence such as
// ESC[31m comes out as ?[31m. A final carriage return is dropped first, or every CRLF line would
// end in a question mark.
std::string printable(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out;
  while (!line.empty()) {
    const auto c = static_cast<unsigned char>(line.front());
    std::size_t used = 1;
    if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      std::size_t next = 0;
      const auto cp = util::utf8Next(line, next);
      used = next;
      if (!cp || *cp <= 0x9F) {  // not UTF-8, or a C1 control
        out += '?';
      } else {
        out.append(line.substr(0, used));
      }
    }
    if (out.size() > kOutputLineBytes) {
      // Steps back over continuation bytes so that no character is split: if the limit falls on
      // the second byte of a two-byte character, the whole character goes. The ellipsis comes on
      // top of the limit.
      std::size_t cut = kOutputLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
      return out + "…";
    }
    line.remove_prefix(used);
  }
  return out;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// `length` bytes of the open file from `at`; fewer where it is shorter.
std::string readAt(int fd, std::uint64_t at, std::size_t length) {
  std::string text(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, text.data() + got, length - got, static_cast<off_t>(at + got));
    // Stops at the end of the file or on an error, keeping what was read so far.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::vector<std::string> lastPrintableLines(std::string_view text, bool cutAtStart, std::size_t count) {
  // The piece before the first newline is the rest of a cut line and is dropped, unless nothing
  // follows it: one very long line is still shown in part.
  if (cutAtStart) {
    const auto newline = text.find('\n');
    if (newline != std::string_view::npos && newline + 1 < text.size()) text.remove_prefix(newline + 1);
  }
  std::vector<std::string> lines;
  // Works backwards, and blank lines do not use up the count: "a\n\nb\n" with count 2 gives b,
  // skips the empty line, gives a, and is then reversed to a, b.
  while (!text.empty() && lines.size() < count) {
    if (text.back() == '\n') text.remove_suffix(1);  // the end of the last line
    const auto newline = text.rfind('\n');
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    if (!blank(text.substr(start))) lines.push_back(printable(text.substr(start)));
    text = text.substr(0, start);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> firstPrintableLines(std::string_view text, bool cutAtEnd, std::size_t count) {
  // The mirror case: "one\ntw" cut at its end gives only "one", while a text without any newline
  // is kept.
  if (cutAtEnd && !text.empty() && text.back() != '\n') {
    const auto newline = text.rfind('\n');
    if (newline != std::string_view::npos) text = text.substr(0, newline + 1);
  }
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < count) {
    const auto newline = text.find('\n');
    if (const std::string_view line = text.substr(0, newline); !blank(line)) lines.push_back(printable(line));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  return lines;
}

std::uint64_t outputSize(const std::filesystem::path& file) {
  struct stat st {};
  // A missing file, a link or anything but a regular file counts as size 0.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t outputSize(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

EarlyOutput earlyOutput(const std::filesystem::path& file, std::uint64_t from, std::size_t first,
                        std::size_t last) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the overload below then turns
  // it away as not a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  EarlyOutput out = earlyOutput(fd, from, first, last);
  ::close(fd);
  return out;
}

EarlyOutput earlyOutput(int file, std::uint64_t from, std::size_t first, std::size_t last) {
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  EarlyOutput out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The file has shrunk since `from` was taken, so all it holds now counts as new.
  if (size < from) from = 0;
  const std::uint64_t appended = size - from;
  // Above this size the two chunks read below cannot overlap, so no line is shown from both.
  if (appended <= 2 * kOutputTailBytes) {
    // All of it: the lines are counted, and those between the two ends are the ones left out.
    std::vector<std::string> lines =
        lastPrintableLines(readAt(file, from, static_cast<std::size_t>(appended)), false, SIZE_MAX);
    if (lines.size() <= first + last) {
      out.first = std::move(lines);
    } else {
      out.first.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
      out.last.assign(lines.end() - static_cast<std::ptrdiff_t>(last), lines.end());
    }
  } else {
    out.first = firstPrintableLines(readAt(file, from, kOutputTailBytes), true, first);
    out.last = lastPrintableLines(readAt(file, size - kOutputTailBytes, kOutputTailBytes), true, last);
  }
  return out;
}

}  // namespace zarn::platform::linux_impl
