// What the relay needs of the subsystems that come after it: the relay-server path, the
// peer-to-peer path, the direct join, voice chat and the sign-in. The relay declares each as a
// small interface; the subsystem implements it when it lands, and until then the relay runs on
// the explicit "not built" implementation below, which does what a missing path must do (takes
// nothing, answers false or none).
//
// Plugging a path in: pass its object in RelayPaths when the HostingRelay (or, in tests, the
// Sessions) is made. The objects outlive the relay.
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

// A relay-server message whose payload goes on to the remote-player path. The sender id and the
// payload are views of the received datagram, valid while it is handled.
struct RelayPayload {
  std::uint8_t type = 0;  // 10, 13 or 14
  std::string_view senderId;
  util::ByteView payload;
};

// The relay-server path: hosting through the relay server and joining a host through it.
// Implemented by the relay-server subsystem.
class RelayServerPath {
 public:
  virtual ~RelayServerPath() = default;

  // The socket towards the relay server and the one towards a host reached over the local
  // network on the relay's behalf (none while closed). Both are made with Sessions::createSocket.
  virtual platform::UdpSocketPtr relaySocket() const = 0;
  virtual platform::UdpSocketPtr relayLocalSocket() const = 0;
  // The world is hosted through the relay server.
  virtual bool hostingActive() const = 0;
  // A datagram on the relay socket from host:port. The path checks who sent it and handles
  // punching and voice control itself; the payload of types 10, 13 and 14 goes on, and none comes
  // back when the message was handled here or dropped.
  virtual std::optional<RelayPayload> message(platform::UdpSocket& socket, util::ByteView data,
                                              const std::string& host, std::uint16_t port) = 0;
  // The joiner's side (the relay or relay-local socket while not hosting through the relay).
  virtual void joinerDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                              std::uint16_t port, std::uint8_t type) = 0;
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

  // The listening socket peer-to-peer players arrive on (none while not hosting).
  virtual platform::UdpSocketPtr hostSocket() const = 0;
  // A datagram on one of the joining pairs' sockets: true when the socket is a pair's (the path
  // then took the datagram).
  virtual bool pairDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                            std::uint16_t port) = 0;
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

  // A datagram on the direct join's sockets: true when the socket is the join's (the path then
  // took the datagram).
  virtual bool joinDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                            std::uint16_t port) = 0;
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

// --- not built -----------------------------------------------------------------------------------

class NotBuiltRelayServerPath final : public RelayServerPath {
 public:
  platform::UdpSocketPtr relaySocket() const override { return nullptr; }
  platform::UdpSocketPtr relayLocalSocket() const override { return nullptr; }
  bool hostingActive() const override { return false; }
  std::optional<RelayPayload> message(platform::UdpSocket&, util::ByteView, const std::string&,
                                      std::uint16_t) override {
    return std::nullopt;
  }
  void joinerDatagram(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t,
                      std::uint8_t) override {}
  void sendToPlayer(const players::RelayLink&, util::ByteView, std::uint8_t) override {}
  void hostInternet() override {}
  void deleteHostingServer() override {}
  bool joined() const override { return false; }
  bool holePunchDone() const override { return false; }
  void pingJoinedHost() override {}
};

class NotBuiltPeerToPeerPath final : public PeerToPeerPath {
 public:
  platform::UdpSocketPtr hostSocket() const override { return nullptr; }
  bool pairDatagram(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t) override {
    return false;
  }
  void hostBT() override {}
  void endBTSession() override {}
  void joinBT() override {}
  void pingPairs() override {}
};

class NotBuiltDirectJoinPath final : public DirectJoinPath {
 public:
  bool joinDatagram(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t) override {
    return false;
  }
  bool joined() const override { return false; }
  void ping() override {}
};

class NotBuiltVoiceChat final : public VoiceChat {
 public:
  void vc_stop() override {}
};

class NotBuiltSignedInPerson final : public SignedInPerson {
 public:
  std::optional<players::OwnerIdentity> signedIn() const override { return std::nullopt; }
};

// The shared not-built objects (they hold no state).
NotBuiltRelayServerPath& notBuiltRelayServerPath();
NotBuiltPeerToPeerPath& notBuiltPeerToPeerPath();
NotBuiltDirectJoinPath& notBuiltDirectJoinPath();
NotBuiltVoiceChat& notBuiltVoiceChat();
NotBuiltSignedInPerson& notBuiltSignedInPerson();

// The paths the relay runs with; each not built until its subsystem passes its own.
struct RelayPaths {
  RelayServerPath& relayServer = notBuiltRelayServerPath();
  PeerToPeerPath& peerToPeer = notBuiltPeerToPeerPath();
  DirectJoinPath& directJoin = notBuiltDirectJoinPath();
  VoiceChat& voice = notBuiltVoiceChat();
  SignedInPerson& signIn = notBuiltSignedInPerson();
};

// Stand-ins for a joining path that is made after the relay holding a reference to it: each
// forwards to the not-built path until its owner points it at the real one.
class LatePeerToPeerPath final : public PeerToPeerPath {
 public:
  void pointAt(PeerToPeerPath& path) { path_ = &path; }

  platform::UdpSocketPtr hostSocket() const override { return path_->hostSocket(); }
  bool pairDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                    std::uint16_t port) override {
    return path_->pairDatagram(socket, data, host, port);
  }
  void hostBT() override { path_->hostBT(); }
  void endBTSession() override { path_->endBTSession(); }
  void joinBT() override { path_->joinBT(); }
  void pingPairs() override { path_->pingPairs(); }

 private:
  PeerToPeerPath* path_ = &notBuiltPeerToPeerPath();
};

class LateDirectJoinPath final : public DirectJoinPath {
 public:
  void pointAt(DirectJoinPath& path) { path_ = &path; }

  bool joinDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                    std::uint16_t port) override {
    return path_->joinDatagram(socket, data, host, port);
  }
  bool joined() const override { return path_->joined(); }
  void ping() override { path_->ping(); }

 private:
  DirectJoinPath* path_ = &notBuiltDirectJoinPath();
};

}  // namespace zarn::relay
