#include "players/record_admission.h"

#include <algorithm>

namespace zarn::players {

AdmissionLimits admissionLimitsFromSettings(const platform::Settings& settings) {
  AdmissionLimits limits;
  limits.maxPlayers = settings.getCount("maxPlayers", limits.maxPlayers);
  limits.handshakeMargin = settings.getCount("handshakeMargin", limits.handshakeMargin);
  limits.maxRecordsPerSource = settings.getCount("maxRecordsPerSource", limits.maxRecordsPerSource);
  const std::size_t seconds = settings.getCount("handshakeTimeoutSeconds", 0);
  if (seconds > 0) limits.handshakeTimeout = std::chrono::seconds(seconds);
  return limits;
}

std::size_t RecordAdmission::maxRecords() const {
  const std::int32_t limit = playerLimit_ ? *playerLimit_ : 0;
  const std::size_t players = limit > 0 ? static_cast<std::size_t>(limit) : limits_.maxPlayers;
  return players + limits_.handshakeMargin;
}

std::size_t RecordAdmission::recordsOf(std::string_view source) const {
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second;
}

bool RecordAdmission::heldBack(std::string_view key, platform::TimePoint now) const {
  auto it = heldBack_.find(key);
  return it != heldBack_.end() && now < it->second;
}

bool RecordAdmission::proved(std::string_view key) const {
  auto it = records_.find(key);
  return it != records_.end() && it->second.proved;
}

const std::string* RecordAdmission::oldestYielding(std::optional<std::string_view> source) const {
  // The oldest record that only pinged goes first, then the oldest handshake: a flood of pings
  // takes its places from itself while any pinger is left, and a connection under way outlasts it.
  // Within a source, a connection that proved it hears us goes last: fresh requests 1 from behind
  // the same address cannot reach it while one of them is left.
  // A pinger's, a connecting record's, a proved one's.
  const std::string* oldest[3] = {nullptr, nullptr, nullptr};
  std::uint64_t order[3] = {0, 0, 0};
  for (const auto& [key, record] : records_) {
    if (source && record.source != *source) continue;
    const int kind = source && record.proved ? 2 : record.connecting ? 1 : 0;
    if (oldest[kind] && record.order >= order[kind]) continue;
    if (isPlayer_ && isPlayer_(key)) continue;
    oldest[kind] = &key;
    order[kind] = record.order;
  }
  return oldest[0] ? oldest[0] : oldest[1] ? oldest[1] : oldest[2];
}

AdmissionDecision RecordAdmission::mayAdmit(const std::string& key, std::string_view source, bool connecting,
                                            platform::TimePoint now) const {
  AdmissionDecision d;
  if (connecting && heldBack(key, now)) {
    d.refusal = util::DropReason::heldBack;
    return d;
  }
  // A source at its share competes with itself; otherwise, with no place free, with everyone
  // who is not a player.
  const std::string* yielding = nullptr;
  if (recordsOf(source) >= limits_.maxRecordsPerSource) {
    yielding = oldestYielding(source);
    d.refusal = util::DropReason::sourceBounds;
  } else if (records_.size() >= maxRecords()) {
    yielding = oldestYielding(std::nullopt);
    d.refusal = util::DropReason::noPlace;
  } else {
    d.admit = true;
    return d;
  }
  if (yielding) {
    d.admit = true;
    d.evict = *yielding;
  }
  return d;
}

void RecordAdmission::admitted(const std::string& key, std::string_view source, platform::TimePoint now,
                               bool connecting) {
  removed(key);  // a record made anew under the same key replaces the old one
  Record record;
  record.source = std::string(source);
  record.deadline = now + limits_.handshakeTimeout;
  record.connecting = connecting;
  record.order = ++order_;
  records_.emplace(key, std::move(record));
  ++bySource_[std::string(source)];
  ++inProgress_;
}

ConnectionStartOutcome RecordAdmission::connectionStarted(const std::string& key, platform::TimePoint now) {
  if (heldBack(key, now)) return ConnectionStartOutcome::heldBack;
  auto it = records_.find(key);
  if (it == records_.end() || it->second.connecting) return ConnectionStartOutcome::unchanged;
  Record& record = it->second;
  record.connecting = true;
  record.proved = false;  // a new handshake: it proves itself anew
  record.order = ++order_;
  if (record.deadline) record.deadline = now + limits_.handshakeTimeout;
  return ConnectionStartOutcome::started;
}

void RecordAdmission::handshakeDone(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end() || !it->second.deadline) return;
  it->second.deadline.reset();
  --inProgress_;
}

