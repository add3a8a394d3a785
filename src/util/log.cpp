/*
 * Turns each log call into one masked, printable line and hands it to the plugged sink, or prints
 * it on standard error. write() drops lines above the level, masks secrets, escapes control
 * characters and passes the Record on; without a sink, formatLine() adds the time stamp. Level,
 * sink and secrets share one Facility behind a non-recursive mutex. A sink runs while that mutex
 * is held, so it must not call back into write(), mask() or level(). ScopedSink swaps the shared
 * state for a while, and RecordingSink gathers records to read later.
 */
#include "util/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "util/utf8_case.h"

namespace zarn::util::log {
namespace {

// The mutex guards the other three fields; each function below that touches them takes it first.
struct Facility {
  std::mutex mutex;
  Sink sink;  // empty: standard error
  Level level = Level::info;
  std::vector<std::string> secrets;
};

Facility& facility() {
  // Built on first use, so logging from another file's static constructor also finds it ready.
  static Facility f;
  return f;
}

// The caller holds the facility's mutex. An empty secret would match at every position without
// end; addSecret()'s minimum length keeps it out.
std::string maskLocked(const std::vector<std::string>& secrets, std::string text) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kMasked);
      // The search resumes behind the inserted mask, otherwise a secret such as "hidden" would
      // match inside its own replacement for ever.
      at += kMasked.size();
    }
  }
  return text;
}

// The bidirectional controls: each can reorder the text that follows it on the screen.
bool bidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

enum class LineBreaks { escaped, asSpaces };

// The shown form of `text` (see shown()), cut after `limit` characters. One pass that stops at the
// cut, so a long text costs no more than its shown part.
std::string shownText(std::string_view text, std::size_t limit, LineBreaks breaks) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + kCutMark.size());
  std::size_t characters = 0;
  char escape[8];
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8Next(text, pos);
    // An escape is ASCII, so its characters are its bytes; any other piece is one character.
    std::string_view piece;
    std::size_t width = 1;
    const auto escaped = [&](const char* format, unsigned value) {
      const int n = std::snprintf(escape, sizeof escape, format, value);
      piece = std::string_view(escape, static_cast<std::size_t>(n));
      width = piece.size();
    };
    if (!c) {
      escaped("\\x%02x", static_cast<unsigned char>(text[start]));
    } else if ((*c == '\n' || *c == '\r') && breaks == LineBreaks::asSpaces) {
      // Each break becomes its own space, so a CR LF pair shows as two.
      piece = " ";
    } else if (*c == '\n' || *c == '\r' || *c == '\t') {
      piece = *c == '\n' ? "\\n" : *c == '\r' ? "\\r" : "\\t";
      width = 2;
    } else if (*c < 0x20 || *c == 0x7F) {
      escaped("\\x%02x", static_cast<unsigned>(*c));
    } else if ((*c >= 0x80 && *c <= 0x9F) || bidiControl(*c)) {
      escaped("\\u%04x", static_cast<unsigned>(*c));
    } else {
      piece = text.substr(start, pos - start);
    }
    // A piece is checked whole before it is added, so an escape is never split. With limit 5,
    // "abc" and the byte 0x1B need 3 + 4 = 7, which gives "abc" and the cut mark. The mark itself
    // comes on top of the limit.
    if (characters + width > limit) {
      out += kCutMark;
      return out;
    }
    out += piece;
    characters += width;
  }
  return out;
}

}  // namespace

std::string shown(std::string_view text, std::size_t limit) {
  return shownText(text, limit, LineBreaks::escaped);
}

std::string outside(std::string_view text) {
  return shown(mask(std::string(text)));
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warn:
      return "warn";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
  }
  return "info";
}

std::optional<Level> parseLevel(std::string_view text) {
  // Only letter case is folded; a text with surrounding spaces matches no level.
  const std::string lower = utf8ToLower(text);
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug})
    if (lower == levelName(l)) return l;
  return std::nullopt;
}

std::string formatLine(const Record& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char head[64];
  // The explicit precisions bound both texts, since a string_view promises no closing zero. "info"
  // is padded to five so that texts line up below each other.
  std::snprintf(head, sizeof head, "%.*s.%03d %-5.*s ", static_cast<int>(n), stamp,
                static_cast<int>(millis < 0 ? millis + 1000 : millis),
                static_cast<int>(levelName(record.level).size()), levelName(record.level).data());
  return head + record.text;
}

std::string clockTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[16];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  return std::string(stamp, n);
}

void setLevel(Level level) {
  std::lock_guard lock(facility().mutex);
  facility().level = level;
}

Level level() {
  std::lock_guard lock(facility().mutex);
  return facility().level;
}

bool enabled(Level l) {
  // Relies on the enumerators running from most to least severe: at level info (2), warn (1)
  // passes and debug (3) does not.
  return static_cast<int>(l) <= static_cast<int>(level());
}

void addSecret(std::string_view secret) {
  if (secret.size() < 4) return;
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  if (std::find(f.secrets.begin(), f.secrets.end(), secret) != f.secrets.end()) return;
  f.secrets.emplace_back(secret);
  // Longer first, so a secret that contains another is masked whole.
  std::stable_sort(f.secrets.begin(), f.secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string mask(std::string text) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  return maskLocked(f.secrets, std::move(text));
}

void write(Level l, std::string_view text, std::string_view state) {
  Facility& f = facility();
  std::unique_lock lock(f.mutex);
  // Compared directly, because enabled() would lock the mutex this thread already holds.
  if (static_cast<int>(l) > static_cast<int>(f.level)) return;
  // Masking comes before escaping: a secret with a tab in it would no longer match once the tab
  // had become "\t".
  Record record{std::chrono::system_clock::now(), l, maskLocked(f.secrets, std::string(text)),
                std::string(state)};
  // A line never spans two: a newline inside an event's text (a system message) is shown as a
  // space. Nothing else in it reaches the terminal as a control, whatever a caller put in.
  record.text = shownText(record.text, std::numeric_limits<std::size_t>::max(), LineBreaks::asSpaces);
  if (f.sink) {
    f.sink(record);
    return;
  }
  const std::string line = formatLine(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void stateEnded(std::string_view state) {
  Facility& f = facility();
  std::unique_lock lock(f.mutex);
  if (f.sink) f.sink(Record{std::chrono::system_clock::now(), Level::info, {}, std::string(state), true});
}

// Scopes must end in the reverse order of their start, since each puts back what it found.
ScopedSink::ScopedSink(Sink sink, Level l) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  previous_ = std::exchange(f.sink, std::move(sink));
  previousLevel_ = std::exchange(f.level, l);
  // Copied, not moved, so that the secrets known so far stay masked while the new sink is in
  // place.
  previousSecrets_ = f.secrets;
}

ScopedSink::~ScopedSink() {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  f.sink = std::move(previous_);
  f.level = previousLevel_;
  f.secrets = std::move(previousSecrets_);
}

// Shared between the RecordingSink and the sinks it hands out, so a sink may safely outlive the
// object it came from.
struct RecordingSink::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

RecordingSink::RecordingSink() : state_(std::make_shared<State>()) {}

Sink RecordingSink::sink() {
  return [state = state_](const Record& r) {
    std::lock_guard lock(state->mutex);
    state->records.push_back(r);
  };
}

std::vector<Record> RecordingSink::records() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so callers can walk it while other threads go on logging.
  return state_->records;
}

std::string RecordingSink::allText() const {
  std::string out;
  for (const Record& r : records())
    if (!r.ended) out += r.text + "\n";
  return out;
}

}  // namespace zarn::util::log
