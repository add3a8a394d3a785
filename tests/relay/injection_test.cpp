/*
 * Checks how packets made by the relay are framed, numbered and sent, comparing the resulting
 * bytes as hex text. The first tests call the free functions that build bytes directly. The
 * fixture tests then drive an Injection over fake sockets and read back what each socket recorded,
 * either towards the game, towards a remote player's host, or through the relay server. The
 * fixture starts a world session first, since the fake player's frame counter lives in that
 * session. Recorded datagrams pile up until a test clears them, so counts depend on the order of
 * calls.
 */
#include "relay/injection.h"

#include <gtest/gtest.h>

#include "relay_test_support.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using platform::fake::FakeUdpSocket;
using util::dataFromHexString;
using util::stringWithHexFromData;

// The frame is seven bytes: 0x84, a three-byte number, a zero byte, and the payload length in bits
// as 16 bits, high byte first. One byte of payload gives 0008. The two bytes 8D AB plus the
// wrapper byte make 24 bits, hence 0018.
TEST(PrepareInjection, WrapperByteAndFrameAsTheFlagsSay) {
  config::ProtocolPacketIds on;
  on.PACKET_ENCAP_OUT_ON = 1;
  on.PACKET_ENCAP_PACKET = 0x8E;
  // Copied from the first set so that the two differ only in the switch, which shows that the
  // switch alone drops the wrapper byte.
  config::ProtocolPacketIds off = on;
  off.PACKET_ENCAP_OUT_ON = 0;
  struct Case {
    const char* text;
    // The first flag puts the frame header in front, the second asks for the wrapper byte. The
    // wrapper appears only if PACKET_ENCAP_OUT_ON is set as well, and it counts towards the bit
    // length.
    bool encap, encapped;
    const config::ProtocolPacketIds* ids;
    const char* expected;
  };
  const Case cases[] = {
      {"15", true, false, &on,
       "84000000000008"
       "15"},
      {"8D AB", true, true, &on,
       "84000000000018"
       "8E8DAB"},
      {"8D AB", true, true, &off,
       "84000000000010"
       "8D"
       "AB"},
      {"8d ab", false, true, &on, "8E8DAB"},  // a whole datagram, wrapper in front
      {"05 00 FF", false, false, &on, "0500FF"},
      {"", true, false, &on, "84000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stringWithHexFromData(prepareInjection(dataFromHexString(c.text), c.encap, c.encapped, *c.ids)),
              c.expected);
  }
  // A packet whose bit count cannot be written in 16 bits is not sent at all.
  EXPECT_TRUE(prepareInjection(util::Bytes(8192, 0xAA), true, false, off).empty());
  // The largest payload that still fits: 8191 * 8 = 65528, while 8192 * 8 = 65536 is one more than
  // 16 bits can hold. The 7 is the frame header.
  EXPECT_EQ(prepareInjection(util::Bytes(8191, 0xAA), true, false, off).size(), 7u + 8191u);
}

// The counter is raised before it is written, so the first frame carries 1. The number is stored
// low byte first: 1 becomes 010000 and 2 becomes 020000. Until login the acknowledgement number is
// set to the same value as the counter.
TEST(RenumberFakePlayerFrame, CountsFramesWrapsAndFreezesTheAckNumberAfterLogin) {
  std::uint32_t seq = 0, ack = 0;
  util::Bytes a = dataFromHexString("84 000000 00 0008 15");
  util::Bytes b = a;
  renumberFakePlayerFrame(a, seq, ack, false);
  renumberFakePlayerFrame(b, seq, ack, false);
  EXPECT_EQ(stringWithHexFromData(a),
            "84010000000008"
            "15");
  EXPECT_EQ(stringWithHexFromData(b),
            "84020000000008"
            "15");
  EXPECT_EQ(ack, 2u);

  // Datagrams that are not 0x84 frames pass unchanged and leave the counter alone.
  for (const char* hex : {"01 00000000 00000001", "05 00", "80 000000 00", "84 00"}) {
    util::Bytes d = dataFromHexString(hex);
    const util::Bytes before = d;
    renumberFakePlayerFrame(d, seq, ack, false);
    EXPECT_EQ(d, before) << hex;
  }
  EXPECT_EQ(seq, 2u);

  // The highest number three bytes can hold. The next one wraps to 0 in the stored counter too,
  // not just in the bytes written.
  seq = 0xFFFFFF;
  util::Bytes c = dataFromHexString("84 FFFFFF 00 0008 15");
  renumberFakePlayerFrame(c, seq, ack, true);
  EXPECT_EQ(stringWithHexFromData(c),
            "84000000000008"
            "15");
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(ack, 2u);  // logged in: no longer follows
}

