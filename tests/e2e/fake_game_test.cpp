// The fake game and fake clients against each other on loopback, so that an end-to-end failure
// can be told apart from a fault in the doubles.
#include "fakes/fake_game.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarn::fakes
