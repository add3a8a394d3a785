/*
 * Turns posted functions, one-shot delays and repeating intervals into handlers on one io_context,
 * so they run on the thread that is inside run() or runFor(). Both kinds of timer go through
 * schedule(), where a zero interval marks a one-shot. Cancelling drops the stored function at
 * once, along with what it captured.
 */
#include "platform/linux/asio_queue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zarn::platform::linux_impl {
namespace {

// One scheduled timer. It lives in a shared_ptr held by its own pending wait, so the handle
// only needs a weak reference to cancel it.
struct AsioTimer : std::enable_shared_from_this<AsioTimer> {
  AsioTimer(boost::asio::io_context& io, Duration every, std::function<void()> fn)
      : timer(io), every(every), fn(std::move(fn)) {}

  void arm(Duration after) {
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // The flag is needed beside ec: a wait that has already expired is queued with success, and
      // cancel() can no longer recall it.
      if (ec || self->cancelled) return;
      if (self->every > Duration::zero()) {
        // Armed before the callback runs, so the callback's own running time is not added to the
        // interval and a cancel from inside it finds a wait to stop.
        self->arm(self->every);
        auto fn = self->fn;  // the callback may cancel this timer while it runs
        fn();
      } else {
        self->cancelled = true;
        auto fn = std::move(self->fn);
        fn();
      }
    });
  }

  boost::asio::steady_timer timer;
  Duration every;
  std::function<void()> fn;
  bool cancelled = false;
};

TimerHandle schedule(boost::asio::io_context& io, Duration after, Duration every,
                     std::function<void()> fn) {
  auto t = std::make_shared<AsioTimer>(io, every, std::move(fn));
  t->arm(after);
  std::weak_ptr<AsioTimer> weak = t;
  return TimerHandle([weak] {
    if (auto s = weak.lock()) {
      s->cancelled = true;
      s->fn = nullptr;
      s->timer.cancel();
    }
  });
}

}  // namespace

AsioQueue::AsioQueue() = default;
AsioQueue::~AsioQueue() = default;

void AsioQueue::post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

TimerHandle AsioQueue::startTimer(Duration after, std::function<void()> fn) {
  return schedule(io_, after, Duration::zero(), std::move(fn));
}

TimerHandle AsioQueue::startRepeating(Duration every, std::function<void()> fn) {
  // The timer would take zero for a one-shot, so 0 or less becomes 1 ms.
  if (every <= Duration::zero()) every = std::chrono::milliseconds(1);
  return schedule(io_, every, every, std::move(fn));
}

void AsioQueue::run() {
  auto guard = boost::asio::make_work_guard(io_);
  io_.restart();
  io_.run();
}

void AsioQueue::runFor(Duration d) {
  // Without a work guard, unlike run(), this returns before d is over once no handlers or waits
  // are left.
  io_.restart();
  io_.run_for(d);
}

void AsioQueue::stop() { io_.stop(); }

}  // namespace zarn::platform::linux_impl
