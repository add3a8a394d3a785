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

bool RecordAdmission::heldBack(std::string_view source, platform::TimePoint now) const {
  auto it = heldBack_.find(source);
  return it != heldBack_.end() && now < it->second;
}

const std::string* RecordAdmission::oldestPinger() const {
  const std::string* oldest = nullptr;
  std::uint64_t order = 0;
  for (const auto& [key, record] : records_) {
    if (record.connecting || !record.deadline) continue;
    if (!oldest || record.order < order) {
      oldest = &key;
      order = record.order;
    }
  }
  return oldest;
}

AdmissionDecision RecordAdmission::mayAdmit(std::string_view source, platform::TimePoint now) const {
  AdmissionDecision d;
  if (heldBack(source, now)) {
    d.refusal = util::DropReason::heldBack;
    return d;
  }
  if (recordsOf(source) >= limits_.maxRecordsPerSource) return d;
  if (records_.size() < maxRecords() && inProgress_ < limits_.handshakeMargin) {
    d.admit = true;
    return d;
  }
  if (const std::string* pinger = oldestPinger()) {
    d.admit = true;
    d.evict = *pinger;
  }
  return d;
}

void RecordAdmission::admitted(const std::string& key, std::string_view source, platform::TimePoint now,
                               bool connecting) {
  removed(key);  // a record made anew under the same key replaces the old one
  records_.emplace(key, Record{std::string(source), now + limits_.handshakeTimeout, connecting, ++order_});
  ++bySource_[std::string(source)];
  ++inProgress_;
}

bool RecordAdmission::connectionStarted(const std::string& key, platform::TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.connecting) return false;
  it->second.connecting = true;
  if (it->second.deadline) it->second.deadline = now + limits_.handshakeTimeout;
  return true;
}

void RecordAdmission::handshakeDone(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end() || !it->second.deadline) return;
  it->second.deadline.reset();
  --inProgress_;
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
  inProgress_ = 0;
}

std::vector<std::string> RecordAdmission::expired(platform::TimePoint now) {
  std::erase_if(heldBack_, [&](const auto& entry) { return entry.second <= now; });
  std::vector<std::string> keys;
  for (const auto& [key, record] : records_) {
    if (!record.deadline || *record.deadline > now) continue;
    keys.push_back(key);
    // A pinger that never connected is let go without a grudge: it may connect later.
    if (record.connecting) heldBack_[record.source] = now + limits_.holdBack;
  }
  for (const std::string& key : keys) removed(key);
  return keys;
}

std::optional<platform::TimePoint> RecordAdmission::nextDeadline() const {
  std::optional<platform::TimePoint> next;
  for (const auto& [key, record] : records_) {
    if (record.deadline && (!next || *record.deadline < *next)) next = record.deadline;
  }
  return next;
}

}  // namespace zarn::players
