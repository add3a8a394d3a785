/*
 * Builds datagrams and sends them into the game or towards a client. prepareInjection shapes the
 * bytes, then a sender picks the way out: the record's serverSocket, the relay path or
 * clientSocket, or the running session for the fake player. The move and hide methods sit on top:
 * movePacket adds the record's eid, a sender carries the result, and storePosition keeps the
 * coordinates in the shared record, where hidePlayer and unHidePlayer read them.
 */
#include "relay/injection.h"

#include "relay/raknet_datagrams.h"
#include "relay/session.h"

namespace zarn::relay {

util::Bytes prepareInjection(util::ByteView data, bool encap, bool encappedPacket,
                             const config::ProtocolPacketIds& ids) {
  const bool wrapper = encappedPacket && ids.PACKET_ENCAP_OUT_ON;
  const std::size_t bytes = data.size() + (wrapper ? 1 : 0);
  // The length field counts bits, so 8191 bytes (65528 bits) still fit and 8192 (65536) do not.
  // The wrapper byte counts too, leaving 8190 for the packet itself. Without encap no limit
  // applies.
  if (encap && bytes * 8 > 0xFFFF) return {};
  util::ByteWriter w((encap ? 7 : 0) + bytes);
  if (encap) w.u8(0x84).u24le(0).u8(0x00).u16be(static_cast<std::uint16_t>(bytes * 8));
  if (wrapper) w.u8(ids.PACKET_ENCAP_PACKET);
  w.bytes(data);
  return w.take();
}

void renumberFakePlayerFrame(util::Bytes& datagram, std::uint32_t& fakePlayerSequence,
                             std::uint32_t& handshakeAckSequence, bool fakePlayerLoggedIn) {
  if (datagram.size() < 4 || datagram[0] != 0x84) return;
  // Counted up before it is written, so the variable holds the last number given out: 0x0001FF
  // becomes 0x000200 and goes out as 00 02 00, low byte first.
  fakePlayerSequence = (fakePlayerSequence + 1) & 0xFFFFFF;
  datagram[1] = static_cast<std::uint8_t>(fakePlayerSequence);
  datagram[2] = static_cast<std::uint8_t>(fakePlayerSequence >> 8);
  datagram[3] = static_cast<std::uint8_t>(fakePlayerSequence >> 16);
  // Once the login is done this stays at the last number given before it, while later frames keep
  // counting.
  if (!fakePlayerLoggedIn) handshakeAckSequence = fakePlayerSequence;
}

util::Bytes movePlayerPacket(std::uint8_t movePlayerId, std::uint64_t eid, float x, float y, float z,
                             float yaw, float pitch, float bodyYaw) {
  util::ByteWriter w(kMovePlayerSize);
  // 1 + 8 + 6 * 4 bytes here and the two below fill the 35 reserved.
  w.u8(movePlayerId).u64be(eid).f32be(x).f32be(y).f32be(z).f32be(yaw).f32be(bodyYaw).f32be(pitch);
  w.u8(0x00).u8(0x01);
  return w.take();
}

Injection::Injection(players::PlayerRegistry& players, const config::ProtocolPacketIds& ids,
                     Sessions& sessions, RelayServerPath& relayServer)
    : players_(players), ids_(ids), sessions_(sessions), relayServer_(relayServer) {}

void Injection::sendPacketToPlayerSS(const players::PlayerPtr& player, util::ByteView data, bool encap,
                                     bool encappedPacket) {
  if (!player || player == players_.hostPlayer || !player->serverSocket) return;
  const util::Bytes bytes = prepareInjection(data, encap, encappedPacket, ids_);
  if (bytes.empty()) return sessions_.drops().add(util::DropReason::sendFailed);  // too long to frame
  player->serverSocket->send(bytes);
}

void Injection::sendPacketToPlayerCS(const players::PlayerPtr& player, util::ByteView data, bool encap,
                                     bool encappedPacket) {
  if (!player || player == players_.hostPlayer || player == players_.fakePlayer) return;
  const util::Bytes bytes = prepareInjection(data, encap, encappedPacket, ids_);
  if (bytes.empty()) return sessions_.drops().add(util::DropReason::sendFailed);  // too long to frame
  // Checked before clientSocket, so a relay player's packet takes the relay path even if his
  // record also holds a socket.
  if (player->srvClient) {
    relayServer_.sendToPlayer(*player, bytes, kSrvGameData);
    return;
  }
  if (player->clientSocket)
    player->clientSocket->sendTo(bytes, player->clientHost, player->clientPort);
  else
    sessions_.drops().add(util::DropReason::noRecord);
}

void Injection::acknowledgeToPlayer(const players::PlayerPtr& player, std::uint32_t datagram) {
  // Both flags are off because an acknowledgement is a datagram of its own: a data frame or
  // wrapper byte around it would change its first byte.
  sendPacketToPlayerCS(player, AckDatagram::build(datagram), false, false);
}

void Injection::sendPacketAsFakePlayer(util::ByteView data, bool encap, bool encappedPacket) {
  Session* session = sessions_.session();
  if (!session) return;
  util::Bytes bytes = prepareInjection(data, encap, encappedPacket, ids_);
  if (bytes.empty()) return sessions_.drops().add(util::DropReason::sendFailed);  // too long to frame
  session->sendAsFakePlayer(std::move(bytes));
}

util::Bytes Injection::movePacket(const players::MCPlayer& p, float fx, float fy, float fz, float fyaw,
                                  float fpitch, float fbodyyaw) const {
  return movePlayerPacket(ids_.MOVE_PLAYER_PACKET, p.eid, fx, fy, fz, fyaw, fpitch, fbodyyaw);
}

namespace {
void storePosition(players::MCPlayer& p, float fx, float fy, float fz, float fyaw, float fpitch,
                   float fbodyyaw) {
  p.fx = fx;
  p.fy = fy;
  p.fz = fz;
  p.fyaw = fyaw;
  p.fpitch = fpitch;
  p.fbodyyaw = fbodyyaw;
}
}  // namespace

void Injection::movePlayer(const players::PlayerPtr& player, float fx, float fy, float fz, float fyaw,
                           float fpitch, float fbodyyaw) {
  if (!player) return;
  const util::Bytes packet = movePacket(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw);
  // sendPacketToPlayerCS ignores the fake player, so without this branch his move would be stored
  // but never sent.
  if (player == players_.fakePlayer)
    sendPacketAsFakePlayer(packet, true, true);
  else
    sendPacketToPlayerCS(player, packet, true, true);
  storePosition(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw);
}

void Injection::movePlayerSS(const players::PlayerPtr& player, float fx, float fy, float fz, float fyaw,
                             float fpitch, float fbodyyaw) {
  if (!player) return;
  sendPacketToPlayerSS(player, movePacket(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw), true, true);
  storePosition(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw);
}

// Takes the bare packet, as sendPacketToPlayerCS wraps it anew for each record; that call also
// passes over the owner and the fake player.
void Injection::sendToEveryClient(util::ByteView packet, const players::MCPlayer* except) {
  // Sending never changes the registry, so walking it directly is safe.
  for (const auto& [key, record] : players_.records())
    if (record.get() != except) sendPacketToPlayerCS(record, packet, true, true);
}

void Injection::hidePlayer(const players::PlayerPtr& player) {
  if (!player) return;
  const players::MCPlayer& p = *player;
  sendToEveryClient(movePacket(p, p.fx, server::kOutOfSightHeight, p.fz, p.fyaw, p.fpitch, p.fbodyyaw), &p);
  if (player != players_.hostPlayer)
    movePlayerSS(player, p.fx, server::kOutOfSightHeight, p.fz, p.fyaw, p.fpitch, p.fbodyyaw);
}

void Injection::unHidePlayer(const players::PlayerPtr& player) {
  if (!player) return;
  const players::MCPlayer& p = *player;
  if (player != players_.hostPlayer) {
    movePlayerSS(player, p.fx, p.fy, p.fz, p.fyaw, p.fpitch, p.fbodyyaw);
    return;
  }
  // Only the owner gets here. His stored height is unchanged by hidePlayer, which skips
  // movePlayerSS for him, so the clients get the position they had before; nullptr leaves no
  // client out.
  sendToEveryClient(movePacket(p, p.fx, p.fy, p.fz, p.fyaw, p.fpitch, p.fbodyyaw), nullptr);
}

}  // namespace zarn::relay
