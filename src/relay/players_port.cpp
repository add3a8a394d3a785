/*
 * Finds the UDP socket that hears the players' datagrams in zarn's place, and words the warning
 * for when that socket could not be shared. worldOnPlayersPort picks the entry from a table it is
 * given; paired with a sharing outcome in a WorldBeside, it goes to directPlayersWarning, which
 * takes cause and remedy from why. Nothing here opens or changes a socket.
 */
#include "relay/players_port.h"

#include <algorithm>

namespace zarn::relay {
namespace {

// Compared as text, so a socket bound to one particular address does not match, even if that is
// the WiFi address.
bool everyAddress(const platform::UdpTableEntry& entry) {
  return entry.localAddress == "0.0.0.0" || entry.localAddress == "::";
}

// Why the game's socket could not be shared, and what to do: the second part a whole sentence.
struct Why {
  // Follows "because" in the warning, so it starts in lower case and has no full stop.
  std::string reason;
  std::string todo;
};

constexpr std::string_view kStartThroughZarn =
    "set gameCommand to the game's command (a JSON array: the program, then its arguments), close the "
    "game and start zarn again: zarn then starts the game itself";

Why why(const platform::SharingOutcome& s) {
  // An empty holder would leave a gap in the sentences below.
  const std::string holder = s.holder.empty() ? std::string("the game") : s.holder;
  switch (s.refusal) {
    case platform::SharingRefusal::anotherUser:
      return {
          "zarn may not look into the game's process (it runs as another user, or is closed to other "
          "programs)",
          "Run zarn as the user who runs the game, or " + std::string(kStartThroughZarn)};
    case platform::SharingRefusal::notPermitted:
      return {"this system refused zarn the socket of " + holder + ": " + s.error.message(),
              "Start the game through zarn: " + std::string(kStartThroughZarn) +
                  ". Where kernel.yama.ptrace_scope is 2 or 3, not even that is allowed: "
                  "sudo sysctl kernel.yama.ptrace_scope=1 allows it"};
    case platform::SharingRefusal::processGone:
      return {"the game's socket went while zarn took it", "Close the world and open it again"};
    case platform::SharingRefusal::unsupported:
      return {"this kernel cannot hand one program's socket to another (" + s.error.message() +
                  "; Linux 5.6 and later can)",
              "Update the kernel to Linux 5.6 or later"};
    // Both share the general text after the switch. With none it still speaks of a failure, so an
    // outcome without a refusal does not belong here.
    case platform::SharingRefusal::failed:
    case platform::SharingRefusal::none:
      break;
  }
  return {"the socket of " + holder + " could not be shared: " + s.error.message(),
          "Close the world and open it again; if this stays, " + std::string(kStartThroughZarn)};
}

}  // namespace

std::optional<platform::UdpTableEntry> worldOnPlayersPort(const std::vector<platform::UdpTableEntry>& table,
                                                          std::span<const std::uint64_t> ownInodes,
                                                          const PlayersPortPlace& place) {
  // On different ports the world's socket cannot take what is sent to the players' port, whatever
  // the table holds.
  if (place.wifiPort != place.gamePort) return std::nullopt;
  for (const platform::UdpTableEntry& entry : table) {
    if (entry.localPort != place.gamePort || !everyAddress(entry)) continue;
    // Without this, a wildcard socket of zarn's own on that port would pass for the game's world.
    if (std::find(ownInodes.begin(), ownInodes.end(), entry.inode) != ownInodes.end()) continue;
    // A wildcard of one address family need not reach an address of the other, so both the game
    // host and the WiFi address are tested.
    if (!platform::reachesHost(entry, place.gameHost) || !platform::reachesHost(entry, place.wifiAddress))
      continue;
    return entry;
  }
  return std::nullopt;
}

std::string directPlayersWarning(const WorldBeside& beside, const PlayersPortPlace& place) {
  const std::string port = std::to_string(place.gamePort);
  const Why w = why(beside.sharing);
  // The reason gets its full stop here and the remedy gets none: for processGone the text ends
  // "because the game's socket went while zarn took it. Close the world and open it again".
  return "players on the network reach the game directly, past the host's rules (" +
         std::string(kRulesPassed) + "): the game listens on every address (" + beside.world.localAddress +
         ":" + port + ") and zarn cannot listen beside it on " + std::string(place.wifiAddress) + ":" +
         std::to_string(place.wifiPort) + ", because " + w.reason + ". " + w.todo;
}

}  // namespace zarn::relay