// The arguments come as yaw, pitch, body yaw, but the packet carries yaw, body yaw, pitch: 90
// (42B40000), 45 (42340000), 10 (41200000). Three different angles are used so that a swap shows.
// The size is 1 + 8 + 6 * 4 + 2 = 35 bytes.
TEST(MovePlayerPacket, AnglesGoYawBodyYawPitch) {
  const util::Bytes packet =
      movePlayerPacket(0x90, 0x0102030405060708ull, 1.0f, 2.0f, -3.5f, 90.0f, 10.0f, 45.0f);
  EXPECT_EQ(stringWithHexFromData(packet),
            "90"
            "0102030405060708"
            "3F800000"
            "40000000"
            "C0600000"
            "42B40000"
            "42340000"
            "41200000"
            "0001");
  EXPECT_EQ(packet.size(), 35u);
}

struct InjectionFixture : ::testing::Test {
  InjectionFixture() : injection(rig.players, ids, rig.sessions, rig.recorded.relayServer) {
    // Set after the injection was constructed, yet the tests see these values, so the injection
    // must refer to this object and not keep a copy.
    ids.PACKET_ENCAP_OUT_ON = 1;
    ids.PACKET_ENCAP_PACKET = 0x8E;
    ids.MOVE_PLAYER_PACKET = 0x90;
    rig.sessions.worldStart();
    // Starting the world already sends something through the fake player's socket. Clearing it
    // lets the tests count only their own datagrams.
    rig.fakePlayerSocket()->clearSent();
    owner = rig.players.hostPlayer;
    rig.players.setEid(owner, 1);
    alice = addPlayer("WIFI:10.0.0.2:5000", "10.0.0.2", 5000, 2);
    bob = addPlayer("WIFI:10.0.0.3:5001", "10.0.0.3", 5001, 3);
  }

  players::PlayerPtr addPlayer(const std::string& key, const std::string& host, std::uint16_t port,
                               std::uint64_t eid) {
    players::PeerStart start;
    // Each player gets a server socket of its own, but the client socket is shared by all of them.
    // Traffic into the game can therefore be told apart by socket, while outgoing traffic has to
    // be told apart by destination host.
    start.serverSocket = rig.udp.create({});
    start.clientSocket = wifi();
    start.key = key;
    start.host = host;
    start.port = port;
    auto p = players::makePeerPlayer(start);
    p->eid = eid;
    rig.players.put(key, p);
    return p;
  }

  std::shared_ptr<FakeUdpSocket> wifi() { return rig.wifiSocket(); }
  // The cast is unchecked, so it holds only for sockets that really are fakes, as those made by
  // the rig are.
  static std::shared_ptr<FakeUdpSocket> fake(const platform::UdpSocketPtr& s) {
    return std::static_pointer_cast<FakeUdpSocket>(s);
  }
  // The client-side datagrams sent to a host, as hex.
  std::vector<std::string> sentTo(const std::string& host) {
    std::vector<std::string> out;
    for (const auto& s : wifi()->sent())
      if (s.to && s.to->host == host) out.push_back(stringWithHexFromData(s.data));
    return out;
  }
  std::vector<std::string> intoGame(const players::PlayerPtr& p) {
    std::vector<std::string> out;
    for (const auto& s : fake(p->serverSocket)->sent()) out.push_back(stringWithHexFromData(s.data));
    return out;
  }

  struct RelaySent {
    std::string pid, hex;
    std::uint8_t type;
  };
  // What went to relay players' own connections, on the sessions' relay-server path.
  std::vector<RelaySent> relayed() const {
    std::vector<RelaySent> out;
    for (const auto& [pid, data, type] : rig.recorded.relayServer.relayed)
      out.push_back({pid, stringWithHexFromData(data), static_cast<std::uint8_t>(type)});
    return out;
  }
  testing::SessionRig rig;
  // Must stay declared before the injection, as must the rig: members are initialised in
  // declaration order, and the injection's constructor is given references into both.
  config::ProtocolPacketIds ids;
  Injection injection;
  players::PlayerPtr owner, alice, bob;
};

