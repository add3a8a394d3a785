// The fake game and fake clients against each other on loopback, so that an end-to-end failure
// can be told apart from a fault in the doubles.
#include "fakes/fake_game.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_client.h"
#include "relay/raknet_datagrams.h"

namespace zarn::fakes {
namespace {

using namespace std::chrono_literals;

TEST(FakeGame, AnswersTheConnectionAndRelaysSplitPacketsBetweenClients) {
  FakeGame game;
  FakeClient a("127.0.0.1", "127.0.0.1", game.port());
  FakeClient b("127.0.0.1", "127.0.0.1", game.port());

  a.ping();
  ASSERT_TRUE(a.waitFor([](const auto& s) { return hasId(s, 0x1C); }, 5s));
  const Bytes pong = a.receivedWithId(0x1C).front();
  EXPECT_TRUE(relay::UnconnectedPong::passesTextTest(pong, "MCPE", "MCPE;;"));

  for (FakeClient* c : {&a, &b}) {
    c->openConnectionRequest1();
    c->openConnectionRequest2();
    c->connectionRequest();
    ASSERT_TRUE(
        c->waitFor([](const auto& s) { return hasId(s, 0x06) && hasId(s, 0x08) && hasId(s, 0x84); }, 5s));
    EXPECT_FALSE(c->receivedWithId(0xC0).empty());  // the request frame was acknowledged
  }

  Bytes big(2500);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  big[0] = 0x8E;
  big[1] = 0xA0;
  a.sendSplit(big, 1000);
  // b gets the joined packet again as split frames; join them and compare.
  ASSERT_TRUE(b.waitFor(
      [&](const auto& seen) {
        SplitJoiner joiner;
        for (const auto& d : seen) {
          const auto packets = parseFrame(d.data);
          if (!packets || d.data[0] != 0x84) continue;
          for (const auto& p : *packets)
            if (p.split)
              if (auto whole = joiner.add(p); whole && *whole == big) return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(game.packetsFrom(a.port()).back(), big);
}

TEST(FakeGame, RefusingPongAndSilence) {
  FakeGame game(FakeGame::Options{.mode = FakeGame::Mode::refusingPong});
  FakeClient a("127.0.0.1", "127.0.0.1", game.port());
  a.ping();
  ASSERT_TRUE(a.waitFor([](const auto& s) { return hasId(s, 0x1C); }, 5s));
  EXPECT_FALSE(relay::UnconnectedPong::passesTextTest(a.receivedWithId(0x1C).front(), "MCPE", "MCPE;;"));

  game.setMode(FakeGame::Mode::silent);
  a.ping();
  ASSERT_TRUE(game.waitFor([](const auto& s) { return s.size() == 2; }, 5s));
  EXPECT_FALSE(a.waitFor([](const auto& s) { return s.size() > 1; }, 200ms));
}

TEST(FakeGame, AdmitsItsConnectionsAsRakNetDoes) {
  // Two connections at most: the third is told there is no room, at its request 2 and at its
  // connection request; a connection ends with its peer's disconnection notification or after 10 s
  // of its silence, and connected peers are pinged every 5 s whether they logged in or not.
  FakeGame game(FakeGame::Options{.maxConnections = 2});
  FakeClient a("127.0.0.1", "127.0.0.1", game.port());
  FakeClient b("127.0.0.1", "127.0.0.1", game.port());
  FakeClient c("127.0.0.1", "127.0.0.1", game.port());
  c.answerPings(false);  // a peer gone silent: it answers nothing
  const auto connect = [](FakeClient& client) {
    client.openConnectionRequest1();
    client.openConnectionRequest2();
    return client.waitFor([](const auto& s) { return hasId(s, 0x08) || hasId(s, 0x14); }, 5s) &&
           hasId(client.seen(), 0x08);
  };
  const auto accepted = [](FakeClient& client) {
    client.connectionRequest();
    return client.waitFor(
        [](const auto& s) {
          for (const auto& d : s)
            if (const auto packets = parseFrame(d.data))
              for (const auto& p : *packets)
                if (!p.payload.empty() && (p.payload[0] == 0x10 || p.payload[0] == 0x14))
                  return p.payload[0] == 0x10;
          return false;
        },
        5s);
  };
  ASSERT_TRUE(connect(a) && accepted(a));
  ASSERT_TRUE(connect(b));  // b's request 2 comes while there is room
  ASSERT_TRUE(connect(c) && accepted(c));
  EXPECT_EQ(game.connections(), 2u);
  EXPECT_FALSE(accepted(b));  // full by now: refused in a frame
  FakeClient d("127.0.0.1", "127.0.0.1", game.port());
  EXPECT_FALSE(connect(d));  // refused at its request 2
  EXPECT_TRUE(d.waitFor([](const auto& s) { return hasId(s, 0x14); }, 1s));

  a.sendPacket(Bytes{0x15});
  ASSERT_TRUE(game.waitFor([&](const auto&) { return game.connections() == 1; }, 5s));
  EXPECT_EQ(game.closedByPeer(), 1u);
  // c says nothing more: pinged, then let go.
  EXPECT_TRUE(c.waitFor(
      [](const auto& s) {
        for (const auto& datagram : s)
          if (const auto packets = parseFrame(datagram.data))
            for (const auto& p : *packets)
              if (!p.payload.empty() && p.payload[0] == 0x00) return true;
        return false;
      },
      7s));
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (game.connections() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(game.connections(), 0u);
  EXPECT_EQ(game.droppedSilent(), 1u);
}

}  // namespace
}  // namespace zarn::fakes
