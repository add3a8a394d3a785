// The console lines of the hosting session as a person follows it: where hosting waits for the
// world, where players join (or why they cannot, with what to do; the host's configuration may turn
// players on the network away, and change that during a session), and when and why a session
// ends, with the players it dropped. The relay and the in-game server write their own events (the
// fake player's login, players joining and leaving).
//
// Main queue only.
#pragma once

#include <optional>
#include <string>

#include "config/hosting.h"
#include "platform/interface_addresses.h"
#include "platform/main_queue.h"
#include "platform/port_table.h"
#include "relay/session.h"

namespace zarn::app {

class ConsoleLines final : public relay::SessionListener {
 public:
  // Listens to `sessions` while it lives.
  ConsoleLines(relay::Sessions& sessions, const config::HostingSwitches& switches,
               const platform::InterfaceAddresses& interfaces, platform::PortTable& portTable,
               platform::MainQueue& queue)
      : sessions_(sessions),
        switches_(switches),
        interfaces_(interfaces),
        portTable_(portTable),
        queue_(queue) {
    sessions_.addListener(*this);
  }
  ~ConsoleLines() override { sessions_.removeListener(*this); }
  ConsoleLines(const ConsoleLines&) = delete;
  ConsoleLines& operator=(const ConsoleLines&) = delete;

  // How long the fake player may take to get into the world before the console says so.
  static constexpr double kLoginSilenceSeconds = 10.0;

  // The page is up and the port watch runs: whether players on the network will be able to join,
  // and after the first pass, where the world is awaited unless it is open already.
  void pagesReady();
  void sessionStarted() override;
  void sessionEnded() override;
  // The host's configuration changed the switches in force: during a session, a change of the
  // network's switch is said with what it does to players on the network.
  void switchesChanged(const config::HostingSwitches& before);
  // A pass of the port watch has run: where the world is awaited, after the first one, and a
  // refusal to share the game's world socket met at the session's start, when the same world
  // socket is still there.
  void portChecked();

 private:
  // "mcpe (pid 812) on 0.0.0.0:19132" for what holds the players' port, when the table tells.
  std::optional<std::string> holderOfWifiPort();
  // What the port watch's first pass found on the world's port, when it starts no session: nothing
  // (the host is asked to open a world) or another user's world.
  void whereTheWorldIs();
  // The fake player is still not in the world: where its login stands and what the game said last.
  void loginStillRunning(std::uint64_t serial);

  relay::Sessions& sessions_;
  const config::HostingSwitches& switches_;  // the active hosting configuration's
  const platform::InterfaceAddresses& interfaces_;
  platform::PortTable& portTable_;
  platform::MainQueue& queue_;
  platform::TimerHandle loginCheck_;
  bool inSession_ = false;
  bool worldLineDue_ = false;  // the pages are up, and the port watch has not run since
  // A session whose start met a refusal to share the world socket with this inode. A world that
  // closes as zarn takes its socket (the game ending) gives a refusal, often with a wrong reason;
  // the port watch's next pass tells whether there is a problem to say at all.
  struct RefusalToConfirm {
    std::uint64_t serial = 0;
    std::uint64_t inode = 0;
    std::uint64_t pass = 0;  // the pass of the port watch that started the session
  };
  std::optional<RefusalToConfirm> refusalToConfirm_;
  std::uint64_t passes_ = 0;  // passes of the port watch so far
};

}  // namespace zarn::app
