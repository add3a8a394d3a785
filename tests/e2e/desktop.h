// What a desktop holds besides the game, for the joining side's end-to-end tests: another user's
// program with an unconnected UDP socket (a forked child that drops to the user nobody), name
// look-ups (a connected socket every 0.3 s that lives 0.2 s, towards a stand-in resolver of its
// own on loopback), and, on request, another program's long-lived unconnected socket. In a
// namespace of the test's own (a NetnsLab host) or, with none, in the test's own network namespace.
// Everything it starts it ends by pid, and every socket it opened it closes, when it goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "netns_lab.h"

namespace zarn::e2e {

class Desktop {
 public:
  explicit Desktop(const NetnsLab::Host* host = nullptr);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The other user's program is up (it could drop to that user and open its socket).
  bool otherUserRunning();
  // Another program of this user opens an unconnected socket on all addresses and keeps it.
  bool openLongLivedSocket();

 private:
  // Runs fn where the desktop is.
  void here(const std::function<void()>& fn) const;

  const NetnsLab::Host* host_;
  pid_t otherUser_ = -1;
  int longLived_ = -1;
  int resolver_ = -1;
  std::uint16_t resolverPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread lookUps_;
};

}  // namespace zarn::e2e
