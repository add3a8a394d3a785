// The console log: one line per event, on standard error unless a sink is plugged in.
//
//   2026-12-17 09:44:22.123 info  players join at 192.168.1.20:19132
//
// One process-wide facility, like the standard error stream it writes to: any thread may log, a
// mutex keeps lines whole. Secrets never reach a sink: every text registered with addSecret (the
// page token, keys, the web session) is masked in each line before it is handed on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::util::log {

enum class Level { error, warn, info, debug };

std::string_view levelName(Level level);
// "error", "warn", "info", "debug" (any letter case); nothing for another text.
std::optional<Level> parseLevel(std::string_view text);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string text;  // secrets already masked
  // The state the line reports (one of `states`), which holds until stateEnded names it: what is
  // made of the line (an alert on the page) goes then. Empty for a line that tells an event.
  std::string state = {};
  // No line at all: the state `state` no longer holds. A sink that prints lines skips it.
  bool ended = false;
};

// The states that lines report and that end later, by name.
namespace states {
// Players on the network cannot reach zarn at its address (the port is busy, or the game's
// world socket could not be shared): ends with a session whose players' port is open, or with
// the session.
inline constexpr std::string_view playersPort = "playersPort";
// The game does not answer the fake player: ends once it does.
inline constexpr std::string_view gameSilent = "gameSilent";
// A program of another user holds the world's port, so no world is hosted there: ends when that
// socket goes.
inline constexpr std::string_view anotherUsersWorld = "anotherUsersWorld";
}  // namespace states
using Sink = std::function<void(const Record&)>;

// The line the console sink prints (local time, level padded to five, the text), without newline.
std::string formatLine(const Record& record);
// The local time of day of `time`, "09:44:22".
std::string clockTime(std::chrono::system_clock::time_point time);

// Lines above this level are dropped before they are formatted. Default: info.
void setLevel(Level level);
Level level();
bool enabled(Level level);

// Registers a text that must never appear in a line (texts shorter than 4 characters are ignored,
// they would mask ordinary words). Kept for the life of the process.
void addSecret(std::string_view secret);
inline constexpr std::string_view kMasked = "[hidden]";
// `text` with every registered secret replaced by kMasked.
std::string mask(std::string text);

// `state`, when given, is the state the line reports (see Record::state).
void write(Level level, std::string_view text, std::string_view state = {});
inline void error(std::string_view text, std::string_view state = {}) {
  write(Level::error, text, state);
}
inline void warn(std::string_view text, std::string_view state = {}) {
  write(Level::warn, text, state);
}
inline void info(std::string_view text) {
  write(Level::info, text);
}
inline void debug(std::string_view text) {
  write(Level::debug, text);
}

// The state `state` no longer holds: the sink gets a Record with `ended` set and no text, whatever
// the level (nothing is printed without a sink).
void stateEnded(std::string_view state);

// Plugs a sink in for its lifetime (tests record lines); the level, the secrets and the previous
// sink come back when it goes.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink, Level level = Level::debug);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
  Level previousLevel_;
  std::vector<std::string> previousSecrets_;
};

// A sink that keeps what it is given; thread-safe.
class RecordingSink {
 public:
  RecordingSink();
  Sink sink();
  std::vector<Record> records() const;
  // Every text joined by newlines, for "contains" checks.
  std::string allText() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zarn::util::log
