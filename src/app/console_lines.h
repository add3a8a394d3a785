// The console lines of the hosting session as a person follows it: where hosting waits for the
// world, where players join (or why they cannot, with what to do), and when and why a session
// ends, with the players it dropped. The relay and the in-game server write their own events (the
// fake player's login, players joining and leaving).
//
// Main queue only.
#pragma once

#include <optional>
#include <string>

#include "platform/interface_addresses.h"
#include "platform/main_queue.h"
#include "platform/port_table.h"
#include "relay/session.h"

namespace zarn::app {

class ConsoleLines final : public relay::SessionListener {
 public:
  // Listens to `sessions` while it lives.
  ConsoleLines(relay::Sessions& sessions, const platform::InterfaceAddresses& interfaces,
               platform::PortTable& portTable, platform::MainQueue& queue)
      : sessions_(sessions), interfaces_(interfaces), portTable_(portTable), queue_(queue) {
    sessions_.addListener(*this);
  }
  ~ConsoleLines() override { sessions_.removeListener(*this); }
  ConsoleLines(const ConsoleLines&) = delete;
  ConsoleLines& operator=(const ConsoleLines&) = delete;

  // How long the fake player may take to get into the world before the console says so.
  static constexpr double kLoginSilenceSeconds = 10.0;

  // The page is up and the port watch runs: where the world is awaited, and whether players on
  // the network will be able to join.
  void pagesReady();
  void sessionStarted() override;
  void sessionEnded() override;

 private:
  // "mcpe (pid 812) on 0.0.0.0:19132" for what holds the players' port, when the table tells.
  std::optional<std::string> holderOfWifiPort();
  // The fake player is still not in the world: where its login stands and what the game said last.
  void loginStillRunning(std::uint64_t serial);

  relay::Sessions& sessions_;
  const platform::InterfaceAddresses& interfaces_;
  platform::PortTable& portTable_;
  platform::MainQueue& queue_;
  platform::TimerHandle loginCheck_;
  bool inSession_ = false;
};

}  // namespace zarn::app
