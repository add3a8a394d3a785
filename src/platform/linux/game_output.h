// The end of what the game wrote to its output file, for a line on zarn's console.
//
// The file is the game's to write: it may hold anything (escape sequences that would drive the
// terminal, bytes that are not UTF-8, one endless line), so only a bounded tail is read, and the
// text is made printable before it reaches a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::linux_impl {

// At most this much of the file's start, and of its end, is read.
inline constexpr std::size_t kOutputTailBytes = 4096;
// A longer line is cut there (at a character's boundary) and ends in "…".
inline constexpr std::size_t kOutputLineBytes = 200;

// The last `count` lines of `text` that hold more than blanks, oldest first, each made printable:
// a tab becomes a space, every other control character (C0, DEL, C1) and every byte that is not
// part of valid UTF-8 becomes "?", a carriage return at the end goes. Where `cutAtStart`, the text
// begins inside a line, whose rest is dropped unless it is all there is.
std::vector<std::string> lastPrintableLines(std::string_view text, bool cutAtStart, std::size_t count);
// The first `count` such lines. Where `cutAtEnd`, the text ends inside a line, which is dropped
// unless it is the first one (then it is the start of that line).
std::vector<std::string> firstPrintableLines(std::string_view text, bool cutAtEnd, std::size_t count);

// The file's size now: the part a process started later appends comes after it. 0 where there is
// no such file.
std::uint64_t outputSize(const std::filesystem::path& file);

// The same for a file open for reading.
std::uint64_t outputSize(int file);

// What a game that ended at once wrote. A program that refuses its command line names the cause
// on its first line and then prints its usage, one that fails later says why at the end: both
// ends are kept. Where the lines fit in `first` + `last`, all of them are in `first`.
struct EarlyOutput {
  std::vector<std::string> first;
  std::vector<std::string> last;  // empty where `first` holds every line
  bool empty() const { return first.empty() && last.empty(); }
};

// The first `first` and the last `last` lines appended to the file since it was `from` bytes long
// (all of it where it is shorter now: replaced or cut), from at most kOutputTailBytes of the
// appended part's start and of its end. Nothing where it is not a regular file (a link is not
// followed) or cannot be read.
EarlyOutput earlyOutput(const std::filesystem::path& file, std::uint64_t from, std::size_t first,
                        std::size_t last);
// The same for a file open for reading (the one the game writes, whatever its name now leads to).
EarlyOutput earlyOutput(int file, std::uint64_t from, std::size_t first, std::size_t last);

}  // namespace zarn::platform::linux_impl
