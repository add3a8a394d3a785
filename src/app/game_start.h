// Whether zarn starts the game of the gameCommand setting: not while a world already holds the
// world's port where the game would open its own. That is most often the game an earlier run of
// zarn started (it outlives zarn); a second one would only fail to bind the port and end.
//
// Pure: the adapter in entry.cpp reads the socket table and the machine's ptrace_scope.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port_table.h"
#include "platform/ptrace_scope.h"

namespace zarn::app {

// The socket of a world already on the world's port: one the port watch would take for the
// game's world (relay::countedPorts' rule) were it of any user: whoever holds the port, the game
// could not open its own world there. None when the port is free for the game.
std::optional<platform::UdpTableEntry> worldAlreadyOpen(
    const std::optional<std::vector<platform::UdpTableEntry>>& table,
    std::span<const std::uint64_t> ownInodes, std::string_view gameHost, std::uint16_t gamePort);

// What zarn knows of the world that is there and of itself, for the line that says why the game
// is not started.
struct RunningWorld {
  platform::UdpTableEntry world;
  std::optional<std::string> holder;  // "mcpe (pid 812)", where its process can be seen
  std::optional<std::uint32_t> ownUid;
  bool zarnIsRoot = false;
  std::uint16_t wifiPort = 0;                  // the players' port
  std::optional<platform::PtraceScope> scope;  // this machine's; none where it cannot be read
};

struct ConsoleLine {
  std::string text;
  bool warning = false;  // else information
};

// "the game is already running (a world holds 0.0.0.0:19132: mcpe (pid 812)): gameCommand is not
// run", as information; a warning, with what the host does about it, where that world is on every
// address at the players' port and the kernel shares its socket only with a game that zarn started.
ConsoleLine gameAlreadyRunningLine(const RunningWorld& running);

}  // namespace zarn::app
