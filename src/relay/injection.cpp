#include "relay/injection.h"

#include <bit>
#include <cinttypes>
#include <cstdio>

#include "relay/session.h"
#include "util/hex.h"

namespace zarn::relay {

util::Bytes prepareInjection(std::string_view dataString, bool encap, bool encappedPacket,
                             const config::ProtocolPacketIds& ids) {
  util::Bytes packet;
  const bool wrapper = encappedPacket && ids.PACKET_ENCAP_OUT_ON;
  util::Bytes body = util::dataFromHexString(dataString);
  if (!encap) {
    if (wrapper) packet.push_back(ids.PACKET_ENCAP_PACKET);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
  }
  // The bit count is taken from the bytes that are actually sent, so a text with a stray digit
  // can never announce more than the frame carries.
  const std::size_t bytes = body.size() + (wrapper ? 1 : 0);
  if (bytes * 8 > 0xFFFF) return {};
  util::ByteWriter w(7 + bytes);
  w.u8(0x84).u24le(0).u8(0x00).u16be(static_cast<std::uint16_t>(bytes * 8));
  if (wrapper) w.u8(ids.PACKET_ENCAP_PACKET);
  w.bytes(body);
  return w.take();
}

void renumberFakePlayerFrame(util::Bytes& datagram, std::uint32_t& fakePlayerSequence,
                             std::uint32_t& handshakeAckSequence, bool fakePlayerLoggedIn) {
  if (datagram.size() < 4 || datagram[0] != 0x84) return;
  fakePlayerSequence = (fakePlayerSequence + 1) & 0xFFFFFF;
  datagram[1] = static_cast<std::uint8_t>(fakePlayerSequence);
  datagram[2] = static_cast<std::uint8_t>(fakePlayerSequence >> 8);
  datagram[3] = static_cast<std::uint8_t>(fakePlayerSequence >> 16);
  if (!fakePlayerLoggedIn) handshakeAckSequence = fakePlayerSequence;
}

std::string movePlayerText(std::uint8_t movePlayerId, std::uint64_t eid, float x, float y, float z, float yaw,
                           float pitch, float bodyYaw) {
  const auto bits = [](float f) { return static_cast<unsigned>(std::bit_cast<std::uint32_t>(f)); };
  char text[96];
  std::snprintf(text, sizeof text, "%02X %016" PRIX64 " %08X %08X %08X %08X %08X %08X 00 01", movePlayerId,
                eid, bits(x), bits(y), bits(z), bits(yaw), bits(bodyYaw), bits(pitch));
  return text;
}

Injection::Injection(players::PlayerRegistry& players, const config::ProtocolPacketIds& ids,
                     Sessions& sessions)
    : players_(players), ids_(ids), sessions_(sessions) {}

void Injection::sendPacketToPlayerSS(const players::PlayerPtr& player, std::string_view dataString,
                                     bool encap, bool encappedPacket) {
  if (!player || player == players_.hostPlayer || !player->serverSocket) return;
  const util::Bytes bytes = prepareInjection(dataString, encap, encappedPacket, ids_);
  if (bytes.empty()) return;
  player->serverSocket->send(bytes);
}

void Injection::sendPacketToPlayerCS(const players::PlayerPtr& player, std::string_view dataString,
                                     bool encap, bool encappedPacket) {
  if (!player || player == players_.hostPlayer || player == players_.fakePlayer) return;
  util::Bytes bytes = prepareInjection(dataString, encap, encappedPacket, ids_);
  if (bytes.empty()) return;
  if (player->srvClient) {
    if (relaySend_) relaySend_(*player, std::move(bytes), kSrvGameData);
    return;
  }
  if (player->clientSocket) player->clientSocket->sendTo(bytes, player->clientHost, player->clientPort);
}

void Injection::sendPacketAsFakePlayer(std::string_view dataString, bool encap, bool encappedPacket) {
  Session* session = sessions_.session();
  if (!session) return;
  util::Bytes bytes = prepareInjection(dataString, encap, encappedPacket, ids_);
  if (bytes.empty()) return;
  session->sendAsFakePlayer(std::move(bytes));
}

std::string Injection::moveText(const players::MCPlayer& p, float fx, float fy, float fz, float fyaw,
                                float fpitch, float fbodyyaw) const {
  return movePlayerText(ids_.MOVE_PLAYER_PACKET, p.eid, fx, fy, fz, fyaw, fpitch, fbodyyaw);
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
  const std::string text = moveText(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw);
  if (player == players_.fakePlayer)
    sendPacketAsFakePlayer(text, true, true);
  else
    sendPacketToPlayerCS(player, text, true, true);
  storePosition(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw);
}

void Injection::movePlayerSS(const players::PlayerPtr& player, float fx, float fy, float fz, float fyaw,
                             float fpitch, float fbodyyaw) {
  if (!player) return;
  sendPacketToPlayerSS(player, moveText(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw), true, true);
  storePosition(*player, fx, fy, fz, fyaw, fpitch, fbodyyaw);
}

void Injection::sendToEveryClient(std::string_view text, const players::MCPlayer* except) {
  // Sending never changes the registry, so walking it directly is safe.
  for (const auto& [key, record] : players_.records())
    if (record.get() != except) sendPacketToPlayerCS(record, text, true, true);
}

void Injection::hidePlayer(const players::PlayerPtr& player) {
  if (!player) return;
  const players::MCPlayer& p = *player;
  sendToEveryClient(moveText(p, p.fx, kHiddenHeight, p.fz, p.fyaw, p.fpitch, p.fbodyyaw), &p);
  if (player != players_.hostPlayer)
    movePlayerSS(player, p.fx, kHiddenHeight, p.fz, p.fyaw, p.fpitch, p.fbodyyaw);
}

void Injection::unHidePlayer(const players::PlayerPtr& player) {
  if (!player) return;
  const players::MCPlayer& p = *player;
  if (player != players_.hostPlayer) {
    movePlayerSS(player, p.fx, p.fy, p.fz, p.fyaw, p.fpitch, p.fbodyyaw);
    return;
  }
  sendToEveryClient(moveText(p, p.fx, p.fy, p.fz, p.fyaw, p.fpitch, p.fbodyyaw), nullptr);
}

}  // namespace zarn::relay
