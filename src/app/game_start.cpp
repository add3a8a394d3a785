#include "app/game_start.h"

#include "relay/port_watch.h"

namespace zarn::app {

std::optional<platform::UdpTableEntry> worldAlreadyOpen(
    const std::optional<std::vector<platform::UdpTableEntry>>& table,
    std::span<const std::uint64_t> ownInodes, std::string_view gameHost, std::uint16_t gamePort) {
  if (!table) return std::nullopt;
  for (const platform::UdpTableEntry& entry : *table) {
    if (entry.localPort != gamePort) continue;
    // The port watch's own rule for the world, one socket at a time, whoever's it is.
    const std::vector<platform::UdpTableEntry> one{entry};
    if (!relay::countedPorts(one, ownInodes, std::nullopt, gameHost).empty()) return entry;
  }
  return std::nullopt;
}

ConsoleLine gameAlreadyRunningLine(const RunningWorld& r) {
  const std::string at = r.world.localAddress + ":" + std::to_string(r.world.localPort);
  std::string line = "the game is already running (a world holds " + at +
                     (r.holder ? ": " + *r.holder : std::string()) + "): gameCommand is not run";
  const bool everyAddress = r.world.localAddress == "0.0.0.0" || r.world.localAddress == "::";
  if (!everyAddress || r.wifiPort != r.world.localPort || !r.scope) return {line, false};
  // zarn did not start this game (an earlier run did, or the host): where being its parent is what
  // the kernel asks for, the way is to let zarn start it again.
  const platform::SharingParties notOurs{r.zarnIsRoot, r.ownUid && *r.ownUid == r.world.uid, false};
  platform::SharingParties ours = notOurs;
  ours.gameIsDescendant = true;
  if (platform::expectedSharing(*r.scope, notOurs) != platform::SharingRefusal::none &&
      platform::expectedSharing(*r.scope, ours) == platform::SharingRefusal::none)
    return {line +
                ". That game is not zarn's child (this run did not start it), and with "
                "kernel.yama.ptrace_scope " +
                std::string(platform::ptraceScopeText(*r.scope)) +
                " players on the network meet zarn only beside a game that zarn starts: close the game, then "
                "start zarn again",
            true};
  return {line, false};
}

}  // namespace zarn::app
