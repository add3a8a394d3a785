// libFuzzer target for the datagram dispatcher: batches of datagrams on the WiFi listener and on
// the relay-server socket (hosting and joining through the relay server), the game's datagrams on
// the players' own sockets, on the fake player's and on the relay join's local socket, the clock,
// session ends and starts, and packet rules that end the session or drop a record in the middle
// of a batch, through one hosting relay and its relay-server path on the fake socket layer and a
// manual clock.
//
// Input: records of | op u8 | arg u8 | length u16be | bytes |
//   op % 9: 0 adds a WiFi datagram from sender `arg` to the pending WiFi batch; 1 the game to the
//   player record number `arg`; 2 the game to the fake player; 3 the clock moves on by `arg` x
//   100 ms; 4 the session ends (arg odd) or starts anew; 5 the rules' behaviour becomes `arg` (bit
//   0: a rule ends the session, bit 1: it drops the record, bit 2: it changes the packet); 6 adds a
//   datagram on the relay socket to the pending relay batch, from the relay server (arg % 4 == 0),
//   the joined host's punched address (1) or a stranger (2, 3); 7 the relay path hosts (arg % 3 ==
//   0), joins host "77" (1) or closes (2); 8 the local game to the relay join's local socket.
//   Any other op hands a pending batch over first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/hosting.h"
#include "config/protocol.h"
#include "config/stored_data.h"
#include "platform/documents.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_dnssd.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/settings.h"
#include "relay/direct_join.h"
#include "relay/hosting_relay.h"
#include "relay/peer_to_peer.h"
#include "relay/relay_server.h"
#include "util/bytes.h"

namespace {

using namespace zarn;
using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

struct NoTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return std::nullopt; }
};
struct NoInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

const std::filesystem::path& dataDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "zarn-fuzz-dispatcher";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Somebody signed in, and a web service that lists every world at once on relay "eu1".
struct Account final : relay::SignedInPerson, relay::ListingRequests {
  std::optional<players::OwnerIdentity> signedIn() const override {
    return players::OwnerIdentity{"42", "Alex", "ses"};
  }
  void sendServerRequest(std::string_view action, const account::Parameters&,
                         account::CompletionHandler handler) override {
    if (action == "insertServer" && handler) handler({account::AnswerKind::ok, "eu1,6000", {}});
  }
};

// No voice engine: the target feeds the game's and the relay server's datagrams.
struct NoVoice final : relay::VoiceChat {
  void vc_stop() override {}
};

constexpr const char* kRelayAddress = "127.0.0.50";
constexpr std::uint16_t kRelayPort = 6000;

// What every input shares, made once per process: the settings, the data folder, the protocol
// configuration and the hosting configuration with every listener switched on. Made per input,
// the built-in protocol configuration was most of the cost of a run, and each new Settings
// registered its generated storage key as a log secret for the rest of the process: the memory
// that grew with every run made the fuzzer run each input twice and scan the heap for leaks.
// Nothing a run does changes these but the protocol's active entry, which the fake player's
// refused logins move on, and the scripts the page would get: forRun() takes both back before
// each run, so that every run starts alike.
struct Shared {
  Shared()
      : documents(dataDir()),
        storedDataKey(config::storedDataKey(settings, documents)),
        protocol(settings, storedDataKey, documents, script, http),
        // Somebody signed in (Account's "42"): the Internet configuration is in force.
        hosting(storedDataKey, documents, script, [] { return std::optional<std::string>("42"); }) {
    protocol.getFailsafeData();
    protocol.loadProtocolConfig(false);
    // The built-in Internet configuration: every listener switched on.
    nlohmann::json configs = config::defaultHostingConfigs();
    configs[0]["selected"] = 1;
    hosting.saveHostingConfig(
        platform::BridgeCommand{0, "saveHostingConfig", nlohmann::json::array({configs.dump()})});
    check(hosting.internetOn() && hosting.localWiFiOn());
  }

  static Shared& forRun() {
    static Shared* const instance = new Shared;  // lives as long as the process, never torn down
    // From the last entry, the next one is the first again, with its tables.
    while (instance->protocol.protocolIndex() != 0) instance->protocol.loadProtocolConfig(true);
    instance->script.clear();
    return *instance;
  }

  platform::Settings settings{nlohmann::json{{"wifiAddress", "127.0.0.9"}}};
  platform::Documents documents;
  const std::string storedDataKey;
  platform::fake::RecordingScriptSink script;
  platform::fake::FakeHttpClient http;
  config::ProtocolState protocol;
  config::HostingConfigs hosting;
};

// A relay with a running session whose WiFi listener, game and relay server are fakes: made anew
// for every input.
struct Rig {
  Rig()
      : sessions({queue, udp, table, interfaces}, players, shared.protocol.handshakeSteps(),
                 relay::RelaySettings::fromSettings(shared.settings), account),
        relayServer({queue, udp, script}, sessions, players,
                    relay::RelayServerSettings{"zarn.test", "salt", kRelayAddress, "127.0.0.1"},
                    {&account, nullptr}),
        peerToPeer({queue, dnsSd, device}, sessions, btLock),
        directJoin(sessions, shared.http, script, shared.settings),
        relay(queue, players, sessions, shared.settings, shared.protocol, shared.hosting,
              relay::RelayPaths{relayServer, peerToPeer, directJoin, voice}) {
    for (std::size_t i = 0; i < codec::kRuleSlotCount; ++i)
      relay.codec().rules().setRule(static_cast<codec::RuleSlot>(i), [this](codec::PacketUnderRule& p) {
        if ((mode & 1) && p.length() % 5 == 1)
          relay.sessions().worldEnd(relay::SessionEndReason::worldClosed);
        if ((mode & 2) && p.length() % 3 == 2) {
          const auto& records = relay.players().records();
          if (!records.empty()) relay.players().remove(records.rbegin()->first);
        }
        if ((mode & 4) && p.length() > 0) {
          p.editablePacket().back() ^= 0x21;
          return codec::RuleOutcome::changed;
        }
        return codec::RuleOutcome::left;
      });
    relay.sessions().worldStart();
  }

