// Shared fixture pieces for the relay's session and injection tests: a fake UDP table and
// interface list, and a Sessions wired to the fake UDP facility on a manual clock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/protocol.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "platform/interface_addresses.h"
#include "platform/port_table.h"
#include "players/registry.h"
#include "relay/paths.h"
#include "relay/random_source.h"
#include "relay/session.h"

namespace zarn::relay::testing {

struct FakePortTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return table; }
  std::optional<std::vector<platform::UdpTableEntry>> table = std::vector<platform::UdpTableEntry>{};
};

struct FakeInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return addresses; }
  std::optional<std::vector<platform::InterfaceAddress>> addresses =
      std::vector<platform::InterfaceAddress>{};
  std::optional<std::string> broadcastAddressOf(const std::string& address) const override {
    return address == broadcastFor ? broadcast : std::nullopt;
  }
  // The subnet broadcast of the interface holding `broadcastFor`.
  std::string broadcastFor;
  std::optional<std::string> broadcast;
};

using Calls = std::vector<std::string>;

// Recorders of the later subsystems' paths: each call appends its name to `calls`; answers come
// from the fields, and a `then` action, when set, runs after the call is recorded.
struct RecordingRelayServer final : RelayServerPath {
  explicit RecordingRelayServer(Calls& c) : calls(c) {}
  platform::UdpSocketPtr relaySocket() const override { return socket; }
  platform::UdpSocketPtr relayLocalSocket() const override { return localSocket; }
  bool hostingActive() const override { return hosting; }
  std::optional<RelayPayload> message(platform::UdpSocket& s, util::ByteView d, const std::string&,
                                      std::uint16_t) override {
    if (unwrap) return unwrap(s, d);
    return std::nullopt;
  }
  void joinerDatagram(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t,
                      std::uint8_t) override {
    calls.push_back("joinerDatagram");
    if (onJoinerDatagram) onJoinerDatagram();
  }
  void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) override {
    relayed.emplace_back(player.pID.value_or(""), util::Bytes(data.begin(), data.end()), type);
  }
  void hostInternet() override { calls.push_back("hostInternet"); }
  void deleteHostingServer() override {
    calls.push_back("deleteHostingServer");
    if (onDelete) onDelete();
  }
  bool joined() const override { return srvJoined; }
  bool holePunchDone() const override { return punched; }
  void pingJoinedHost() override { calls.push_back("pingRelayJoin"); }

  Calls& calls;
  platform::UdpSocketPtr socket;
  platform::UdpSocketPtr localSocket;
  bool hosting = false;
  bool srvJoined = false;
  bool punched = false;
  // The payload's views must point into the datagram.
  std::function<std::optional<RelayPayload>(platform::UdpSocket&, util::ByteView)> unwrap;
  std::function<void()> onJoinerDatagram;
  std::vector<std::tuple<std::string, util::Bytes, int>> relayed;
  std::function<void()> onDelete;
};

struct RecordingPeerToPeer final : PeerToPeerPath {
  explicit RecordingPeerToPeer(Calls& c) : calls(c) {}
  platform::UdpSocketPtr hostSocket() const override { return socket; }
  bool pairDatagram(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t) override {
    return false;
  }
  void hostBT() override { calls.push_back("hostBT"); }
  void endBTSession() override { calls.push_back("endBTSession"); }
  void joinBT() override {
    calls.push_back("joinBT");
    if (onJoinBT) onJoinBT();
  }
  void pingPairs() override { calls.push_back("pingBtPairs"); }

  Calls& calls;
  platform::UdpSocketPtr socket;
  std::function<void()> onJoinBT;
};

struct RecordingDirectJoin final : DirectJoinPath {
  explicit RecordingDirectJoin(Calls& c) : calls(c) {}
  bool joinDatagram(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t) override {
    return false;
  }
  bool joined() const override { return pmJoined; }
  void ping() override { calls.push_back("pingDirectJoin"); }

  Calls& calls;
  bool pmJoined = false;
};

struct RecordingVoice final : VoiceChat {
  explicit RecordingVoice(Calls& c) : calls(c) {}
  void vc_stop() override { calls.push_back("vc_stop"); }
  Calls& calls;
};

struct FixedSignIn final : SignedInPerson {
  std::optional<players::OwnerIdentity> signedIn() const override { return person; }
  std::optional<players::OwnerIdentity> person;
};

// All five, recording into one list.
struct RecordingPaths {
  Calls calls;
  RecordingRelayServer relayServer{calls};
  RecordingPeerToPeer peerToPeer{calls};
  RecordingDirectJoin directJoin{calls};
  RecordingVoice voice{calls};
  FixedSignIn signIn;
  RelayPaths paths() { return RelayPaths{relayServer, peerToPeer, directJoin, voice, signIn}; }
};

// Draws the same number every time.
struct FixedRandom final : RandomSource {
  explicit FixedRandom(std::uint32_t v) : value(v) {}
  std::uint32_t next() override { return value; }
  std::uint32_t value;
};

inline RelaySettings pinnedSettings() {
  RelaySettings s;
  s.wifiAddress = "127.0.0.9";
  return s;
}

struct SessionRig {
  explicit SessionRig(RelaySettings settings = pinnedSettings())
      : sessions({queue, udp, table, interfaces}, players, steps, std::move(settings), recorded.paths()) {
    sessions.setRandom(&random);
  }

  std::shared_ptr<platform::fake::FakeUdpSocket> fakePlayerSocket() {
    auto* s = sessions.session();
    return s ? std::static_pointer_cast<platform::fake::FakeUdpSocket>(s->fakePlayerSocket) : nullptr;
  }
  std::shared_ptr<platform::fake::FakeUdpSocket> wifiSocket() {
    auto* s = sessions.session();
    return s ? std::static_pointer_cast<platform::fake::FakeUdpSocket>(s->wifiSocket) : nullptr;
  }

  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  FakePortTable table;
  FakeInterfaces interfaces;
  players::PlayerRegistry players;
  RecordingPaths recorded;
  FixedRandom random{0x01020304u};
  std::vector<config::HandshakeStep> steps{
      {"01 00000000 00000001 00FFFF00FEFEFEFEFDFDFDFD12345678", "1C", false},
      {"84 000000 00 0008 09", "ACK", false}};
  Sessions sessions;
};

// Hands every datagram of the sessions' later-path sockets to one joining path (`take`); what the
// path does not take is counted as left to the dispatcher's other branches.
struct PathSink final : DatagramSink {
  std::function<bool(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t)> take;
  int leftOver = 0;

  void laterPathBatch(platform::UdpSocket& s, std::span<const platform::ReceivedDatagram> batch) override {
    for (const platform::ReceivedDatagram& d : batch)
      if (!take(s, d.data, *d.host, d.port)) ++leftOver;
  }
  void didNotReceiveDatagram(platform::UdpSocket&, std::error_code) override {}
  void didNotSendDatagram(platform::UdpSocket&, std::error_code) override {}
};

}  // namespace zarn::relay::testing
