// One pass of the port watch as a pure function: from the kernel's UDP table, the ports seen on
// the previous pass and the session flags to what the pass does. The session adapter
// (Sessions::portCheck) reads the table, calls these and acts on the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/port_table.h"

namespace zarn::relay {

inline constexpr std::uint16_t kMulticastDnsPort = 5353;

// The local ports of the sockets that count, in table order. A socket counts unless it is one of
// this process's own (by inode), or its port is 0 or 5353. A socket on the world port counts only
// when the game host can reach it there (bound to that address or a wildcard), so that another
// instance's listening socket on the same port number elsewhere is not taken for the world.
// No table (unreadable) gives no ports.
std::vector<std::uint16_t> countedPorts(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                        std::span<const std::uint64_t> ownInodes, std::string_view gameHost,
                                        std::uint16_t worldPort);

struct PortWatchFlags {
  bool worldActive = false;
  bool appActive = false;
  bool pmJoined = false;   // a direct join of a listed server is active
  bool srvJoined = false;  // a join through the relay server is active
};

struct PortCheckOutcome {
  bool worldSeen = false;   // a counted socket on the world port
  bool startWorld = false;  // call worldStart
  bool endWorld = false;    // call worldEnd
  std::uint16_t gamePort = 0;
  std::vector<std::uint16_t> knownGamePorts;
};

// The walk stops at the first socket on the world port; other ports before it are collected, and
// the last one not seen on the previous pass is the candidate for the game's client port. With a
// join active the world counts as absent. Ending the world restarts peer-to-peer browsing, which
// forgets the game ports, and the outcome already accounts for that.
PortCheckOutcome portCheckPass(std::span<const std::uint16_t> ports, std::uint16_t worldPort,
                               std::uint16_t gamePort, std::span<const std::uint16_t> knownGamePorts,
                               const PortWatchFlags& flags);

}  // namespace zarn::relay