  std::shared_ptr<platform::fake::FakeUdpSocket> wifi() {
    const relay::Session* s = relay.sessions().session();
    return s ? std::static_pointer_cast<platform::fake::FakeUdpSocket>(s->wifiSocket) : nullptr;
  }
  std::shared_ptr<platform::fake::FakeUdpSocket> fakePlayer() {
    const relay::Session* s = relay.sessions().session();
    return s ? std::static_pointer_cast<platform::fake::FakeUdpSocket>(s->fakePlayerSocket) : nullptr;
  }

  std::shared_ptr<platform::fake::FakeUdpSocket> relaySocket() {
    return std::static_pointer_cast<platform::fake::FakeUdpSocket>(relayServer.relaySocket());
  }

  // Every record of a WiFi or relay sender is found by its key of fixed size, and is the registry's.
  void checkIndexes() {
    for (const auto& [key, record] : relay.players().records()) {
      check(record->registered);
      if (record->peerKey) check(relay.players().findPeer(*record->peerKey) == record);
      if (record->srvClient && record->pID) {
        check(key == players::srvKey(*record->pID, record->clientHost, record->clientPort));
        if (record->clientAddress)
          check(relay.players().findRelay({*record->pID, record->clientAddress}) == record);
      }
    }
  }

  Shared& shared = Shared::forRun();
  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  NoTable table;
  NoInterfaces interfaces;
  platform::fake::RecordingScriptSink script;
  Account account;
  // DNS-SD that never answers: peer-to-peer browsing and advertising wait, silently.
  platform::fake::FakeDnsSd dnsSd;
  platform::fake::FakeDeviceInfo device;
  std::mutex btLock;
  NoVoice voice;
  // In the order data flows: the registry and the sessions, the relay-server path, the relay.
  players::PlayerRegistry players;
  relay::Sessions sessions;
  relay::RelayServer relayServer;
  relay::PeerToPeer peerToPeer;
  relay::DirectJoin directJoin;
  relay::HostingRelay relay;
  std::uint8_t mode = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  std::vector<platform::fake::FakeUdpSocket::Incoming> batch;
  std::vector<platform::fake::FakeUdpSocket::Incoming> relayBatch;
  auto handOver = [&] {
    if (batch.empty()) return;
    if (const auto wifi = rig.wifi()) wifi->deliverBatch(std::move(batch));
    batch.clear();
    rig.checkIndexes();
  };
  auto handOverRelay = [&] {
    if (relayBatch.empty()) return;
    if (const auto srv = rig.relaySocket()) srv->deliverBatch(std::move(relayBatch));
    relayBatch.clear();
    rig.checkIndexes();
  };

  util::ByteReader r(util::ByteView(data, size));
  while (r.remaining() >= 4) {
    const std::uint8_t op = r.u8() % 9;
    const std::uint8_t arg = r.u8();
    const std::uint16_t length = r.u16be();
    const util::ByteView bytes = r.bytes(std::min<std::size_t>(length, r.remaining()));
    const util::Bytes datagram(bytes.begin(), bytes.end());
    if (op != 0) handOver();
    if (op != 6) handOverRelay();
    switch (op) {
      case 0:
        batch.push_back(
            {datagram,
             {"127.0.0." + std::to_string(2 + arg % 4), static_cast<std::uint16_t>(40000 + arg / 4)}});
        break;
      case 1: {
        const auto& records = rig.relay.players().records();
        if (records.empty()) break;
        auto it = records.begin();
        std::advance(it, arg % records.size());
        const players::PlayerPtr record = it->second;
        if (auto* socket = dynamic_cast<platform::fake::FakeUdpSocket*>(record->serverSocket.get()))
          socket->deliver(datagram, "127.0.0.1", 19132);
        break;
      }
      case 2:
        if (const auto fake = rig.fakePlayer()) fake->deliver(datagram, "127.0.0.1", 19132);
        break;
      case 3:
        rig.queue.advance(100ms * arg);
        break;
      case 4:
        if (arg & 1)
          rig.relay.sessions().worldEnd(relay::SessionEndReason::worldClosed);
        else
          rig.relay.sessions().worldStart();
        break;
      case 5:
        rig.mode = arg;
        break;
      case 6: {
        const auto from = arg % 4;
        const std::string host = from == 0 ? kRelayAddress : "127.0.0." + std::to_string(60 + from);
        const std::uint16_t port = from == 0 ? kRelayPort : static_cast<std::uint16_t>(41000 + arg / 4);
        relayBatch.push_back({datagram, {host, port}});
        break;
      }
      case 7:
        if (arg % 3 == 0)
          rig.relayServer.hostInternet();
        else if (arg % 3 == 1)
          rig.relayServer.joinSRV("eu1,6000,77");
        else
          rig.relayServer.closeSRV();
        break;
      case 8:
        if (const auto local = rig.relayServer.relayLocalSocket())
          if (auto* socket = dynamic_cast<platform::fake::FakeUdpSocket*>(local.get()))
            socket->deliver(datagram, "127.0.0.1", static_cast<std::uint16_t>(50000 + arg));
        break;
    }
    rig.queue.runPending();
    rig.checkIndexes();
  }
  handOver();
  handOverRelay();
  rig.queue.advance(20s);
  rig.checkIndexes();
  return 0;
}
