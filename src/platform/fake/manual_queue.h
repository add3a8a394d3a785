// A main queue whose clock moves only when a test says so. Posted work and due timers run inside
// runPending() and advance(), in time order, on the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/main_queue.h"

namespace zarn::platform::fake {

class ManualQueue final : public MainQueue {
 public:
  ManualQueue();
  ~ManualQueue() override;

  TimePoint now() const override;
  void post(std::function<void()> fn) override;
  TimerHandle startTimer(Duration after, std::function<void()> fn) override;
  TimerHandle startRepeating(Duration every, std::function<void()> fn) override;

  // Runs posted work (and work it posts) until none is left.
  void runPending();
  // Moves the clock forward by d, running every timer that falls due on the way, in order.
  void advance(Duration d);
  void advanceSeconds(double s) { advance(seconds(s)); }
  std::size_t activeTimers() const;

 private:
  struct State;
  TimerHandle schedule(Duration after, Duration every, std::function<void()> fn);
  std::shared_ptr<State> state_;
};

}  // namespace zarn::platform::fake