// The SS sender writes to the player's server socket, into the game; the CS sender writes to the
// client socket, addressed to the player's host and port. The owner is skipped by both, a null
// player is tolerated by the SS sender, and the fake player is skipped by the CS sender.
TEST_F(InjectionFixture, SendersPickTheRightSocketAndSkipWhoTheyMust) {
  injection.sendPacketToPlayerSS(alice, dataFromHexString("15"), true, false);
  injection.sendPacketToPlayerSS(owner, dataFromHexString("15"), true, false);
  injection.sendPacketToPlayerSS(nullptr, dataFromHexString("15"), true, false);
  EXPECT_EQ(intoGame(alice), (std::vector<std::string>{"84000000000008"
                                                       "15"}));
  EXPECT_TRUE(rig.fakePlayerSocket()->sent().empty());  // the owner's socket is the fake player's

  injection.sendPacketToPlayerCS(bob, dataFromHexString("8D AB"), true, true);
  injection.sendPacketToPlayerCS(owner, dataFromHexString("15"), true, false);
  injection.sendPacketToPlayerCS(rig.players.fakePlayer, dataFromHexString("15"), true, false);
  ASSERT_EQ(wifi()->sent().size(), 1u);
  EXPECT_EQ(wifi()->sent()[0].to, (FakeUdpSocket::Endpoint{"10.0.0.3", 5001}));
  EXPECT_FALSE(wifi()->sent()[0].timeout);
  EXPECT_EQ(stringWithHexFromData(wifi()->sent()[0].data),
            "84000000000018"
            "8E8DAB");

  // With this flag set, the CS sender hands the datagram to the relay server under the player's
  // pID instead of using the client socket. The framing stays the same.
  alice->srvClient = true;
  alice->pID = "p9";
  injection.sendPacketToPlayerCS(alice, dataFromHexString("15"), true, false);
  const std::vector<RelaySent> relaySent = relayed();
  ASSERT_EQ(relaySent.size(), 1u);
  EXPECT_EQ(relaySent[0].pid, "p9");
  EXPECT_EQ(relaySent[0].type, 10);
  EXPECT_EQ(relaySent[0].hex,
            "84000000000008"
            "15");
}

// A packet of ours that cannot leave is counted: one too long to frame, one for a player with no
// socket to send it on. Who is skipped on purpose (the owner, the fake player) counts nothing.
TEST_F(InjectionFixture, WhatCannotLeaveIsCounted) {
  const auto& drops = rig.sessions.drops();
  // 0x2000 is 8192 bytes, the first length whose bit count overflows the frame's 16-bit field.
  // Each of the three senders below counts one sendFailed for it.
  const util::Bytes tooLong(0x2000, 0x15);
  injection.sendPacketToPlayerSS(alice, tooLong, true, false);
  injection.sendPacketToPlayerCS(bob, tooLong, true, false);
  injection.sendPacketAsFakePlayer(tooLong, true, false);
  EXPECT_EQ(drops.count(util::DropReason::sendFailed), 3u);
  EXPECT_TRUE(intoGame(alice).empty());
  EXPECT_TRUE(wifi()->sent().empty());

  bob->clientSocket.reset();
  injection.sendPacketToPlayerCS(bob, dataFromHexString("15"), true, false);
  injection.sendPacketToPlayerCS(owner, dataFromHexString("15"), true, false);
  EXPECT_EQ(drops.count(util::DropReason::noRecord), 1u);
  EXPECT_EQ(drops.total(), 4u);
}

TEST_F(InjectionFixture, FakePlayerFramesAreNumberedFromOneAfterSessionStart) {
  // The session start's step 0 (an unconnected ping) did not count.
  injection.sendPacketAsFakePlayer(dataFromHexString("15"), true, false);
  injection.sendPacketAsFakePlayer(dataFromHexString("16"), true, false);
  // Sent without a frame, so it takes no number: the session's counter still stands at 2
  // afterwards.
  injection.sendPacketAsFakePlayer(dataFromHexString("05 00"), false, false);
  const auto& sent = rig.fakePlayerSocket()->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(stringWithHexFromData(sent[0].data),
            "84010000000008"
            "15");
  EXPECT_EQ(stringWithHexFromData(sent[1].data),
            "84020000000008"
            "16");
  EXPECT_EQ(stringWithHexFromData(sent[2].data), "0500");
  EXPECT_EQ(rig.sessions.session()->handshakeAckSequence, 2u);
}

