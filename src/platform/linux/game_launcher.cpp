/*
 * Spawns a command with its output going to a file, then checks once a second whether it has
 * ended. Both start() overloads open the file and pass the descriptor to startWith(), which spawns
 * the child, fills the fields and starts the timer. reap() runs on that timer: when the child is
 * gone it logs how it ended, reads the output back if the end came early, and clears pid_, output_
 * and the timer. pid_ is set as long as the child has not been waited for.
 */
#include "platform/linux/game_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/linux/game_output.h"
#include "util/log.h"

extern char** environ;

namespace zarn::platform::linux_impl {

GameLauncher::~GameLauncher() {
  // The game stays: a player may still be in its world. The system reaps it once we are gone.
  if (pid_) ::waitpid(*pid_, nullptr, WNOHANG);
  // This closes our descriptor only; the game has its own copies as standard output and error and
  // goes on writing.
  if (output_ >= 0) ::close(output_);
}

std::error_code GameLauncher::start(const std::vector<std::string>& argv, const Documents& folder,
                                    std::string_view output) {
  // Checked before the output file is opened. startWith() relies on it: with an empty list
  // args.front() would be the null end marker.
  if (argv.empty() || argv.front().empty()) return std::make_error_code(std::errc::invalid_argument);
  // Never through a link, nor into a pipe that would hold the start: another user may have put
  // either at that name.
  const AppendFile file = folder.openToAppend(output);
  if (file.fd < 0) return file.error;
  return startWith(argv, file.fd, folder.root() / std::string(output));
}

std::error_code GameLauncher::start(const std::vector<std::string>& argv,
                                    const std::filesystem::path& output) {
  if (argv.empty() || argv.front().empty()) return std::make_error_code(std::errc::invalid_argument);
  const AppendFile file = openToAppend(output);
  if (file.fd < 0) return file.error;
  return startWith(argv, file.fd, output);
}

// `output` is closed here on either failure and kept in output_ on success, so the callers do not
// close it. The size is taken before the spawn, since the game may write as soon as it runs.
std::error_code GameLauncher::startWith(const std::vector<std::string>& argv, int output,
                                        const std::filesystem::path& shown) {
  // What the file holds already is an earlier game's.
  const std::uint64_t outputStart = outputSize(output);
  // posix_spawnp wants writable char pointers ending in a null one. They point into `text`, which
  // must stay unchanged until the spawn returns.
  std::vector<std::string> text = argv;
  std::vector<char*> args;
  for (std::string& t : text) args.push_back(t.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions)) {
    ::close(output);
    return {rc, std::system_category()};
  }
  // The child carries these out in the order added: standard output has to be the file before
  // standard error is copied from it, and closing everything from 3 up comes last, since `output`
  // itself is normally among those.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // Blocked and ignored signals are passed on through exec. The empty mask and the full default
  // set keep zarn's own signal settings from reaching the game.
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  // Each attribute set above counts only when its flag is given here.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args.front(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(output);
    return {rc, std::system_category()};
  }
  // The fields change only after the spawn has worked, so a failed start leaves them as they were.
  pid_ = pid;
  startedAt_ = queue_.now();
  if (output_ >= 0) ::close(output_);
  output_ = output;
  outputShown_ = shown;
  outputStart_ = outputStart;
  util::log::info("started the game: " + argv.front() + " (pid " + std::to_string(pid) +
                  "); its output goes to " + shown.string());
  reaper_ = queue_.startRepeating(std::chrono::seconds(1), [this] { reap(); });
  return {};
}

void GameLauncher::reap() {
  if (!pid_) return;
  int status = 0;
  // WNOHANG keeps the main queue from waiting; 0 means the game still runs. On an error `status`
  // was not filled in, so the end cannot be explained and is logged as plain information, however
  // early.
  const pid_t r = ::waitpid(*pid_, &status, WNOHANG);
  if (r == 0) return;
  const std::string who = "the game (pid " + std::to_string(*pid_) + ")";
  std::string how;
  if (r < 0)
    how = " is no longer there";
  else if (WIFEXITED(status))
    how = " ended with exit status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    how = " ended by signal " + std::to_string(WTERMSIG(status));
  // Measured when the end is noticed, not when it happened, so it can be about a second too long.
  const auto lasted = queue_.now() - startedAt_;
  if (r < 0 || lasted >= kEarlyEnd) {
    util::log::info(who + how);
  } else {
    const auto seconds = std::chrono::round<std::chrono::seconds>(lasted).count();
    const EarlyOutput output = earlyOutput(output_, outputStart_, kEarlyEndFirstLines, kEarlyEndLastLines);
    std::string line = who + how + " within " + std::to_string(seconds) + " s of its start. ";
    const auto quoted = [](const std::vector<std::string>& lines) {
      std::string text;
      for (const std::string& l : lines) text += " \"" + l + "\"";
      return text;
    };
    if (output.empty()) {
      line += "It wrote nothing to " + outputShown_.string();
    } else if (output.last.empty()) {
      line += "The lines it wrote to " + outputShown_.string() + ":" + quoted(output.first);
    } else {
      line += "The first lines it wrote to " + outputShown_.string() + ":" + quoted(output.first) +
              ", and the last:" + quoted(output.last);
    }
    util::log::warn(line + ". Check the gameCommand setting, or run that command yourself to see why");
  }
  // Once waited for, the process id may be given to another process, so it is forgotten here and
  // neither a later tick nor the destructor waits on it.
  pid_.reset();
  ::close(std::exchange(output_, -1));
  reaper_.cancel();
}

}  // namespace zarn::platform::linux_impl