void RecordAdmission::refusedByGame(const std::string& key, platform::TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end() || !it->second.connecting) return;
  Record& record = it->second;
  record.connecting = false;
  record.accepted = false;  // the game holds no connection for it
  record.loginDeadline.reset();
  if (!record.deadline) ++inProgress_;
  record.deadline = now + limits_.handshakeTimeout;
}

void RecordAdmission::replySent(const std::string& key, platform::TimePoint now) {
  putBounded(answered_, key, now + limits_.handshakeTimeout, now);
}

bool RecordAdmission::answers(std::string_view key, platform::TimePoint now) const {
  auto it = answered_.find(key);
  return it != answered_.end() && now < it->second;
}

void RecordAdmission::secondRequest(const std::string& key, platform::TimePoint now) {
  auto it = records_.find(key);
  if (it != records_.end() && answers(key, now)) it->second.proved = true;
}

void RecordAdmission::connectionAccepted(const std::string& key, platform::TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.accepted) return;  // a repeated acceptance changes nothing
  it->second.accepted = true;
  it->second.acceptedOrder = ++order_;
  it->second.loginDeadline = now + limits_.loginTime;
}

std::optional<std::string> RecordAdmission::gameFull(const std::string& refused) const {
  const std::string* oldest = nullptr;
  std::uint64_t order = 0;
  for (const auto& [key, record] : records_) {
    if (!record.accepted || key == refused || (oldest && record.acceptedOrder >= order)) continue;
    if (isPlayer_ && isPlayer_(key)) continue;
    oldest = &key;
    order = record.acceptedOrder;
  }
  if (!oldest) return std::nullopt;
  return *oldest;
}

void RecordAdmission::removed(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end()) return;
  if (it->second.deadline) --inProgress_;
  auto s = bySource_.find(it->second.source);
  if (s != bySource_.end() && --s->second == 0) bySource_.erase(s);
  records_.erase(it);
}

void RecordAdmission::clear() {
  records_.clear();
  bySource_.clear();
  heldBack_.clear();
  answered_.clear();
  inProgress_ = 0;
}

void RecordAdmission::putBounded(std::map<std::string, platform::TimePoint, std::less<>>& map,
                                 const std::string& key, platform::TimePoint until, platform::TimePoint now) {
  if (map.size() >= kMaxHeldBack && !map.contains(key)) {
    std::erase_if(map, [&](const auto& entry) { return entry.second <= now; });
    if (map.size() >= kMaxHeldBack)
      map.erase(std::min_element(map.begin(), map.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  map[key] = until;
}

void RecordAdmission::holdBack(const std::string& key, platform::TimePoint now) {
  putBounded(heldBack_, key, now + limits_.holdBack, now);
}

std::vector<std::string> RecordAdmission::expired(platform::TimePoint now) {
  std::erase_if(heldBack_, [&](const auto& entry) { return entry.second <= now; });
  std::erase_if(answered_, [&](const auto& entry) { return entry.second <= now; });
  std::vector<std::string> keys;
  for (auto& [key, record] : records_) {
    if (record.deadline && *record.deadline <= now) {
      keys.push_back(key);
      // A pinger that never connected is let go without a grudge: it may connect later. So is a
      // connection that never showed that it hears us: its request 1 may have been forged.
      if (record.connecting && record.proved) holdBack(key, now);
    } else if (record.loginDeadline && *record.loginDeadline <= now) {
      record.loginDeadline.reset();
      // In the world: it keeps its place from now on.
      if (!isPlayer_ || !isPlayer_(key)) keys.push_back(key);
    }
  }
  for (const std::string& key : keys) removed(key);
  return keys;
}

std::optional<platform::TimePoint> RecordAdmission::nextDeadline() const {
  std::optional<platform::TimePoint> next;
  for (const auto& [key, record] : records_) {
    for (const auto& at : {record.deadline, record.loginDeadline})
      if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

}  // namespace zarn::players