TEST_F(InjectionFixture, MovePlayerSendsAndStoresThePosition) {
  // The length 0120 is 288 bits, or 36 bytes: the 35-byte move packet plus the wrapper byte 8E.
  injection.movePlayer(alice, 1.0f, 2.0f, 3.0f, 90.0f, 10.0f, 45.0f);
  EXPECT_EQ(sentTo("10.0.0.2"), (std::vector<std::string>{"84000000000120"
                                                          "8E"
                                                          "90"
                                                          "0000000000000002"
                                                          "3F800000"
                                                          "40000000"
                                                          "40400000"
                                                          "42B40000"
                                                          "42340000"
                                                          "41200000"
                                                          "0001"}));
  EXPECT_EQ(alice->fyaw, 90.0f);
  EXPECT_EQ(alice->fpitch, 10.0f);
  EXPECT_EQ(alice->fbodyyaw, 45.0f);

  injection.movePlayer(rig.players.fakePlayer, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(rig.fakePlayerSocket()->sent().size(), 1u);
  // Byte 1 is the low byte of the frame number, so 1 means the first frame numbered in this
  // session.
  EXPECT_EQ(rig.fakePlayerSocket()->sent()[0].data[1], 1);  // numbered like every fake-player frame

  injection.movePlayerSS(bob, 4, 5, 6, 0, 0, 0);
  ASSERT_EQ(intoGame(bob).size(), 1u);
  EXPECT_EQ(bob->fy, 5.0f);
}

// Hiding sends a position with the height 600 (44160000 as a float). For the owner the stored
// height is left alone, and that is what lets unhiding send the real one, 70 (428C0000), again.
TEST_F(InjectionFixture, HidingTheOwnerTellsEveryRemotePlayerAndNotTheGame) {
  owner->fy = 70.0f;
  injection.hidePlayer(owner);
  EXPECT_EQ(sentTo("10.0.0.2").size(), 1u);
  EXPECT_EQ(sentTo("10.0.0.3").size(), 1u);
  EXPECT_NE(sentTo("10.0.0.2")[0].find("44160000"), std::string::npos);  // y = 600
  EXPECT_TRUE(rig.fakePlayerSocket()->sent().empty());
  EXPECT_EQ(owner->fy, 70.0f);  // the owner's stored height stays

  // Without this the counts below would include the datagrams sent by hiding.
  wifi()->clearSent();
  injection.unHidePlayer(owner);
  EXPECT_EQ(sentTo("10.0.0.2").size(), 1u);
  EXPECT_EQ(sentTo("10.0.0.3").size(), 1u);
  EXPECT_NE(sentTo("10.0.0.2")[0].find("428C0000"), std::string::npos);  // y = 70
}

TEST_F(InjectionFixture, HidingAPlayerTellsTheOthersAndTheGame) {
  alice->fy = 64.0f;
  injection.hidePlayer(alice);
  EXPECT_TRUE(sentTo("10.0.0.2").empty());
  EXPECT_EQ(sentTo("10.0.0.3").size(), 1u);
  ASSERT_EQ(intoGame(alice).size(), 1u);
  EXPECT_NE(intoGame(alice)[0].find("44160000"), std::string::npos);
  EXPECT_EQ(alice->fy, 600.0f);

  wifi()->clearSent();
  // Hiding has overwritten the stored height with 600, and unhiding sends whatever is stored.
  // Without a fresh value it would send 600 once more; here it sends 64 (42800000).
  alice->fy = 64.0f;  // the game reported a new position meanwhile
  injection.unHidePlayer(alice);
  EXPECT_TRUE(wifi()->sent().empty());
  // The socket into the game was not cleared, so the hiding datagram is still at index 0 and the
  // restoring one is at index 1.
  ASSERT_EQ(intoGame(alice).size(), 2u);
  EXPECT_NE(intoGame(alice)[1].find("42800000"), std::string::npos);
}

}  // namespace
}  // namespace zarn::relay
