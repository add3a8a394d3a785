// The relay server's host name to an IPv4 address with the system's resolver. Each lookup runs on a
// worker thread of its own and hands its result to the main queue; the destructor waits for the
// lookups still running, and their results are then dropped.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "relay/relay_server.h"

namespace zarn::app {

class SystemRelayResolver final : public relay::RelayResolver {
 public:
  explicit SystemRelayResolver(platform::MainQueue& queue) : queue_(queue) {}
  ~SystemRelayResolver() override;

  void resolve(const std::string& host, std::function<void(std::optional<std::string>)> done) override;

 private:
  platform::MainQueue& queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;
};

}  // namespace zarn::app
