// At most one event per key within an interval: which of a flood's repeats get a console line.
//
// A key is remembered for one interval after its event; those past it are forgotten as room is
// needed, so it holds at most the keys of one interval, and never more than `maxKeys`: past that,
// a new key gets no event until one has aged out (a flood from that many sources is told by the
// counters, not line by line). A pure core: the time comes from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace zarn::util {

class OncePerKey {
 public:
  using Clock = std::chrono::steady_clock;

  OncePerKey(Clock::duration interval, std::size_t maxKeys) : interval_(interval), maxKeys_(maxKeys) {}

  // True when `key` has had no event within the interval before `now`; that event is `now`'s.
  bool allow(std::string_view key, Clock::time_point now) {
    if (auto it = last_.find(key); it != last_.end()) {
      if (now - it->second < interval_) return false;
      it->second = now;
      return true;
    }
    if (last_.size() >= maxKeys_)
      std::erase_if(last_, [&](const auto& e) { return now - e.second >= interval_; });
    if (last_.size() >= maxKeys_) return false;
    last_.emplace(std::string(key), now);
    return true;
  }
  std::size_t keys() const { return last_.size(); }

 private:
  Clock::duration interval_;
  std::size_t maxKeys_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

}  // namespace zarn::util
