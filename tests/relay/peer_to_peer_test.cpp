#include "relay/peer_to_peer.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_device.h"
#include "platform/fake/fake_dnssd.h"
#include "relay/raknet_datagrams.h"
#include "relay_test_support.h"
#include "util/log.h"

namespace zarn::relay {
namespace {

using platform::DnsSdAddressReply;
using platform::DnsSdResolveReply;
using platform::DnsSdServiceReply;
using platform::kDnsSdFlagAdd;
using platform::fake::FakeDnsSd;
using platform::fake::FakeUdpSocket;
using util::Bytes;
using Kind = FakeDnsSd::Kind;
namespace err = platform::dnssd_error;

std::shared_ptr<FakeUdpSocket> fakeOf(const platform::UdpSocketPtr& s) {
  return std::static_pointer_cast<FakeUdpSocket>(s);
}

struct PeerToPeerTest : ::testing::Test {
  FakeDnsSd::OperationPtr browse() { return dnssd.lastRunning(Kind::browse); }
  void found(const std::string& name) {
    ASSERT_TRUE(browse());
    browse()->reply(DnsSdServiceReply{kDnsSdFlagAdd, 0, name, "_zarnpe._udp.", "local."});
  }
  // Finds, resolves and addresses a host: its pair.
  const BTPair& resolved(const std::string& name, const std::string& address, std::uint16_t port) {
    found(name);
    dnssd.lastRunning(Kind::resolve)->reply(DnsSdResolveReply{0, 0, name + ".local.", port});
    dnssd.lastRunning(Kind::queryAddress)->reply(DnsSdAddressReply{kDnsSdFlagAdd, 0, address});
    return p2p.btPairs().back();
  }

  testing::SessionRig rig;
  FakeDnsSd dnssd;
  platform::fake::FakeDeviceInfo device;
  std::mutex btLock;
  PeerToPeer p2p{{rig.queue, dnssd, device}, rig.sessions, btLock, PeerToPeerSettings{19130, "", 3}};
  testing::CountingHandler sink;
  // The console's lines while the test runs.
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped{recorder.sink(), util::log::Level::debug};

  // The failures reported: the console's warnings.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const util::log::Record& r : recorder.records())
      if (r.level == util::log::Level::warn) out.push_back(r.text);
    return out;
  }
};

TEST_F(PeerToPeerTest, HostingAdvertisesTheWorldUnderTheVendorIdentifierOnThePeerToPeerPort) {
  p2p.hostBT();
  const auto socket = fakeOf(p2p.hostSocket());
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->binds(), (std::vector<FakeUdpSocket::Endpoint>{{"0.0.0.0", 19130}}));
  EXPECT_TRUE(socket->receivePending());
  EXPECT_EQ(socket->pendingTimeout(), std::nullopt);
  const auto op = dnssd.lastRunning(Kind::registerService);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->name, device.vendorValue);
  EXPECT_EQ(op->type, "_zarnpe._udp.");
  EXPECT_EQ(op->domain, "local.");
  EXPECT_EQ(op->port, 19130);

  // A second hostBT starts over: one registration, one socket.
  p2p.hostBT();
  EXPECT_TRUE(socket->isClosed());
  EXPECT_FALSE(op->running);
  EXPECT_EQ(dnssd.running(Kind::registerService).size(), 1u);

  // Joining ends hosting.
  p2p.joinBT();
  EXPECT_FALSE(p2p.hostSocket());
  EXPECT_TRUE(dnssd.running(Kind::registerService).empty());
  EXPECT_TRUE(browse());
}

TEST_F(PeerToPeerTest, APortThatCannotBeBoundAdvertisesNothing) {
  rig.udp.failBind(19130, std::make_error_code(std::errc::address_in_use));
  p2p.hostBT();
  EXPECT_FALSE(p2p.hostSocket());
  EXPECT_EQ(dnssd.attempts(Kind::registerService), 0u);
}

// Without a daemon nothing can be advertised or browsed: each kind of failure is reported once, and
// the rest goes on (the host socket stays open).
TEST_F(PeerToPeerTest, FailuresOfTheDnsSdServiceAreReportedOnce) {
  dnssd.failStarts(Kind::registerService, err::kServiceNotRunning);
  dnssd.failStarts(Kind::browse, err::kServiceNotRunning);
  p2p.hostBT();
  p2p.hostBT();
  EXPECT_TRUE(p2p.hostSocket());
  p2p.joinBT();
  p2p.joinBT();
  EXPECT_EQ(dnssd.attempts(Kind::registerService), 2u);
  EXPECT_EQ(dnssd.attempts(Kind::browse), 2u);
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"advertising the world to nearby devices failed (DNS-SD error -65563)",
                                      "looking for nearby worlds failed (DNS-SD error -65563)"}));
}

