// The main queue on Linux: one Asio io_context run by the main thread. Sockets and the pages
// server are made on this context too.
#pragma once

#include <boost/asio/io_context.hpp>

#include "platform/main_queue.h"

namespace zarn::platform::linux_impl {

class AsioQueue final : public MainQueue {
 public:
  AsioQueue();
  ~AsioQueue() override;

  boost::asio::io_context& context() { return io_; }

  TimePoint now() const override { return Clock::now(); }
  void post(std::function<void()> fn) override;
  TimerHandle startTimer(Duration after, std::function<void()> fn) override;
  TimerHandle startRepeating(Duration every, std::function<void()> fn) override;

  // Runs the loop until stop(); `runFor` is for tests that drive a real loop briefly.
  void run();
  void runFor(Duration d);
  void stop();

 private:
  boost::asio::io_context io_;
};

}  // namespace zarn::platform::linux_impl
