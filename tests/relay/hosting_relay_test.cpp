#include "relay/hosting_relay.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/documents.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/settings.h"
#include "relay/raknet_datagrams.h"
#include "relay_test_support.h"
#include "util/bytes.h"
#include "util/drop_counts.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using util::Bytes;
using util::dataFromHexString;
using namespace std::chrono_literals;

std::filesystem::path makeDataFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-hosting-relay-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::filesystem::temp_directory_path() / "zarn-hosting-relay-unusable";
  return pattern;
}

// One split fragment (index 1 of 2, never completed) in a frame: flags 0x70, reliable ordered.
Bytes splitFrame(std::uint16_t splitId, std::size_t size) {
  util::ByteWriter w;
  w.u8(0x84).u24le(0).u8(0x70).u16be(static_cast<std::uint16_t>(size * 8));
  w.u24le(0).u24le(0).u8(0);
  w.u32be(2).u16be(splitId).u32be(1);
  w.bytes(Bytes(size, 0x41));
  return w.take();
}

// Fragment `index` of 2 of split packet `splitId` in a frame (reliable ordered).
Bytes splitFragment(std::uint16_t splitId, std::uint32_t index, const Bytes& payload) {
  util::ByteWriter w;
  w.u8(0x84).u24le(index).u8(0x70).u16be(static_cast<std::uint16_t>(payload.size() * 8));
  w.u24le(index).u24le(0).u8(0);
  w.u32be(2).u16be(splitId).u32be(index);
  w.bytes(payload);
  return w.take();
}

players::PlayerPtr record(const std::string& chp) {
  auto p = std::make_shared<players::MCPlayer>();
  p->chp = chp;
  return p;
}

struct HostingRelayTest : ::testing::Test {
  ~HostingRelayTest() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  testing::SessionRig rig;
  std::filesystem::path folder = makeDataFolder();
  platform::Settings settings{nlohmann::json{{"maxSplitFragments", 3}, {"maxSplitBytes", 1000}}};
  platform::Documents documents{folder};
  platform::fake::RecordingScriptSink script;
  platform::fake::FakeHttpClient http;
  config::ProtocolState protocol{settings, "hosting-relay-test-key", documents, script, http};
  config::HostingConfigs hosting{"hosting-relay-test-key", documents, script};
  players::PlayerRegistry players;
  Sessions sessions{{rig.queue, rig.udp, rig.table, rig.interfaces},
                    players,
                    protocol.handshakeSteps(),
                    RelaySettings::fromSettings(settings),
                    rig.recorded.signIn};
  HostingRelay relay{rig.queue, players, sessions, settings, protocol, hosting, rig.recorded.paths()};
};

// The split caps are read from the settings, and a record that leaves the registry takes its
// unfinished split packets with it.
TEST_F(HostingRelayTest, SplitCapsFromTheSettingsAndFragmentsLeaveWithTheirRecord) {
  const auto alice = record("WIFI:127.0.0.2:40000");
  const auto bob = record("WIFI:127.0.0.3:40000");
  relay.players().put(alice->chp, alice);
  relay.players().put(bob->chp, bob);
  auto& codec = relay.codec();
  const std::string aliceKey = codec::SplitStore::keyFor(codec::DirectionToServer, alice->chp);

  for (std::uint16_t id = 0; id < 5; ++id)
    codec.decode84(splitFrame(id, 10), alice, codec::DirectionToServer);
  EXPECT_EQ(codec.splitFragments().fragmentsHeld(aliceKey), 3u);
  // The other direction has a key of its own: a fragment of exactly the byte cap is held, one
  // byte more is not.
  codec.decode84(splitFrame(9, 1000), alice, codec::DirectionToClient);
  codec.decode84(splitFrame(10, 1001), alice, codec::DirectionToClient);
  EXPECT_EQ(codec.splitFragments().bytesHeld(codec::SplitStore::keyFor(codec::DirectionToClient, alice->chp)),
            1000u);
  codec.decode84(splitFrame(1, 10), bob, codec::DirectionToServer);
  EXPECT_EQ(codec.splitFragments().keyCount(), 3u);

  relay.players().remove(alice->chp);
  EXPECT_EQ(codec.splitFragments().keyCount(), 1u);
  EXPECT_EQ(codec.splitFragments().fragmentsHeld(aliceKey), 0u);
  relay.players().remove(bob->chp);
  EXPECT_EQ(codec.splitFragments().keyCount(), 0u);
}

