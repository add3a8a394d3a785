// Player records of a hosted session and the connection keys that name them.
//
// A record joins three parts, each with its owner and its own header: the relay's link to the
// player (players/relay_link.h), the player's life in the game as the rules and commands see it
// (players/player_game.h) and his voice (players/player_voice.h). Code that needs one part takes
// that part; the whole record travels where a function hands the player on.
//
// Threads: every field belongs to the main queue except the voice part's, whose header says which
// the audio thread touches and under which lock, and the connection key chp, which is written
// before the record is first published to the registry and never changes, so the audio thread may
// read it without a lock.
// Records are shared (std::shared_ptr) between the registry, the audio thread's snapshot of the
// registry and a chat partner; a record therefore outlives its removal until the last holder
// lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_queue.h"
#include "platform/udp.h"
#include "players/player_game.h"
#include "players/player_voice.h"
#include "players/relay_link.h"

namespace zarn::players {

struct MCPlayer : RelayLink, PlayerGame, PlayerVoice {
  MCPlayer() = default;
  MCPlayer(const MCPlayer&) = delete;
  MCPlayer& operator=(const MCPlayer&) = delete;
};

// A remote player's record as the dispatcher makes it on the player's first datagram.
struct PeerStart {
  platform::UdpSocketPtr serverSocket;  // new, connected to the game
  platform::UdpSocketPtr clientSocket;  // the socket the first datagram arrived on
  std::string key;
  std::string host;
  std::uint16_t port = 0;
  bool relay = false;                  // arrived on the relay socket
  bool punchedHole = false;            // first relay message was direct game data
  std::optional<PeerKey> peerKey;      // the fixed-size key of a WiFi or peer-to-peer player
  std::optional<std::string> relayId;  // sender identifier on the relay path
  platform::TimePoint now{};
};
PlayerPtr makePeerPlayer(PeerStart start);

// The signed-in person as the owner's record carries it; none when nobody is signed in.
struct OwnerIdentity {
  std::string id;
  std::string nickname;
  std::optional<std::string> session;
};
// The world owner's record: `fakePlayerSocket` is its serverSocket.
PlayerPtr makeOwnerPlayer(platform::UdpSocketPtr fakePlayerSocket,
                          const std::optional<OwnerIdentity>& signedIn);
// The application's own game client.
PlayerPtr makeFakePlayer();

// --- Connection keys -----------------------------------------------------------------------------
// The text under which the registry holds a record, built from the path a datagram arrived on and
// its source. The texts are fixed: they appear in split-store keys and timers.
inline constexpr std::string_view kOwnerKey = "NONE:127.0.0.1:19132";
std::string wifiKey(std::string_view host, std::uint16_t port);                           // WIFI:h:p
std::string btKey(std::string_view host, std::uint16_t port);                             // BT:h:p
std::string srvKey(std::string_view relayId, std::string_view host, std::uint16_t port);  // SRV:id:h:p

}  // namespace zarn::players
