/*
 * Checks timer and posted-work behaviour on two queues. With the manual queue, time moves only
 * through advance(), so order and due times are compared exactly. The asio queue runs on real
 * time, so its test drives the loop in short slices and checks counts rather than instants. Timers
 * are held through handles, and dropping or cancelling one stops its callback.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/manual_queue.h"
#include "platform/linux/asio_queue.h"

namespace zarn::platform {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

TEST(ManualQueue, RunsPostedWorkThenTimersInDueOrder) {
  fake::ManualQueue q;
  Log log;
  auto late = q.startTimer(3s, [&] { log.push_back("3s"); });
  auto early = q.startTimer(1s, [&] { log.push_back("1s"); });
  auto tieFirst = q.startTimer(2s, [&] { log.push_back("2s a"); });
  auto tieSecond = q.startTimer(2s, [&] {
    log.push_back("2s b");
    q.post([&] { log.push_back("posted by 2s b"); });
  });
  q.post([&] { log.push_back("posted"); });
  q.advance(2s);
  EXPECT_EQ(log, (Log{"posted", "1s", "2s a", "2s b", "posted by 2s b"}));
  // The manual clock starts one hour past the epoch, so only the difference shows how far
  // advance() moved it.
  EXPECT_EQ(q.now() - (TimePoint{} + 1h), 2s);
  q.advance(5s);
  EXPECT_EQ(log.back(), "3s");
  EXPECT_EQ(q.activeTimers(), 0u);
}

TEST(ManualQueue, DroppedHandlesCancelEvenFromInsideACallback) {
  fake::ManualQueue q;
  Log log;
  TimerHandle other;
  TimerHandle first = q.startTimer(1s, [&] {
    log.push_back("first");
    other = TimerHandle();  // due at the same instant, dropped before it runs
  });
  other = q.startTimer(1s, [&] { log.push_back("other"); });
  int ticks = 0;
  // Declared before the timer starts so that the callback can capture the handle and cancel
  // through it.
  TimerHandle repeating;
  repeating = q.startRepeating(1s, [&] {
    if (++ticks == 3) repeating.cancel();  // cancels itself while it runs
  });
  TimerHandle dropped = q.startTimer(500ms, [&] { log.push_back("dropped"); });
  dropped = TimerHandle();
  q.advance(10s);
  EXPECT_EQ(log, (Log{"first"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(q.activeTimers(), 0u);
}

TEST(ManualQueue, RepeatingTimerKeepsItsPeriod) {
  fake::ManualQueue q;
  std::vector<TimePoint> at;
  auto h = q.startRepeating(2s, [&] { at.push_back(q.now()); });
  const TimePoint start = q.now();
  // Seven seconds hold ticks at 2s, 4s and 6s; the next is due at 8s. Inside the callback now()
  // must read the tick's due time, not the end of the advance.
  q.advance(7s);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0] - start, 2s);
  EXPECT_EQ(at[2] - start, 6s);
}

TEST(AsioQueue, TimersFireOnceRepeatAndCancelAndWorkerPostsRunOnTheLoop) {
  linux_impl::AsioQueue q;
  int once = 0, ticks = 0, cancelled = 0;
  std::thread::id postedOn;
  auto a = q.startTimer(10ms, [&] { ++once; });
  auto b = q.startTimer(10ms, [&] { ++cancelled; });
  b.cancel();
  TimerHandle r;
  r = q.startRepeating(5ms, [&] {
    if (++ticks == 3) r = TimerHandle();
  });
  std::thread worker([&] { q.post([&] { postedOn = std::this_thread::get_id(); }); });
  worker.join();
  const auto limit = Clock::now() + 5s;
  while ((once == 0 || ticks < 3 || postedOn == std::thread::id()) && Clock::now() < limit) q.runFor(10ms);
  // Six more periods of the 5ms timer, so a fourth tick or a late cancelled callback would show in
  // the counts.
  q.runFor(30ms);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(postedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace zarn::platform