// The frame processor counts what it drops with the relay's counts, and so does the split store it
// uses, its own as well as each session's.
TEST_F(HostingRelayTest, TheCodecAndEverySplitStoreCountWithTheRelay) {
  const auto alice = record("WIFI:127.0.0.2:40000");
  auto& codec = relay.codec();
  const util::DropCounts& drops = relay.sessions().drops();
  codec.decode84(splitFrame(1, 1001), alice, codec::DirectionToServer);  // past maxSplitBytes
  EXPECT_EQ(drops.count(util::DropReason::splitBudget), 1u);

  rig.table.table = std::vector{platform::UdpTableEntry{"0.0.0.0", 19132, 1, false}};
  relay.portCheck(false);
  ASSERT_NE(relay.sessions().session(), nullptr);
  ASSERT_EQ(&codec.splitFragments(), &relay.sessions().session()->splitFragments);
  codec.decode84(splitFrame(2, 1001), alice, codec::DirectionToServer);
  EXPECT_EQ(drops.count(util::DropReason::splitBudget), 2u);
  codec.decode84(util::dataFromHexString("84 000000 41 0008 00"), alice, codec::DirectionToServer);
  EXPECT_EQ(drops.count(util::DropReason::unreadable), 1u);
}

// A new session starts with an empty split store, also for keys no record in the registry holds.
TEST_F(HostingRelayTest, SessionStartEmptiesTheSplitStore) {
  const auto stray = record("WIFI:127.0.0.4:40000");
  relay.codec().decode84(splitFrame(1, 10), stray, codec::DirectionToServer);
  ASSERT_EQ(relay.codec().splitFragments().keyCount(), 1u);

  rig.table.table = std::vector{platform::UdpTableEntry{"0.0.0.0", 19132, 1, false}};
  relay.portCheck(false);
  ASSERT_TRUE(relay.sessions().worldActive());
  EXPECT_EQ(relay.codec().splitFragments().keyCount(), 0u);
}

// What lives for one session — its records, its split packets, its player numbers — is the
// session's own: it is gone when the session ends, also when a rule ends it in the middle of the
// frame that completes a split packet, and the next session starts with none of it.
TEST_F(HostingRelayTest, ASessionsStateEndsWithItEvenWhenARuleEndsItMidFrame) {
  rig.table.table = std::vector{platform::UdpTableEntry{"0.0.0.0", 19132, 1, false}};
  relay.portCheck(false);
  Session* first = relay.sessions().session();
  ASSERT_NE(first, nullptr);
  const auto alice = record("WIFI:127.0.0.2:40000");
  relay.players().put(alice->chp, alice);
  relay.players().lastPlayerId() = 5;
  EXPECT_EQ(first->records.records.count(alice->chp), 1u);

  // A stray fragment the session holds, then a packet whose rule ends the session as it completes.
  auto& codec = relay.codec();
  codec.decode84(splitFragment(3, 1, Bytes(20, 0x41)), alice, codec::DirectionToServer);
  codec.decode84(splitFragment(4, 1, Bytes(20, 0x42)), alice, codec::DirectionToServer);
  EXPECT_EQ(&codec.splitFragments(), &first->splitFragments);
  EXPECT_EQ(first->splitFragments.keyCount(), 1u);
  int ended = 0;
  codec.rules().setRule(codec::RuleSlot::disconnectionNotification, [&](codec::PacketUnderRule&) {
    relay.sessions().worldEnd(relay::SessionEndReason::worldClosed);
    ++ended;
    return codec::RuleOutcome::stop;
  });
  Bytes leave(20, 0x00);
  leave[0] = codec::kDisconnectionNotification;
  codec.decode84(splitFragment(4, 0, leave), alice, codec::DirectionToServer);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(relay.sessions().session(), nullptr);
  EXPECT_EQ(relay.players().size(), 0u);
  EXPECT_FALSE(alice->registered);
  EXPECT_EQ(codec.splitFragments().keyCount(), 0u);  // the codec's own store, empty
  rig.queue.runPending();                            // the ended session's object goes

  // The next world, on a socket of its own.
  rig.table.table = std::vector{platform::UdpTableEntry{"0.0.0.0", 19132, 2, false}};
  relay.portCheck(false);
  Session* next = relay.sessions().session();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(&codec.splitFragments(), &next->splitFragments);
  EXPECT_EQ(codec.splitFragments().keyCount(), 0u);
  EXPECT_EQ(relay.players().size(), 1u);  // the owner
  EXPECT_EQ(relay.players().lastPlayerId(), 0u);
}

