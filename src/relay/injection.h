// Packets of our own put into the traffic: towards the local game as if a remote player had sent
// them (SS), towards a remote player's client as if the game had sent them (CS), or into the game
// as the fake player. Packets come as bytes; the senders add the protocol's wrapper byte, wrap the
// packet into a one-packet data frame and send the bytes on the right socket.
//
// The frame the senders make (one unreliable inner packet):
//
//   0      1         4      5            7
//   +------+---------+------+------------+--------------------------------+
//   | 0x84 | seq u24 | 0x00 | bits u16be | packet (wrapper byte first)    |
//   |      |   LE    |flags |            |                                |
//   +------+---------+------+------------+--------------------------------+
//
// The sequence number stays 0 except on the fake player's socket, where every frame is numbered
// (the login waits for the acknowledgement of its frames).
//
// Main queue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/protocol.h"
#include "players/registry.h"
#include "relay/paths.h"
#include "relay/relay_message.h"
#include "server/injector.h"
#include "util/bytes.h"

namespace zarn::relay {

class Sessions;

// The datagram of a packet. With encappedPacket and the protocol's out-switch on, the wrapper byte
// goes first; with encap the result is wrapped into the frame above. Nothing (an empty result)
// when the packet is too long for the frame's 16-bit bit count.
util::Bytes prepareInjection(util::ByteView data, bool encap, bool encappedPacket,
                             const config::ProtocolPacketIds& ids);

// Numbers a datagram the fake player sends: a frame beginning 0x84 gets the next 24-bit sequence
// number (wrapping to 0 after 0xFFFFFF); until the login is done, that number is also the one a
// login step "ACK" waits for. Any other datagram is left as it is.
void renumberFakePlayerFrame(util::Bytes& datagram, std::uint32_t& fakePlayerSequence,
                             std::uint32_t& handshakeAckSequence, bool fakePlayerLoggedIn);

// MOVE_PLAYER, 35 bytes: id, eid u64, x, y, z, yaw, body yaw, pitch (floats as big-endian IEEE
// bit patterns), 00, 01. Note the order of the angles differs from the arguments'.
inline constexpr std::size_t kMovePlayerSize = 35;
util::Bytes movePlayerPacket(std::uint8_t movePlayerId, std::uint64_t eid, float x, float y, float z,
                             float yaw, float pitch, float bodyYaw);

class Injection final : public server::PacketInjector, public server::PlayerMover {
 public:
  // A relay player's packets go to his own connection on the relay-server path (through the relay
  // server, or his punched hole), which is made before the injection.
  Injection(players::PlayerRegistry& players, const config::ProtocolPacketIds& ids, Sessions& sessions,
            RelayServerPath& relayServer);

  // Into the game on the player's own socket (nothing for none or the owner).
  void sendPacketToPlayerSS(const players::PlayerPtr& player, util::ByteView data, bool encap,
                            bool encappedPacket) override;
  // To the player's client (nothing for none, the owner or the fake player).
  void sendPacketToPlayerCS(const players::PlayerPtr& player, util::ByteView data, bool encap,
                            bool encappedPacket) override;
  void acknowledgeToPlayer(const players::PlayerPtr& player, std::uint32_t datagram) override;
  // Into the game on the fake player's socket, numbered (nothing while no session runs).
  void sendPacketAsFakePlayer(util::ByteView data, bool encap, bool encappedPacket) override;

  // MOVE_PLAYER towards the player's client (the fake player's into the game), then stores the
  // position in the record.
  void movePlayer(const players::PlayerPtr& player, float fx, float fy, float fz, float fyaw, float fpitch,
                  float fbodyyaw) override;
  // MOVE_PLAYER into the game on the player's socket, then stores the position.
  void movePlayerSS(const players::PlayerPtr& player, float fx, float fy, float fz, float fyaw, float fpitch,
                    float fbodyyaw) override;
  void hidePlayer(const players::PlayerPtr& player) override;
  void unHidePlayer(const players::PlayerPtr& player) override;

 private:
  util::Bytes movePacket(const players::MCPlayer& p, float fx, float fy, float fz, float fyaw, float fpitch,
                         float fbodyyaw) const;
  void sendToEveryClient(util::ByteView packet, const players::MCPlayer* except);

  players::PlayerRegistry& players_;
  const config::ProtocolPacketIds& ids_;
  Sessions& sessions_;
  RelayServerPath& relayServer_;
};

}  // namespace zarn::relay
