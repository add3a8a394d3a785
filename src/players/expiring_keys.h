// Keys remembered until a time that is the same span after each one was put, at most a fixed
// number of them: the connections held back, and those our reply 1 went to.
//
// Since every key lives the same span, the order of the puts is the order of the expiries: a
// queue in put order finds the keys that have run out, and the one that makes room when the list
// is full (the soonest to run out), without walking the list. A key put again keeps its newest
// time; its older entry in the queue is skipped when it comes up.
//
// A pure core: the time comes from the caller. Main queue only.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "platform/main_queue.h"

namespace zarn::players {

class ExpiringKeys {
 public:
  explicit ExpiringKeys(std::size_t maxKeys) : maxKeys_(maxKeys) {}

  // Remembers `key` until `until`, which is no earlier than that of any key put before.
  void put(const std::string& key, platform::TimePoint until);
  bool contains(std::string_view key, platform::TimePoint now) const {
    auto it = until_.find(key);
    return it != until_.end() && now < it->second;
  }
  // Forgets the keys whose time is up.
  void expire(platform::TimePoint now);
  void clear() {
    until_.clear();
    queue_.clear();
  }
  std::size_t size() const { return until_.size(); }

 private:
  // Takes the queue's first entry away, and its key when the entry is the key's newest.
  void popFront();

  std::size_t maxKeys_;
  std::map<std::string, platform::TimePoint, std::less<>> until_;
  std::deque<std::pair<platform::TimePoint, std::string>> queue_;
};

}  // namespace zarn::players
