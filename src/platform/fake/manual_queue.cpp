/*
 * Runs posted functions and timers on the calling thread, against a clock that stands still
 * between calls to advance(). Posted functions wait in a first-in, first-out list under a mutex;
 * timers sit in a map whose first entry is the next one due. The clock and the timers take no
 * lock, so only post() may come from another thread.
 */
#include "platform/fake/manual_queue.h"

#include <deque>
#include <tuple>

namespace zarn::platform::fake {

struct ManualQueue::State {
  struct Timer {
    Duration every{};  // zero for one-shot
    std::function<void()> fn;
  };
  mutable std::mutex postMutex;
  std::deque<std::function<void()>> posted;
  TimePoint now{};
  std::uint64_t nextId = 1;
  // Ordered by due time, then by the order of scheduling.
  std::map<std::pair<TimePoint, std::uint64_t>, Timer> timers;
};

ManualQueue::ManualQueue() : state_(std::make_shared<State>()) {
  state_->now = TimePoint{} + std::chrono::hours(1);  // well away from the epoch
}
ManualQueue::~ManualQueue() = default;

TimePoint ManualQueue::now() const {
  return state_->now;
}

void ManualQueue::post(std::function<void()> fn) {
  std::lock_guard lock(state_->postMutex);
  state_->posted.push_back(std::move(fn));
}

TimerHandle ManualQueue::schedule(Duration after, Duration every, std::function<void()> fn) {
  const std::uint64_t id = state_->nextId++;
  auto key = std::make_pair(state_->now + after, id);
  state_->timers.emplace(key, State::Timer{every, std::move(fn)});
  // Held weakly, so cancelling after the queue is gone does nothing.
  std::weak_ptr<State> weak = state_;
  return TimerHandle([weak, id] {
    auto s = weak.lock();
    if (!s) return;
    // Searched by id because a repeating timer's due time, part of the key, changes with each run.
    for (auto it = s->timers.begin(); it != s->timers.end(); ++it) {
      if (it->first.second == id) {
        s->timers.erase(it);
        return;
      }
    }
  });
}

TimerHandle ManualQueue::startTimer(Duration after, std::function<void()> fn) {
  return schedule(after, Duration::zero(), std::move(fn));
}

TimerHandle ManualQueue::startRepeating(Duration every, std::function<void()> fn) {
  // schedule() stores a zero period as one-shot, so the period must be positive.
  if (every <= Duration::zero()) every = std::chrono::milliseconds(1);
  return schedule(every, every, std::move(fn));
}

void ManualQueue::runPending() {
  auto s = state_;  // keep the state alive while work runs
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->postMutex);
      if (s->posted.empty()) return;
      fn = std::move(s->posted.front());
      s->posted.pop_front();
    }
    // Called with the mutex released, since fn may itself call post().
    fn();
  }
}

void ManualQueue::advance(Duration d) {
  auto s = state_;
  const TimePoint target = s->now + d;
  // Earlier posts run at the old time, so timers they start can still fall due in this advance.
  runPending();
  for (;;) {
    auto it = s->timers.begin();
    if (it == s->timers.end() || it->first.first > target) break;
    const auto [due, id] = it->first;
    State::Timer timer = std::move(it->second);
    s->timers.erase(it);
    // The callback sees its own due time: a 10 ms repeat under advance(25 ms) runs at 10 and 20,
    // and 30 stays queued.
    s->now = due;
    if (timer.every > Duration::zero()) {
      // Re-arm under the same id before running, so the handle can still cancel it.
      s->timers.emplace(std::make_pair(due + timer.every, id), State::Timer{timer.every, timer.fn});
    }
    timer.fn();
    runPending();
  }
  s->now = target;
  runPending();
}

std::size_t ManualQueue::activeTimers() const {
  return state_->timers.size();
}

}  // namespace zarn::platform::fake
