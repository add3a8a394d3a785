// The players' port beside the game's world.
//
// The game listens for its world on every address (0.0.0.0), without address reuse. Where the
// players' port is the world's port, players on the network who send to this machine's address
// reach the game itself, past every rule of the host, unless zarn's own socket stands beside the
// game's at that address: the more specific socket gets what is sent there. Linux lets it bind
// there only once the game's socket allows port reuse as well, which the platform's socket sharing
// sets, and only as a socket of the game's own user. What the game hears on loopback (the fake
// player, each player's socket towards it) stays the game's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port_table.h"
#include "platform/socket_sharing.h"

namespace zarn::relay {

// Where the world and the players' port are.
struct PlayersPortPlace {
  std::string_view gameHost;
  std::uint16_t gamePort = 0;
  std::string_view wifiAddress;
  std::uint16_t wifiPort = 0;
};

// The game's world socket when it listens on every address at the players' port, so that what
// players send to the WiFi address reaches it; none otherwise (another port, a socket on loopback
// only, one of ours).
std::optional<platform::UdpTableEntry> worldOnPlayersPort(const std::vector<platform::UdpTableEntry>& table,
                                                          std::span<const std::uint64_t> ownInodes,
                                                          const PlayersPortPlace& place);

// The game's world socket in the players' way, and what making it shareable came to.
struct WorldBeside {
  platform::UdpTableEntry world;
  platform::SharingOutcome sharing;
};

// The host's rules that a player who reaches the game directly escapes.
inline constexpr std::string_view kRulesPassed =
    "bans, prevented items, adventure mode, chat commands, hidden players, the player limit";

// "players on the network reach the game directly, past the host's rules (...): ...": why zarn
// could not stand beside the game, and what the host does about it.
std::string directPlayersWarning(const WorldBeside& beside, const PlayersPortPlace& place);

}  // namespace zarn::relay
