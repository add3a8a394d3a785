// The main queue: the one thread on which sockets, timers and page commands run.
//
// Everything that waits takes its time from the queue's clock, so tests drive a ManualQueue
// (platform/fake) and advance time by hand. Timers are RAII handles: dropping the handle cancels
// the timer, so a timer owned by a session can never fire into a session that has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace zarn::platform {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

inline constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Owns one scheduled timer. Move-only; destruction or cancel() stops it. Cancelling a timer that
// has already fired (one-shot) or whose queue has gone is harmless.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  TimerHandle(TimerHandle&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

class MainQueue {
 public:
  virtual ~MainQueue() = default;

  virtual TimePoint now() const = 0;
  // Runs fn on the main queue later. Safe to call from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // fn runs once, `after` from now, unless the handle is dropped first.
  [[nodiscard]] virtual TimerHandle startTimer(Duration after, std::function<void()> fn) = 0;
  // fn runs every `every` until the handle is dropped.
  [[nodiscard]] virtual TimerHandle startRepeating(Duration every, std::function<void()> fn) = 0;
};

}  // namespace zarn::platform
