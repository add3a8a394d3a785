// The console log: one line per event, on standard error unless a sink is plugged in.
//
//   2026-12-17 09:44:22.123 info  players join at 192.168.1.20:19132
//
// One process-wide facility, like the standard error stream it writes to: any thread may log, a
// mutex keeps lines whole. Secrets never reach a sink: every text registered with addSecret (the
// page token, keys, the web session) is masked in each line before it is handed on.
#pragma once

#include <chrono>
#include <cstddef>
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

// Text from outside (a player's name, a chat line, a nickname, a world's name, a web answer's
// text) is shown in a line as text, never as something the terminal acts on, and never longer
// than this many characters of its shown form:
inline constexpr std::size_t kOutsideTextLength = 100;
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // "…" (U+2026), after a text that was cut

// `text` as a line shows it: each control character as an escape in plain ASCII (C0 and DEL as
// "\x1b", "\x7f"; newline, carriage return and tab as "\n", "\r", "\t"; C1, which arrives as
// the UTF-8 of U+0080..U+009F, as "\u009b"), each bidirectional control that could reorder the
// line around it (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) as "\u202e", and a
// byte that starts no UTF-8 sequence as "\xff". Every other character stays as it is. When the
// result would hold more than `limit` characters, its first whole characters and escapes up to
// `limit` are kept and kCutMark follows them.
std::string shown(std::string_view text, std::size_t limit = kOutsideTextLength);
// Text from outside for a line: its registered secrets masked (before the cut, which could
// otherwise leave a part of one that no longer matches), then shown(). Every line that carries
// text from outside builds it with this.
std::string outside(std::string_view text);

// Registers a text that must never appear in a line (texts shorter than 4 characters are ignored,
// they would mask ordinary words). Kept for the life of the process.
void addSecret(std::string_view secret);
inline constexpr std::string_view kMasked = "[hidden]";
// `text` with every registered secret replaced by kMasked.
std::string mask(std::string text);

// `state`, when given, is the state the line reports (see Record::state). The text reaches the
// sink with its secrets masked and, whatever it holds, as one line of text: a newline or carriage
// return as a space (the system's own texts may span lines), every other character that shown()
// escapes escaped, so nothing in a line reaches the terminal as a control.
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
