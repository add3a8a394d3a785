// libFuzzer target for the datagram dispatcher: batches of datagrams on the WiFi listener, the
// game's datagrams on the players' own sockets and on the fake player's, the clock, session ends
// and starts, and packet rules that end the session or drop a record in the middle of a batch,
// through one hosting relay on the fake socket layer and a manual clock.
//
// Input: records of | op u8 | arg u8 | length u16be | bytes |
//   op % 6: 0 adds a WiFi datagram from sender `arg` to the pending batch (any other op hands the
//   pending batch over first); 1 the game to the player record number `arg`; 2 the game to the fake
//   player; 3 the clock moves on by `arg` x 100 ms; 4 the session ends (arg odd) or starts anew;
//   5 the rules' behaviour becomes `arg` (bit 0: a rule ends the session, bit 1: it drops the
//   record, bit 2: it changes the packet).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/documents.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/settings.h"
#include "relay/hosting_relay.h"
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

// A relay with a running session whose WiFi listener and game are fakes.
struct Rig {
  Rig()
      : documents(dataDir()),
        protocol(settings, documents, script, http),
        hosting(settings, documents, script),
        relay(relay::Sessions::Platform{queue, udp, table, interfaces}, settings, protocol, hosting) {
    protocol.getFailsafeData();
    protocol.loadProtocolConfig(false);
    hosting.loadHostingConfig();
    for (std::size_t i = 0; i < codec::kRuleSlotCount; ++i)
      relay.codec().rules().setRule(static_cast<codec::RuleSlot>(i), [this](codec::PacketUnderRule& p) {
        if ((mode & 1) && p.length() % 5 == 1) relay.sessions().worldEnd();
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

  // Every record of a WiFi sender is found by its fixed-size key, and is the registry's.
  void checkIndexes() {
    for (const auto& [key, record] : relay.players().records()) {
      check(record->registered);
      if (record->peerKey) check(relay.players().findPeer(*record->peerKey) == record);
    }
  }

  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  NoTable table;
  NoInterfaces interfaces;
  platform::Settings settings{nlohmann::json{{"wifiAddress", "127.0.0.9"}}};
  platform::Documents documents;
  platform::fake::RecordingScriptSink script;
  platform::fake::FakeHttpClient http;
  config::ProtocolState protocol;
  config::HostingConfigs hosting;
  relay::HostingRelay relay;
  std::uint8_t mode = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  std::vector<platform::fake::FakeUdpSocket::Incoming> batch;
  auto handOver = [&] {
    if (batch.empty()) return;
    if (const auto wifi = rig.wifi()) wifi->deliverBatch(std::move(batch));
    batch.clear();
    rig.checkIndexes();
  };

  util::ByteReader r(util::ByteView(data, size));
  while (r.remaining() >= 4) {
    const std::uint8_t op = r.u8() % 6;
    const std::uint8_t arg = r.u8();
    const std::uint16_t length = r.u16be();
    const util::ByteView bytes = r.bytes(std::min<std::size_t>(length, r.remaining()));
    const util::Bytes datagram(bytes.begin(), bytes.end());
    if (op != 0) handOver();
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
          rig.relay.sessions().worldEnd();
        else
          rig.relay.sessions().worldStart();
        break;
      case 5:
        rig.mode = arg;
        break;
    }
    rig.queue.runPending();
    rig.checkIndexes();
  }
  handOver();
  rig.queue.advance(20s);
  rig.checkIndexes();
  return 0;
}
