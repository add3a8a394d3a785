/*
 * Filters the kernel's UDP table down to the sockets that may be the game's, and decides from
 * their ports what a pass does with the world. The table functions share one filter, counts, so
 * they agree on which sockets matter. portCheckPass works on a plain port list and the flags, and
 * the list's order decides which ports it collects. No state is kept between calls: gamePort,
 * knownGamePorts and silentWorld from one outcome are meant as input to the next pass.
 */
#include "relay/port_watch.h"

#include <algorithm>

namespace zarn::relay {

namespace {

bool counts(const platform::UdpTableEntry& entry, std::span<const std::uint64_t> ownInodes,
            std::optional<std::uint32_t> ownUid, std::string_view gameHost) {
  if (entry.localPort == 0 || entry.localPort == kMulticastDnsPort) return false;
  if (entry.connected()) return false;
  // Without an ownUid the owner is not tested; anotherUsersWorld relies on this when it looks for
  // foreign sockets.
  if (ownUid && entry.uid != *ownUid) return false;
  if (std::find(ownInodes.begin(), ownInodes.end(), entry.inode) != ownInodes.end()) return false;
  return platform::reachesHost(entry, gameHost);
}

}  // namespace

std::vector<std::uint16_t> countedPorts(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                        std::span<const std::uint64_t> ownInodes,
                                        std::optional<std::uint32_t> ownUid, std::string_view gameHost) {
  std::vector<std::uint16_t> ports;
  // An unreadable table gives the same empty list as one without counted sockets, and
  // portCheckPass takes an empty list to mean that the world is gone.
  if (!table) return ports;
  for (const auto& entry : *table)
    if (counts(entry, ownInodes, ownUid, gameHost)) ports.push_back(entry.localPort);
  return ports;
}

std::vector<std::uint16_t> newestClientPorts(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                             std::span<const std::uint64_t> ownInodes,
                                             std::optional<std::uint32_t> ownUid, std::string_view gameHost,
                                             std::uint16_t worldPort, std::size_t max) {
  std::vector<const platform::UdpTableEntry*> found;
  if (table)
    for (const auto& entry : *table)
      if (entry.localPort != worldPort && counts(entry, ownInodes, ownUid, gameHost)) found.push_back(&entry);
  // The pointers refer into the caller's table, so sorting copies no entries and leaves the
  // table's order alone. Inodes 5, 9, 7 become 9, 7, 5.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto* a, const auto* b) { return a->inode > b->inode; });
  std::vector<std::uint16_t> ports;
  for (const auto* entry : found) {
    // The limit counts distinct ports, not sockets: with max 2, sorted ports 5000, 5000, 6000 give
    // 5000 and 6000. A max of 0 gives none.
    if (ports.size() == max) break;
    if (std::find(ports.begin(), ports.end(), entry->localPort) == ports.end())
      ports.push_back(entry->localPort);
  }
  return ports;
}

std::optional<platform::UdpTableEntry> anotherUsersWorld(
    const std::optional<std::vector<platform::UdpTableEntry>>& table,
    std::span<const std::uint64_t> ownInodes, std::optional<std::uint32_t> ownUid, std::string_view gameHost,
    std::uint16_t worldPort) {
  if (!table || !ownUid) return std::nullopt;
  std::optional<platform::UdpTableEntry> found;
  for (const auto& entry : *table) {
    if (entry.localPort != worldPort) continue;
    // Overrides a foreign socket found earlier in the table, which is why the walk does not stop
    // at the first one of those.
    if (counts(entry, ownInodes, ownUid, gameHost)) return std::nullopt;  // the user's own world
    if (!found && entry.uid != *ownUid && counts(entry, ownInodes, std::nullopt, gameHost)) found = entry;
  }
  return found;
}

std::optional<std::uint64_t> worldSocketInode(
    const std::optional<std::vector<platform::UdpTableEntry>>& table,
    std::span<const std::uint64_t> ownInodes, std::optional<std::uint32_t> ownUid, std::string_view gameHost,
    std::uint16_t worldPort) {
  if (!table) return std::nullopt;
  for (const auto& entry : *table)
    if (entry.localPort == worldPort && counts(entry, ownInodes, ownUid, gameHost))
      return entry.inode;
  return std::nullopt;
}

PortCheckOutcome portCheckPass(std::span<const std::uint16_t> ports, std::uint16_t worldPort,
                               std::uint16_t gamePort, std::span<const std::uint16_t> knownGamePorts,
                               const PortWatchFlags& flags) {
  PortCheckOutcome out;
  std::uint16_t candidate = 0;
  // With world port 19132, ports 5000, 6000, 19132, 7000 and 5000 already known, the pass collects
  // 5000 and 6000, makes 6000 the candidate and never looks at 7000.
  for (std::uint16_t port : ports) {
    if (port == worldPort) {
      out.worldSeen = true;
      break;
    }
    out.knownGamePorts.push_back(port);
    if (std::find(knownGamePorts.begin(), knownGamePorts.end(), port) == knownGamePorts.end())
      candidate = port;
  }

  // A silent world stays so until its game answers and its socket is still there a pass later,
  // which a closing game's is not; another socket on the world port is another world.
  if (flags.silentWorld != 0 &&
      (!out.worldSeen || (flags.worldSocket == flags.silentWorld && !flags.worldAnswered)))
    out.silentWorld = flags.silentWorld;
  // With silentWorld 41 and no answer, worldSocket 41 keeps the silence and asks for a ping;
  // worldSocket 52 drops it, and a session may start in this same pass.
  out.pingWorld = out.silentWorld != 0 && out.worldSeen;

  const bool joining = flags.pmJoined || flags.srvJoined;
  // A join hides the world only from starting and ending; worldSeen stays true, so gamePort still
  // becomes the world port below.
  const bool worldPresent = out.worldSeen && !joining;
  out.gamePort = gamePort;
  if (out.worldSeen) {
    out.startWorld = worldPresent && !flags.worldActive && !flags.appActive && out.silentWorld == 0;
    out.gamePort = worldPort;
    candidate = worldPort;
  }
  // The silent world plays no part here: a world already active ends only when its socket is not
  // seen or a join is active.
  out.endWorld = !worldPresent && flags.worldActive;
  // worldEnd restarts peer-to-peer browsing, which forgets the game ports.
  if (out.endWorld) out.gamePort = 0;

  const auto& seen = out.knownGamePorts;
  // A game port still in the list is kept even if a newer port turned up; one that has gone gives
  // way to the candidate, or to 0 without one. The walk never collects the world port, so a seen
  // world also takes this branch, and the candidate was set to the world port for that.
  if (std::find(seen.begin(), seen.end(), out.gamePort) == seen.end()) out.gamePort = candidate;
  // With an empty list passed back in, the next pass treats each port it collects as new.
  if (out.endWorld) out.knownGamePorts.clear();
  return out;
}

}  // namespace zarn::relay