// "advertised" is said once the daemon has taken the registration, never at the asking; the error
// the compatibility library gives without its daemon names the daemon.
TEST_F(PeerToPeerTest, TheWorldIsToldAdvertisedOnlyOnceRegisteredAndAMissingDaemonIsNamed) {
  p2p.hostBT();
  EXPECT_EQ(recorder.allText().find("advertised"), std::string::npos) << recorder.allText();
  const auto op = dnssd.lastRunning(Kind::registerService);
  ASSERT_TRUE(op);
  op->reply(
      platform::DnsSdServiceReply{platform::kDnsSdFlagAdd, err::kNoError, op->name, op->type, "local."});
  EXPECT_NE(
      recorder.allText().find("the world is advertised to nearby devices over peer-to-peer (port 19130)"),
      std::string::npos)
      << recorder.allText();

  p2p.joinBT();
  dnssd.failStarts(Kind::registerService, err::kUnknown);
  p2p.hostBT();
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"advertising the world to nearby devices failed: the Avahi daemon "
                                      "is not reachable (is avahi-daemon running?)"}));
}

TEST_F(PeerToPeerTest, JoiningForgetsTheGamePortsAndSkipsItselfDuplicatesAndHostsBeyondTheBound) {
  rig.sessions.setGamePort(50000);
  p2p.joinBT();
  EXPECT_EQ(rig.sessions.gamePort(), 0);
  EXPECT_TRUE(rig.sessions.knownGamePorts().empty());
  ASSERT_TRUE(browse());
  EXPECT_EQ(browse()->type, "_zarnpe._udp.");
  EXPECT_EQ(browse()->domain, "local.");

  found(device.vendorValue);  // our own advertisement
  found("A");
  found("A");  // a second reply for a name already known
  found("a");  // another name (letter case counts)
  found("B");
  found("C");  // beyond the bound of three
  EXPECT_EQ(p2p.btServices().size(), 3u);
  EXPECT_TRUE(p2p.btServices().contains("A"));
  EXPECT_TRUE(p2p.btServices().contains("a"));
  EXPECT_TRUE(p2p.btServices().contains("B"));
  std::vector<std::string> resolving;
  for (const auto& op : dnssd.running(Kind::resolve)) resolving.push_back(op->name);
  EXPECT_EQ(resolving, (std::vector<std::string>{"A", "a", "B"}));
}

TEST_F(PeerToPeerTest, AResolutionThatTimesOutForgetsTheServiceAndBrowsesAgain) {
  p2p.joinBT();
  found("Slow");
  const auto firstBrowse = browse();
  rig.queue.advanceSeconds(29.9);
  EXPECT_TRUE(p2p.btServices().contains("Slow"));
  rig.queue.advanceSeconds(0.1);
  EXPECT_FALSE(p2p.btServices().contains("Slow"));
  EXPECT_FALSE(firstBrowse->running);
  ASSERT_TRUE(browse());
  EXPECT_NE(browse(), firstBrowse);
  EXPECT_TRUE(dnssd.running(Kind::resolve).empty());

  // Found afresh, it is resolved again.
  found("Slow");
  EXPECT_EQ(dnssd.running(Kind::resolve).size(), 1u);
}

