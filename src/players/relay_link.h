// The relay's part of a player record: the sockets towards the game and the player, the player's
// address and relay identifier, the keys the registry finds the record by, the removal deadline,
// the admission state, the inflate budget and the check of a leave. Everything here belongs
// to the main queue; the connection key chp is written before the record is first published to
// the registry and never changes, so the voice engine's audio thread may read it without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_queue.h"
#include "platform/udp.h"
#include "players/byte_budget.h"
#include "players/leave_check.h"

namespace zarn::players {

// The path a remote player arrived on and its numeric address: the fixed-size key under which the
// dispatcher finds the record of a WiFi or peer-to-peer datagram's sender without building text.
enum class PeerPath : std::uint8_t { wifi = 1, bt = 2 };
struct PeerKey {
  platform::PeerAddress address;
  PeerPath path = PeerPath::wifi;
  bool operator==(const PeerKey&) const = default;
};
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const {
    return k.address.hash() * 31 + static_cast<std::size_t>(k.path);
  }
};

// A relay-server player's key: the sender's relay identifier (of any length) and the numeric
// address its messages come from. A lookup passes a view of the identifier in the datagram, so
// finding the record builds no text.
struct RelayKeyView {
  std::string_view relayId;
  platform::PeerAddress address;
};

struct RelayLink;
// When the record leaves unless it is heard from again: the earlier of its two countdowns.
std::optional<platform::TimePoint> removalDue(const RelayLink& link);

struct RelayLink {
  // Talks to the local game for this player (the owner's is the fake player's socket).
  platform::UdpSocketPtr serverSocket;
  // The listening socket the player's client is reached on, shared with the path's other players.
  platform::UdpSocketPtr clientSocket;
  std::string chp;  // connection key, the record's key in the registry
  std::string clientHost;
  std::optional<std::string> pID;  // relay identifier
  // Removal after the player's silence: when it is due (none: not counting down) and the order in
  // which the countdowns were (re)started, for removals due at the same moment.
  std::optional<platform::TimePoint> removeDeadline;
  std::uint64_t removeOrder = 0;
  // Removal after the game's silence towards this player, whatever the player sends: when it is
  // due (none: not counting down).
  std::optional<platform::TimePoint> gameQuietDeadline;
  std::optional<PeerKey> peerKey;       // set for WiFi and peer-to-peer players with a numeric address
  platform::PeerAddress clientAddress;  // clientHost and clientPort in fixed size (family 0: not numeric)
  std::uint16_t clientPort = 0;
  bool srvClient = false;       // reached through the relay server
  bool UDPhole = false;         // relay player reached directly over a punched hole
  bool registered = false;      // held by the registry (set and cleared by it)
  bool gotSocketStart = false;  // open-connection request 1 seen
  // The game has answered this player's connection (its open-connection reply 2 went out): until
  // then the record is a handshake in progress, held only for a few seconds and given a smaller
  // share of the split store.
  bool handshakeDone = false;
  // The game accepted this player's connection request: it holds one of its connections for him
  // (which the relay closes at the game in his name when the record gives way before he is in).
  bool connectionAccepted = false;
  // Inflating the batches this player sends towards the game (main queue only).
  ByteRateBudget inflateBudget;
  // Whether a leave from his address and port was his: the packet rules start it, and end it on
  // his verdict.
  LeaveCheck leave;
};

// The source a record's datagrams come from, as the relay's bounds count it: the network address,
// over all its ports and paths, except for what the relay server passes on, which all comes from
// its one address and which it vouches for by sender id: there the id counts. A relay player over
// a punched hole speaks from an address of its own and counts by that.
std::string sourceAddress(const RelayLink& link);
std::string sourceAddress(bool relay, bool punchedHole, std::string_view relayId, std::string_view host);

}  // namespace zarn::players
