#include "relay/port_watch.h"

#include <algorithm>

namespace zarn::relay {

std::vector<std::uint16_t> countedPorts(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                        std::span<const std::uint64_t> ownInodes,
                                        std::optional<std::uint32_t> ownUid, std::string_view gameHost) {
  std::vector<std::uint16_t> ports;
  if (!table) return ports;
  for (const auto& entry : *table) {
    if (entry.localPort == 0 || entry.localPort == kMulticastDnsPort) continue;
    if (entry.connected()) continue;
    if (ownUid && entry.uid != *ownUid) continue;
    if (std::find(ownInodes.begin(), ownInodes.end(), entry.inode) != ownInodes.end()) continue;
    if (!platform::reachesHost(entry, gameHost)) continue;
    ports.push_back(entry.localPort);
  }
  return ports;
}

PortCheckOutcome portCheckPass(std::span<const std::uint16_t> ports, std::uint16_t worldPort,
                               std::uint16_t gamePort, std::span<const std::uint16_t> knownGamePorts,
                               const PortWatchFlags& flags) {
  PortCheckOutcome out;
  std::uint16_t candidate = 0;
  for (std::uint16_t port : ports) {
    if (port == worldPort) {
      out.worldSeen = true;
      break;
    }
    out.knownGamePorts.push_back(port);
    if (std::find(knownGamePorts.begin(), knownGamePorts.end(), port) == knownGamePorts.end())
      candidate = port;
  }

  const bool joining = flags.pmJoined || flags.srvJoined;
  const bool worldPresent = out.worldSeen && !joining;
  out.gamePort = gamePort;
  if (out.worldSeen) {
    out.startWorld = worldPresent && !flags.worldActive && !flags.appActive;
    out.gamePort = worldPort;
    candidate = worldPort;
  }
  out.endWorld = !worldPresent && flags.worldActive;
  // worldEnd restarts peer-to-peer browsing, which forgets the game ports.
  if (out.endWorld) out.gamePort = 0;

  const auto& seen = out.knownGamePorts;
  if (std::find(seen.begin(), seen.end(), out.gamePort) == seen.end()) out.gamePort = candidate;
  if (out.endWorld) out.knownGamePorts.clear();
  return out;
}

}  // namespace zarn::relay
