// What the in-game server needs from the relay to put packets of its own into the traffic.
// The relay implements it over the session's sockets; tests use a recording fake.
//
// A packet is the bytes of one game packet, identifier first, as a ByteWriter builds it. With
// encappedPacket the sender puts the protocol's wrapper byte in front when the active protocol
// entry asks for it; with encap it wraps the packet into a one-packet data frame. Without either,
// the bytes go out as the whole datagram. Sends are fire-and-forget, main queue only; the bytes
// are copied before the call returns.
#pragma once

#include <cstdint>

#include "players/mc_player.h"
#include "util/bytes.h"

namespace zarn::server {

// Where the fake player waits and where a hidden player is moved: this many blocks up, out of
// everybody's sight.
inline constexpr float kOutOfSightHeight = 600.0f;

class PacketInjector {
 public:
  virtual ~PacketInjector() = default;
  // Into the local game as if `player` had sent it (nothing for none or the owner).
  virtual void sendPacketToPlayerSS(const players::PlayerPtr& player, util::ByteView data, bool encap,
                                    bool encappedPacket) = 0;
  // To `player`'s client as if the game had sent it (nothing for none, the owner or the fake player).
  virtual void sendPacketToPlayerCS(const players::PlayerPtr& player, util::ByteView data, bool encap,
                                    bool encappedPacket) = 0;
  // To `player`'s client as the game acknowledges a datagram of his: an acknowledgement of the
  // datagram numbered `datagram` (nothing for none, the owner or the fake player).
  virtual void acknowledgeToPlayer(const players::PlayerPtr& player, std::uint32_t datagram) = 0;
  // Into the local game as the fake player.
  virtual void sendPacketAsFakePlayer(util::ByteView data, bool encap, bool encappedPacket) = 0;
  // Out of everybody else's sight: every other player's client sees `player` at kOutOfSightHeight,
  // and so does the game for a remote player (whose record then keeps that height).
  virtual void hidePlayer(const players::PlayerPtr& player) = 0;
  // Back at the position stored in `player`'s record: into the game for a remote player, which
  // passes it on; for the owner, to every other player's client.
  virtual void unHidePlayer(const players::PlayerPtr& player) = 0;
};

// Moves a player with a MOVE_PLAYER of our own; the record then keeps the new position and angles.
// The relay implements it beside the senders above. Main queue only.
class PlayerMover {
 public:
  virtual ~PlayerMover() = default;
  // Towards the player's client (the fake player's move goes into the game); nothing for none.
  virtual void movePlayer(const players::PlayerPtr& player, float fx, float fy, float fz, float fyaw,
                          float fpitch, float fbodyyaw) = 0;
  // Into the game as the player himself; nothing for none.
  virtual void movePlayerSS(const players::PlayerPtr& player, float fx, float fy, float fz, float fyaw,
                            float fpitch, float fbodyyaw) = 0;
};

}  // namespace zarn::server
