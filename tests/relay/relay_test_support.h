// Shared fixture pieces for the relay's session and injection tests: a fake UDP table and
// interface list, and a Sessions wired to the fake UDP facility on a manual clock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/protocol.h"
#include "platform/fake/fake_socket_sharing.h"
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
  std::optional<std::vector<platform::UdpTableEntry>> read() override {
    ++reads;
    if (!once) return table;
    auto first = std::move(*once);
    once.reset();
    return first;
  }
  std::optional<std::vector<platform::UdpTableEntry>> table = std::vector<platform::UdpTableEntry>{};
  // When set, the next reading returns this instead of `table` (a reading that missed a socket).
  std::optional<std::optional<std::vector<platform::UdpTableEntry>>> once;
  int reads = 0;
  // The user the table compares owners with (none: any user's sockets count).
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> ownUid() const override { return uid; }

  // The local game's client socket (unconnected, on all addresses) is in the table, as a real
  // game's is once it has opened it.
  void showGameSocket(std::uint16_t port) {
    if (!table) table.emplace();
    for (const auto& e : *table)
      if (e.localPort == port) return;
    table->push_back({"0.0.0.0", port, 900000u + port, false});
  }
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

// Recorders of the relay's paths: each call appends its name to `calls`; answers come
// from the fields, and a `then` action, when set, runs after the call is recorded.
struct RecordingRelayServer final : RelayServerPath {
  explicit RecordingRelayServer(Calls& c) : calls(c) {}
  bool hostingActive() const override { return hosting; }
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
  bool hosting = false;
  bool srvJoined = false;
  bool punched = false;
  std::vector<std::tuple<std::string, util::Bytes, int>> relayed;
  std::function<void()> onDelete;
};

struct RecordingPeerToPeer final : PeerToPeerPath {
  explicit RecordingPeerToPeer(Calls& c) : calls(c) {}
  void hostBT() override { calls.push_back("hostBT"); }
  void endBTSession() override { calls.push_back("endBTSession"); }
  void joinBT() override {
    calls.push_back("joinBT");
    if (onJoinBT) onJoinBT();
  }
  void pingPairs() override { calls.push_back("pingBtPairs"); }

  Calls& calls;
  std::function<void()> onJoinBT;
};

struct RecordingDirectJoin final : DirectJoinPath {
  explicit RecordingDirectJoin(Calls& c) : calls(c) {}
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

// All five, recording into one list (the sign-in goes to the sessions, the paths to the relay).
struct RecordingPaths {
  Calls calls;
  RecordingRelayServer relayServer{calls};
  RecordingPeerToPeer peerToPeer{calls};
  RecordingDirectJoin directJoin{calls};
  RecordingVoice voice{calls};
  FixedSignIn signIn;
  RelayPaths paths() { return RelayPaths{relayServer, peerToPeer, directJoin, voice}; }
};

// Reads a socket that no path owns: what it hears is counted as left over.
struct CountingHandler final : DatagramHandler {
  int leftOver = 0;

  void datagrams(platform::UdpSocket&, std::span<const platform::ReceivedDatagram> batch) override {
    leftOver += static_cast<int>(batch.size());
  }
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
  // `shareWorld`: the platform can make the game's world socket shareable (`sharing` answers).
  explicit SessionRig(RelaySettings settings = pinnedSettings(), bool shareWorld = false)
      : sessions({queue, udp, table, interfaces, shareWorld ? &sharing : nullptr}, players, steps,
                 std::move(settings), recorded.signIn) {
    sessions.setRandom(&random);
    // As the dispatcher lends them.
    sessions.lendPaths(&lent);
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
  platform::fake::FakeSocketSharing sharing;
  players::PlayerRegistry players;
  RecordingPaths recorded;
  RelayPaths lent = recorded.paths();
  FixedRandom random{0x01020304u};
  std::vector<config::HandshakeStep> steps{
      {"01 00000000 00000001 00FFFF00FEFEFEFEFDFDFDFD12345678", "1C", false},
      {"84 000000 00 0008 09", "ACK", false}};
  // Reads the sockets a test makes for nobody's path.
  CountingHandler strays;
  Sessions sessions;
};

}  // namespace zarn::relay::testing
