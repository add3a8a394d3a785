// What the relay needs of the paths made with its sessions: the relay-server path, the peer-to-peer
// path, the direct join and voice chat; and of the sign-in, which is made before it. The relay
// declares each as a small interface, which the path's own class implements.
//
// Plugging a path in: pass its object in RelayPaths when the HostingRelay (or, in tests, the
// Dispatcher) is made, and the signed-in person when the Sessions are made. The objects outlive
// the relay.
//
// Main queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/udp.h"
#include "players/mc_player.h"
#include "util/bytes.h"

namespace zarn::relay {

// The relay-server path: hosting through the relay server and joining a host through it.
// Implemented by the relay-server subsystem.
class RelayServerPath {
 public:
  virtual ~RelayServerPath() = default;

  // The world is hosted through the relay server.
  virtual bool hostingActive() const = 0;
  // A message to a relay player's own connection (the record's id and address): game data goes as
  // type 10, or as 13 over a punched hole.
  virtual void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) = 0;
  // The fake player has logged in with "internet_on" and somebody signed in.
  virtual void hostInternet() = 0;
  // The session ended while hosted through the relay.
  virtual void deleteHostingServer() = 0;
  // Joining: a host joined through the relay, the hole towards it punched, its keep-alive ping.
  virtual bool joined() const = 0;
  virtual bool holePunchDone() const = 0;
  virtual void pingJoinedHost() = 0;
};

// The peer-to-peer path (DNS-SD): hosting on its own listening socket and the joining pairs.
// Implemented by the peer-to-peer subsystem.
class PeerToPeerPath {
 public:
  virtual ~PeerToPeerPath() = default;

  virtual void hostBT() = 0;
  virtual void endBTSession() = 0;
  // Browsing for hosts starts (again).
  virtual void joinBT() = 0;
  // The keep-alive ping on each pair's socket towards its host.
  virtual void pingPairs() = 0;
};

// The direct join: joining a listed host by its address. Implemented by the direct-join subsystem.
class DirectJoinPath {
 public:
  virtual ~DirectJoinPath() = default;

  virtual bool joined() const = 0;
  // The keep-alive ping on the join's socket towards the host.
  virtual void ping() = 0;
};

// Voice chat of the hosted session. Implemented by the voice subsystem.
class VoiceChat {
 public:
  virtual ~VoiceChat() = default;
  // The session ends: voice stops.
  virtual void vc_stop() = 0;
};

// The signed-in person, as the relay needs it. Implemented by the sign-in subsystem.
class SignedInPerson {
 public:
  virtual ~SignedInPerson() = default;
  // None while nobody is signed in.
  virtual std::optional<players::OwnerIdentity> signedIn() const = 0;
};

// The paths the relay runs with. Each is made before the relay, with the sessions (the tests' and
// tools' own paths take their places through the same arguments).
struct RelayPaths {
  RelayServerPath& relayServer;
  PeerToPeerPath& peerToPeer;
  DirectJoinPath& directJoin;
  VoiceChat& voice;
};

}  // namespace zarn::relay
