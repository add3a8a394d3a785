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
#include "relay_test_support.h"
#include "util/bytes.h"

namespace zarn::relay {
namespace {

using util::Bytes;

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
  config::ProtocolState protocol{settings, documents, script, http};
  config::HostingConfigs hosting{settings, documents, script};
  HostingRelay relay{{rig.queue, rig.udp, rig.table, rig.interfaces}, settings, protocol, hosting};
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

}  // namespace
}  // namespace zarn::relay
