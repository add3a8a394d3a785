#include "players/expiring_keys.h"

namespace zarn::players {

void ExpiringKeys::popFront() {
  const auto& [until, key] = queue_.front();
  if (auto it = until_.find(key); it != until_.end() && it->second == until) until_.erase(it);
  queue_.pop_front();
}

void ExpiringKeys::put(const std::string& key, platform::TimePoint until) {
  auto [it, fresh] = until_.try_emplace(key, until);
  if (!fresh) {
    if (it->second == until) return;  // its entry stands already
    it->second = until;
  }
  queue_.emplace_back(until, key);
  // Full: the soonest to run out makes room (stale entries of keys put again go on the way).
  while (until_.size() > maxKeys_) popFront();
  // Keys put again and again leave stale entries behind; they never outnumber the keys twice over.
  if (queue_.size() > 2 * maxKeys_ + 16) {
    std::deque<std::pair<platform::TimePoint, std::string>> live;
    for (auto& entry : queue_)
      if (auto k = until_.find(entry.second); k != until_.end() && k->second == entry.first)
        live.push_back(std::move(entry));
    queue_ = std::move(live);
  }
}

void ExpiringKeys::expire(platform::TimePoint now) {
  while (!queue_.empty() && queue_.front().first <= now) popFront();
}

}  // namespace zarn::players
