#include "util/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "util/utf8_case.h"

namespace zarn::util::log {
namespace {

struct Facility {
  std::mutex mutex;
  Sink sink;  // empty: standard error
  Level level = Level::info;
  std::vector<std::string> secrets;
};

Facility& facility() {
  static Facility f;
  return f;
}

std::string maskLocked(const std::vector<std::string>& secrets, std::string text) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kMasked);
      at += kMasked.size();
    }
  }
  return text;
}

}  // namespace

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
  if (static_cast<int>(l) > static_cast<int>(f.level)) return;
  Record record{std::chrono::system_clock::now(), l, maskLocked(f.secrets, std::string(text)),
                std::string(state)};
  // A line never spans two: a newline inside an event's text (a name, a system message) is shown
  // as a space.
  std::replace(record.text.begin(), record.text.end(), '\n', ' ');
  std::replace(record.text.begin(), record.text.end(), '\r', ' ');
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

ScopedSink::ScopedSink(Sink sink, Level l) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  previous_ = std::exchange(f.sink, std::move(sink));
  previousLevel_ = std::exchange(f.level, l);
  previousSecrets_ = f.secrets;
}

ScopedSink::~ScopedSink() {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  f.sink = std::move(previous_);
  f.level = previousLevel_;
  f.secrets = std::move(previousSecrets_);
}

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
  return state_->records;
}

std::string RecordingSink::allText() const {
  std::string out;
  for (const Record& r : records())
    if (!r.ended) out += r.text + "\n";
  return out;
}

}  // namespace zarn::util::log
