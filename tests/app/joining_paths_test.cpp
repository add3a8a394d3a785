// The peer-to-peer and direct-join paths as the Core wires them: the browse at start-up, a found
// host's pair carrying the game's datagrams through the dispatcher, the port watch's pings going to
// the pairs or, while a listed server is joined, to that server alone; and hosting's players.
#include <gtest/gtest.h>

#include "app/core.h"
#include "core_fixture.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_dnssd.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/null_audio.h"
#include "relay/raknet_datagrams.h"

namespace zarn::app {
namespace {

using platform::fake::FakeDnsSd;
using platform::fake::FakeUdpSocket;
using util::Bytes;
using Kind = FakeDnsSd::Kind;

struct GameTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return table; }
  std::vector<platform::UdpTableEntry> table;
};

std::shared_ptr<FakeUdpSocket> fakeOf(const platform::UdpSocketPtr& s) {
  return std::static_pointer_cast<FakeUdpSocket>(s);
}

struct JoiningPaths : ::testing::Test {
  JoiningPaths() {
    core = std::make_unique<Core>(
        PlatformServices{queue, udp, http, script, device, opener, player, settings, documents, "/pages",
                         [](int) {}, table, interfaces, dnssd, signInClient},
        modules);
    core->initializeNativeCore();
    core->handleCommand(platform::BridgeCommand{1, "backwardInit", nlohmann::json::array()});
  }
  // The running browse finds a host "Host" at 10.0.0.7:19130, which makes one joining pair.
  void findHost() {
    dnssd.lastRunning(Kind::browse)
        ->reply(platform::DnsSdServiceReply{platform::kDnsSdFlagAdd, 0, "Host", "_zarnpe._udp.", "local."});
    dnssd.lastRunning(Kind::resolve)->reply(platform::DnsSdResolveReply{0, 0, "host.local.", 19130});
    dnssd.lastRunning(Kind::queryAddress)
        ->reply(platform::DnsSdAddressReply{platform::kDnsSdFlagAdd, 0, "10.0.0.7"});
  }
  ~JoiningPaths() override {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  platform::fake::FakeHttpClient http;
  platform::fake::RecordingScriptSink script;
  platform::fake::FakeDeviceInfo device;
  platform::fake::FakeUrlOpener opener;
  platform::NullAudioPlayer player;
  platform::Settings settings{nlohmann::json{{"wifiAddress", "127.0.0.9"}}};
  std::filesystem::path dataDir = testing::CoreFixture::makeDataDir();
  platform::Documents documents{dataDir};
  GameTable table;
  testing::NoInterfaces interfaces;
  FakeDnsSd dnssd;
  platform::fake::FakeSignInClient signInClient;
  server::ModuleObjects modules = server::initializeModule();
  std::unique_ptr<Core> core;
};

TEST_F(JoiningPaths, AFoundHostIsPingedAndCarriedUntilAListedServerIsJoined) {
  ASSERT_TRUE(dnssd.lastRunning(Kind::browse)) << "backwardInit browses for hosts";
  findHost();
  ASSERT_EQ(core->peerToPeer().btPairs().size(), 1u);
  const auto server = fakeOf(core->peerToPeer().btPairs()[0].serverSocket);
  const auto client = fakeOf(core->peerToPeer().btPairs()[0].clientSocket);

  // No game port yet: no pings.
  core->portCheck();
  EXPECT_TRUE(server->sent().empty());
  // The game's client socket shows up: the pair's host is pinged once a pass.
  table.table = {{"0.0.0.0", 50000, 77, false}};
  core->portCheck();
  ASSERT_EQ(server->sent().size(), 2u);
  EXPECT_EQ(server->sent()[0].data[0], relay::kIdUnconnectedPing);
  EXPECT_EQ(server->sent()[1].data[0], relay::kIdUnconnectedPingOpen);

  // The host's pong reaches the game through the dispatcher.
  const Bytes pong = {0x1C, 1, 2};
  server->deliver(pong, "10.0.0.7", 19130);
  queue.runPending();
  ASSERT_EQ(client->sent().size(), 1u);
  EXPECT_EQ(client->sent()[0].to, (FakeUdpSocket::Endpoint{"127.0.0.1", 50000}));

  // A listed server joined: only it is pinged.
  server->clearSent();
  core->handleCommand(platform::BridgeCommand{2, "joinPM", {"192.0.2.1", "19132"}});
  EXPECT_TRUE(script.findAnswer(2));
  const auto listed = fakeOf(core->directJoin().pmServerSocket());
  core->portCheck();
  EXPECT_EQ(listed->sent().size(), 2u);
  EXPECT_TRUE(server->sent().empty());

  core->handleCommand(platform::BridgeCommand{3, "closePM", nlohmann::json::array()});
  core->portCheck();
  EXPECT_EQ(server->sent().size(), 2u);
}

// Another process on this machine reaches a pair's local socket too: it speaks for nobody and is
// answered by nobody; only the game's own client port, as the port watch reads it, is.
TEST_F(JoiningPaths, ALocalProcessAtAPairsLocalSocketGetsNothing) {
  findHost();
  ASSERT_EQ(core->peerToPeer().btPairs().size(), 1u);
  const auto server = fakeOf(core->peerToPeer().btPairs()[0].serverSocket);
  const auto client = fakeOf(core->peerToPeer().btPairs()[0].clientSocket);
  const Bytes request = {0x05, 0, 0xFF};
  const Bytes pong = {0x1C, 1, 2};

  // Before the game's port is known, and from a port that is not the game's once it is.
  client->deliver(request, "127.0.0.1", 40999);
  table.table = {{"0.0.0.0", 50000, 77, false}};
  core->portCheck();
  server->clearSent();
  client->deliver(request, "127.0.0.1", 40999);
  queue.runPending();
  EXPECT_TRUE(server->sent().empty());
  server->deliver(pong, "10.0.0.7", 19130);
  queue.runPending();
  ASSERT_EQ(client->sent().size(), 1u);
  EXPECT_EQ(client->sent()[0].to, (FakeUdpSocket::Endpoint{"127.0.0.1", 50000}));
  EXPECT_EQ(core->relay().sessions().drops().count(util::DropReason::foreignGamePort), 2u);

  // The game itself is carried.
  client->deliver(request, "127.0.0.1", 50000);
  queue.runPending();
  ASSERT_EQ(server->sent().size(), 1u);
  EXPECT_EQ(server->sent()[0].data, request);
}

// While hosting, whoever reaches the advertised port is a player of the peer-to-peer path, under a
// "BT:" key; with "localBT_on" off the socket hears on but takes nobody.
TEST_F(JoiningPaths, PlayersOnTheAdvertisedPortAreRelayedUnlessTheSwitchIsOff) {
  ASSERT_TRUE(core->hosting().localBTOn());
  core->peerToPeer().hostBT();
  const auto listener = fakeOf(core->peerToPeer().hostSocket());
  ASSERT_TRUE(listener);
  EXPECT_EQ(dnssd.lastRunning(Kind::registerService)->name, device.vendorValue);

  const Bytes ping = relay::UnconnectedPing::build(relay::kIdUnconnectedPing, 7);
  listener->deliver(ping, "10.0.0.5", 40000);
  queue.runPending();
  const auto record = core->relay().players().find("BT:10.0.0.5:40000");
  ASSERT_TRUE(record);
  const auto towardsGame = fakeOf(record->serverSocket);
  EXPECT_EQ(towardsGame->connects(), (std::vector<FakeUdpSocket::Endpoint>{{"127.0.0.1", 19132}}));
  ASSERT_EQ(towardsGame->sent().size(), 1u);
  EXPECT_EQ(towardsGame->sent()[0].data, ping);

  const nlohmann::json off = nlohmann::json::array({{{"name", "t"}, {"selected", 0}, {"localBT_on", false}}});
  core->handleCommand(platform::BridgeCommand{5, "saveHostingConfig", {off.dump()}});
  ASSERT_FALSE(core->hosting().localBTOn());
  listener->deliver(ping, "10.0.0.6", 40000);
  queue.runPending();
  EXPECT_FALSE(core->relay().players().find("BT:10.0.0.6:40000"));
  EXPECT_TRUE(listener->receivePending());
}

}  // namespace
}  // namespace zarn::app
