// The game started by zarn, as its child.
//
// Where the system lets a program take another's socket only when that program is its own
// descendant (Yama's kernel.yama.ptrace_scope 1, the default of many desktops), the game's world
// socket can be shared only with a game that zarn started. The command is an argument list run
// without a shell; the game gets no descriptor of ours beyond the standard streams (its output goes
// to a file), runs in a process group of its own (an interrupt at zarn's terminal stops zarn, not
// the game), and keeps running when zarn ends.
//
// A game that ends within kEarlyEnd of its start did not get as far as its world (a wrong command,
// a second game beside one that holds the world): that end is a warning with the first and the
// last lines of its output (where a program names what it refuses before its usage text, and
// where one says why it ends).
//
// Main queue only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/documents.h"
#include "platform/main_queue.h"

namespace zarn::platform::linux_impl {

inline constexpr std::chrono::seconds kEarlyEnd{10};
// How many lines of the start and of the end of the game's output an early end shows.
inline constexpr std::size_t kEarlyEndFirstLines = 3;
inline constexpr std::size_t kEarlyEndLastLines = 5;

class GameLauncher {
 public:
  explicit GameLauncher(MainQueue& queue) : queue_(queue) {}
  ~GameLauncher();
  GameLauncher(const GameLauncher&) = delete;
  GameLauncher& operator=(const GameLauncher&) = delete;

  // Starts argv[0] (looked up in PATH when it names no folder) with the rest as its arguments,
  // its standard output and error appended to the file `output` of `folder` (reached through the
  // open folder). Says on the console what became of it, then, once it ends, how (a warning with
  // its first and last lines when that was within kEarlyEnd). The output file is never opened
  // through a link (too_many_symbolic_link_levels) nor as a pipe (no_such_device_or_address).
  std::error_code start(const std::vector<std::string>& argv, const Documents& folder,
                        std::string_view output);
  // The same with the output file reached by its path.
  std::error_code start(const std::vector<std::string>& argv, const std::filesystem::path& output);

 private:
  // Takes `output` (open to append), which the game's output goes to and an early end's lines come
  // from.
  std::error_code startWith(const std::vector<std::string>& argv, int output,
                            const std::filesystem::path& shown);
  void reap();

  MainQueue& queue_;
  std::optional<pid_t> pid_;
  TimerHandle reaper_;
  TimePoint startedAt_{};
  int output_ = -1;  // the game's output file, open for as long as the game is watched
  std::filesystem::path outputShown_;
  std::uint64_t outputStart_ = 0;  // the output file's size before the game wrote to it
};

}  // namespace zarn::platform::linux_impl