TEST_F(PeerToPeerTest, APairCarriesDatagramsUnchangedBetweenTheGameAndTheHost) {
  p2p.joinBT();
  const BTPair& pair = resolved("Host", "10.0.0.7", 19130);
  ASSERT_EQ(p2p.btPairs().size(), 1u);
  EXPECT_TRUE(p2p.btServices().contains("Host"));  // stays known
  const auto client = fakeOf(pair.clientSocket);
  const auto server = fakeOf(pair.serverSocket);
  EXPECT_EQ(client->binds(), (std::vector<FakeUdpSocket::Endpoint>{{"127.0.0.1", 0}}));
  EXPECT_EQ(server->connects(), (std::vector<FakeUdpSocket::Endpoint>{{"10.0.0.7", 19130}}));
  EXPECT_TRUE(client->receivePending());
  EXPECT_TRUE(server->receivePending());

  // Before the game has shown its port, nothing of the host's goes anywhere (never to port 0).
  const Bytes pong = {0x1C, 1, 2, 3};
  server->deliver(pong, "10.0.0.7", 19130);
  rig.queue.runPending();
  EXPECT_TRUE(client->sent().empty());
  EXPECT_TRUE(server->receivePending());

  // Before the port watch has found the game's client port, and from any other local port, the
  // local socket takes nothing: another process on the machine must not speak for the game (nor
  // learn where the host's answers go).
  const Bytes request = {0x05, 0, 0xFF};
  client->deliver(request, "127.0.0.1", 41000);
  rig.table.table = std::vector{platform::UdpTableEntry{"0.0.0.0", 41000, 7, false}};
  rig.sessions.portCheck();
  EXPECT_EQ(rig.sessions.gamePort(), 41000);
  server->clearSent();  // the port watch's pings to the pair's host
  client->deliver(request, "127.0.0.1", 41001);
  rig.queue.runPending();
  EXPECT_TRUE(server->sent().empty());
  EXPECT_EQ(rig.sessions.gamePort(), 41000);
  EXPECT_EQ(rig.sessions.drops().count(util::DropReason::foreignGamePort), 2u);
  EXPECT_TRUE(client->receivePending());

  client->deliver(request, "127.0.0.1", 41000);
  rig.queue.runPending();
  ASSERT_EQ(server->sent().size(), 1u);
  EXPECT_EQ(server->sent()[0].data, request);
  EXPECT_FALSE(server->sent()[0].to);  // to the connected host
  EXPECT_TRUE(client->receivePending());

  server->deliver(pong, "10.0.0.7", 19130);
  rig.queue.runPending();
  ASSERT_EQ(client->sent().size(), 1u);
  EXPECT_EQ(client->sent()[0].data, pong);
  EXPECT_EQ(client->sent()[0].to, (FakeUdpSocket::Endpoint{"127.0.0.1", 41000}));
  EXPECT_EQ(sink.leftOver, 0);

  // A socket of no pair is left to the dispatcher's other branches.
  const auto other = fakeOf(rig.sessions.createSocket(sink));
  other->receiveOnce();
  other->deliver(request, "127.0.0.1", 41000);
  rig.queue.runPending();
  EXPECT_EQ(sink.leftOver, 1);
}

TEST_F(PeerToPeerTest, ThePortWatchPingsEveryPairsHost) {
  p2p.joinBT();
  const auto first = fakeOf(resolved("A", "10.0.0.7", 19130).serverSocket);
  const auto second = fakeOf(resolved("B", "10.0.0.8", 19131).serverSocket);
  p2p.pingPairs();
  for (const auto& server : {first, second}) {
    ASSERT_EQ(server->sent().size(), 2u);
    EXPECT_EQ(server->sent()[0].data, rig.sessions.constructPing(kIdUnconnectedPing));
    EXPECT_EQ(server->sent()[1].data, rig.sessions.constructPing(kIdUnconnectedPingOpen));
  }
}

TEST_F(PeerToPeerTest, EndingTheSessionClosesEverythingAndCanBeRepeated) {
  p2p.endBTSession();  // nothing running: nothing changes
  p2p.endBTSession();
  EXPECT_TRUE(dnssd.operations().empty());

  p2p.joinBT();
  const BTPair pair = resolved("Host", "10.0.0.7", 19130);
  found("Pending");
  const auto pending = dnssd.lastRunning(Kind::resolve);
  const auto browsing = browse();

  p2p.endBTSession();
  EXPECT_TRUE(p2p.btPairs().empty());
  EXPECT_TRUE(p2p.btServices().empty());
  EXPECT_FALSE(p2p.btBrowser());
  EXPECT_FALSE(browsing->running);
  EXPECT_FALSE(pending->running);
  EXPECT_TRUE(pair.clientSocket->isClosed());
  EXPECT_TRUE(pair.serverSocket->isClosed());
  for (const auto& op : dnssd.operations()) EXPECT_FALSE(op->running);

  const std::size_t operations = dnssd.operations().size();
  p2p.endBTSession();
  EXPECT_EQ(dnssd.operations().size(), operations);
  EXPECT_TRUE(p2p.btPairs().empty());

  // A late reply of an ended browse finds nobody.
  EXPECT_FALSE(browsing->reply(DnsSdServiceReply{kDnsSdFlagAdd, 0, "Late", "_zarnpe._udp.", "local."}));
  EXPECT_TRUE(p2p.btServices().empty());
}