// A player's numbers count from the game's reply 2 on: data frames from his address before the
// game took his connection (a neighbour's, numbered and indexed as he likes) move nothing his
// connection's own numbers are then weighed against.
// A player who falls silent leaves: 10 s after his last datagram until his connection starts (an
// open-connection request 1 that is not his first datagram), 30 s after once it has. The relay
// runs as the application sets it up, with the admission its settings (here their defaults) give:
// the game takes each new record's connection at once, since the admission's handshake deadline
// (5 s) would otherwise remove every one of them before the countdowns could, and each record the
// countdown removes gives its place back.
TEST_F(HostingRelayTest, RemovalTimerUntilTheConnectionStarts) {
  rig.interfaces.addresses = std::vector{platform::InterfaceAddress{"wlan0", true, false, "127.0.0.3"}};
  rig.table.table = std::vector{platform::UdpTableEntry{"0.0.0.0", 19132, 1, false}};
  hosting.loadHostingConfig();  // the local configuration: the WiFi listener is on
  relay.portCheck(false);
  ASSERT_TRUE(relay.sessions().session() && relay.sessions().session()->wifiSocket);
  const auto wifi =
      std::static_pointer_cast<platform::fake::FakeUdpSocket>(relay.sessions().session()->wifiSocket);
  auto& players = relay.players();
  auto& queue = rig.queue;
  const auto fakeOf = [](const platform::UdpSocketPtr& s) {
    return std::static_pointer_cast<platform::fake::FakeUdpSocket>(s);
  };
  const auto gameTakes = [&](std::uint16_t port) {
    const auto record = players.find(players::wifiKey("127.0.0.9", port));
    ASSERT_TRUE(record);
    fakeOf(record->serverSocket)
        ->deliver(dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678"), "127.0.0.1", 19132);
    EXPECT_TRUE(record->handshakeDone);
  };

  const Bytes ping = UnconnectedPing::build(1, 7);
  const Bytes request1 = dataFromHexString("05 00FFFF00FEFEFEFEFDFDFDFD12345678 07 0000");
  wifi->deliver(ping, "127.0.0.9", 1);      // only pings
  wifi->deliver(ping, "127.0.0.9", 2);      // pings, then 0x05
  wifi->deliver(request1, "127.0.0.9", 3);  // 0x05 as the very first datagram does not count
  for (std::uint16_t port = 1; port <= 3; ++port) gameTakes(port);
  queue.advance(9s);
  wifi->deliver(ping, "127.0.0.9", 1);
  wifi->deliver(request1, "127.0.0.9", 2);
  const auto pinger = players.find("WIFI:127.0.0.9:1");
  const auto connected = players.find("WIFI:127.0.0.9:2");
  queue.advance(1500ms);
  EXPECT_FALSE(players.find("WIFI:127.0.0.9:3"));
  EXPECT_TRUE(players.find("WIFI:127.0.0.9:1"));
  EXPECT_EQ(relay.admission().records(), 2u);
  queue.advance(9s);
  EXPECT_FALSE(players.find("WIFI:127.0.0.9:1"));
  EXPECT_TRUE(fakeOf(pinger->serverSocket)->isClosed());
  // After its 0x05 a player leaves only after 30 s of silence (the game has long dropped it), also
  // while the game still pings it.
  for (int i = 0; i < 3; ++i) {
    fakeOf(connected->serverSocket)->deliver(Bytes{0x00, 0, 0, 0, 0, 0, 0, 0, 1}, "127.0.0.1", 19132);
    queue.advance(i < 2 ? 7s : 5s);
  }
  EXPECT_TRUE(players.find("WIFI:127.0.0.9:2"));
  queue.advance(500ms);
  EXPECT_FALSE(players.find("WIFI:127.0.0.9:2"));
  EXPECT_TRUE(fakeOf(connected->serverSocket)->isClosed());
  EXPECT_EQ(relay.admission().records(), 0u);
}

}  // namespace
}  // namespace zarn::relay
