// The console lines of the hosting session as a person follows it: where hosting waits for the
// world, where players join (or why they cannot), and when a session ends. The relay and the
// in-game server write their own events (the fake player's login, players joining and leaving).
//
// Main queue only.
#pragma once

#include "platform/interface_addresses.h"
#include "relay/session.h"

namespace zarn::app {

class ConsoleLines final : public relay::SessionListener {
 public:
  ConsoleLines(relay::Sessions& sessions, const platform::InterfaceAddresses& interfaces)
      : sessions_(sessions), interfaces_(interfaces) {}

  // The page is up and the port watch runs: where the world is awaited, and whether players on
  // the network will be able to join.
  void pagesReady();
  void sessionStarted() override;
  void sessionEnded() override;

 private:
  relay::Sessions& sessions_;
  const platform::InterfaceAddresses& interfaces_;
  bool inSession_ = false;
};

}  // namespace zarn::app
