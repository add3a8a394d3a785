/*
 * Builds player records for a remote peer, the world's owner and the application's own client, and
 * forms the texts that tell connections and sources apart. The record makers start from a default
 * MCPlayer and set only what differs, so the other fields keep their header defaults. The key
 * functions share joinKey, which fixes the order of the parts.
 */
#include "players/mc_player.h"

#include <algorithm>
#include <utility>

namespace zarn::players {

PlayerPtr makePeerPlayer(PeerStart start) {
  auto p = std::make_shared<MCPlayer>();
  p->permissions = "Default";
  p->serverSocket = std::move(start.serverSocket);
  p->clientSocket = std::move(start.clientSocket);
  p->chp = std::move(start.key);
  p->clientHost = std::move(start.host);
  p->clientPort = start.port;
  // Parsed from the record's own host, since start.host has been moved from by now.
  p->clientAddress = platform::PeerAddress::fromText(p->clientHost, p->clientPort);
  p->peerKey = start.peerKey;
  p->srvClient = start.relay;
  p->UDPhole = start.relay && start.punchedHole;
  // A relay id handed in for a direct player is dropped, so pID stays empty for him.
  if (start.relay) p->pID = std::move(start.relayId);
  p->eid = kUnknownEid;
  p->voiceSupported = start.relay;
  p->voiceStatus = start.relay ? "Off" : "Not Supported";
  p->lastBlockBreakMsg = start.now - platform::seconds(60);
  return p;
}

PlayerPtr makeOwnerPlayer(platform::UdpSocketPtr fakePlayerSocket,
                          const std::optional<OwnerIdentity>& signedIn) {
  auto p = std::make_shared<MCPlayer>();
  p->gotInfo = true;
  p->permissions = "Default";
  p->serverSocket = std::move(fakePlayerSocket);
  p->chp = std::string(kOwnerKey);
  p->clientHost = "127.0.0.1";
  p->clientPort = 19132;
  if (signedIn) {
    p->pID = signedIn->id;
    p->srvClientNick = signedIn->nickname;
    p->srvSes = signedIn->session;
  }
  p->eid = kUnknownEid;
  p->voiceStatus = "Off";
  return p;
}

// Relay id "ab" without a punched hole gives "SRV:ab"; with one, or off the relay, the bare host
// is the source, so players behind one host share it.
std::string sourceAddress(bool relay, bool punchedHole, std::string_view relayId, std::string_view host) {
  if (relay && !punchedHole) return "SRV:" + std::string(relayId);
  return std::string(host);
}

std::string sourceAddress(const RelayLink& link) {
  return sourceAddress(link.srvClient, link.UDPhole, link.pID.value_or(""), link.clientHost);
}

// The earlier of the two deadlines, or the one that is set; none when neither is.
std::optional<platform::TimePoint> removalDue(const RelayLink& link) {
  if (!link.removeDeadline) return link.gameQuietDeadline;
  if (!link.gameQuietDeadline) return link.removeDeadline;
  return std::min(*link.removeDeadline, *link.gameQuietDeadline);
}

PlayerPtr makeFakePlayer() {
  auto p = std::make_shared<MCPlayer>();
  p->inOVERWORLD = true;
  return p;
}

namespace {
// Prefix "BT:", host "h" and port 7 give "BT:h:7".
std::string joinKey(std::string_view prefix, std::string_view host, std::uint16_t port) {
  std::string key(prefix);
  key += host;
  key += ':';
  key += std::to_string(port);
  return key;
}
}  // namespace

std::string wifiKey(std::string_view host, std::uint16_t port) {
  return joinKey("WIFI:", host, port);
}
std::string btKey(std::string_view host, std::uint16_t port) {
  return joinKey("BT:", host, port);
}
std::string srvKey(std::string_view relayId, std::string_view host, std::uint16_t port) {
  std::string prefix = "SRV:";
  prefix += relayId;
  prefix += ':';
  return joinKey(prefix, host, port);
}

}  // namespace zarn::players