// A desktop: besides the game's client socket the table holds another program's unconnected socket,
// another user's, and a connected one (a name look-up).
TEST_F(PeerToPeerTest, UntilTheGameSpeaksItsAnswersGoToEachSocketThatCanBeItsThenToItsAlone) {
  constexpr std::uint32_t kUser = 1000;
  rig.table.uid = kUser;
  const platform::UdpTableEntry other{"0.0.0.0", 41000, 7, false, kUser, "0.0.0.0", 0};
  const platform::UdpTableEntry game{"0.0.0.0", 42000, 8, false, kUser, "0.0.0.0", 0};
  const platform::UdpTableEntry otherUser{"0.0.0.0", 43000, 9, false, kUser + 1, "0.0.0.0", 0};
  const platform::UdpTableEntry lookUp{"127.0.0.1", 44000, 10, false, kUser, "127.0.0.53", 53};
  rig.table.table = std::vector{other, game, otherUser, lookUp};
  p2p.joinBT();
  const BTPair& pair = resolved("Host", "10.0.0.7", 19130);
  const auto client = fakeOf(pair.clientSocket);
  const auto server = fakeOf(pair.serverSocket);
  rig.sessions.portCheck();
  server->clearSent();  // the port watch's pings

  const auto sentToGame = [&] {
    std::vector<std::uint16_t> ports;
    for (const auto& sent : client->sent())
      if (sent.to && sent.to->host == "127.0.0.1") ports.push_back(sent.to->port);
    client->clearSent();
    return ports;
  };
  const Bytes pong = {0x1C, 1, 2, 3};
  server->deliver(pong, "10.0.0.7", 19130);
  rig.queue.runPending();
  EXPECT_EQ(sentToGame(), (std::vector<std::uint16_t>{42000, 41000}));  // the newest first

  // Neither another user's socket nor a connected one speaks for the game.
  const Bytes request = {0x05, 0, 0xFF};
  for (std::uint16_t port : {otherUser.localPort, lookUp.localPort}) {
    client->deliver(request, "127.0.0.1", port);
    rig.queue.runPending();
  }
  EXPECT_TRUE(server->sent().empty());
  EXPECT_EQ(rig.sessions.drops().count(util::DropReason::foreignGamePort), 2u);

  // The game connects to the world it saw: from then on its port alone hears the host.
  client->deliver(request, "127.0.0.1", game.localPort);
  rig.queue.runPending();
  ASSERT_EQ(server->sent().size(), 1u);
  EXPECT_TRUE(rig.sessions.gamePortHeard());
  EXPECT_EQ(rig.sessions.gamePort(), 42000);
  server->deliver(pong, "10.0.0.7", 19130);
  rig.queue.runPending();
  EXPECT_EQ(sentToGame(), (std::vector<std::uint16_t>{42000}));
  rig.sessions.portCheck();  // while its socket stays, so does its port
  server->deliver(pong, "10.0.0.7", 19130);
  rig.queue.runPending();
  EXPECT_EQ(sentToGame(), (std::vector<std::uint16_t>{42000}));

  // The game closes its socket: the answers go to each candidate again until it speaks anew.
  rig.table.table = std::vector{other, otherUser, lookUp};
  rig.sessions.portCheck();
  EXPECT_FALSE(rig.sessions.gamePortHeard());
  server->deliver(pong, "10.0.0.7", 19130);
  rig.queue.runPending();
  EXPECT_EQ(sentToGame(), (std::vector<std::uint16_t>{41000}));

  // Its new socket speaks before the next pass, several datagrams in a row: each goes to the host.
  rig.table.table->push_back({"0.0.0.0", 45000, 11, false, kUser, "0.0.0.0", 0});
  rig.queue.advance(std::chrono::milliseconds(250));
  server->clearSent();
  for (int i = 0; i < 3; ++i) client->deliver(request, "127.0.0.1", 45000);
  rig.queue.runPending();
  EXPECT_EQ(server->sent().size(), 3u);
  EXPECT_EQ(rig.sessions.gamePort(), 45000);
}

}  // namespace
}  // namespace zarn::relay
