// A flood against the real executable, its descriptor limit at 1024: hundreds of source ports that
// take a connection and park split fragments, and thousands of ports that each send a connection
// request. The relay's memory stays under the bound its settings state, the hosted session and a
// legitimate player carry on, and the flood's records leave again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "codec/compression.h"
#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "fakes/raknet_frames.h"
#include "hosted_world.h"
#include "raw_socket.h"
#include "relay/raknet_datagrams.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using namespace std::chrono_literals;

// The split bytes the relay may hold in all, for this test; with the records (each with its
// socket), the fragments' bookkeeping and the buffers of one datagram, the README's worst case for
// these settings stays under this much beyond the process's own base.
constexpr std::uint64_t kSplitTotal = 8ull << 20;
constexpr std::uint64_t kStatedBound = kSplitTotal + (16ull << 20);

Bytes openConnectionRequest1() {
  return fakes::buildOpenConnectionRequest1();
}
Bytes openConnectionRequest2(std::uint16_t port) {
  return fakes::buildOpenConnectionRequest2(port, 0xF100DF100DULL);
}

// Fragment 1 of a two-fragment packet that never completes.
Bytes parkedFragment(std::uint32_t sequence, std::uint16_t splitId) {
  fakes::InnerPacket p;
  p.reliability = fakes::kReliableOrdered;
  p.messageIndex = sequence;
  p.split = fakes::SplitInfo{2, splitId, 1};
  p.payload.assign(1400, 0x5A);
  return fakes::buildFrame(sequence, p);
}

// Polls `done` until it holds or `limit` has passed.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(FloodE2E, BoundedMemoryAndRecordsUnderAFloodOfPorts) {
  HostedWorld world({}, "127.0.0.14");
  // The places this test's bounds are stated for: 32 players and a margin of 16.
  ASSERT_TRUE(
      world.launch({{"maxSplitBytesTotal", kSplitTotal}, {"maxPlayers", 32}, {"handshakeMargin", 16}}));
  ASSERT_TRUE(world.zarn->limitDescriptors(1024));
  ASSERT_TRUE(startPageInBackground(*world.bridge));
  ASSERT_TRUE(world.waitForLogin());

  // A legitimate player in the world.
  FakeClient player("127.0.0.15", world.wifiHost, world.wifiPort);
  player.ping();
  player.openConnectionRequest1();
  player.openConnectionRequest2();
  player.connectionRequest();
  ASSERT_TRUE(world.game.waitFor([](const auto& s) { return !s.empty(); }, 5s));
  ASSERT_TRUE(player.waitFor([](const auto& s) { return s.size() >= 3; }, 5s));
  util::ByteWriter login;
  login.u8(0x8F).u16be(5).text("legit").u32be(45);
  util::ByteWriter entries;
  entries.u32be(static_cast<std::uint32_t>(login.size())).bytes(login.data());
  const Bytes z = *codec::gzippedData(entries.data());
  util::ByteWriter batch;
  batch.u8(0x92).u32be(static_cast<std::uint32_t>(z.size())).bytes(z);
  player.sendPacket(batch.data());
  ASSERT_TRUE(world.game.waitFor([&](const auto&) { return world.game.startedPorts().size() >= 2; }, 5s));
  const std::size_t sessionsBefore = world.game.startedPorts().size();

  std::this_thread::sleep_for(500ms);  // let the start-up's memory settle before the baseline
  const auto baseline = world.zarn->residentBytes();
  const auto descriptorsBefore = world.zarn->openDescriptors();
  ASSERT_TRUE(baseline && descriptorsBefore);

  // Hundreds of ports over a hundred addresses take a connection and park fragments.
  {
    std::vector<std::unique_ptr<RawSocket>> parking;
    for (int a = 1; a <= 100; ++a) {
      for (int k = 0; k < 3; ++k) {
        auto s = std::make_unique<RawSocket>("127.3.0." + std::to_string(a), world.wifiHost, world.wifiPort);
        ASSERT_TRUE(s->ok());
        s->send(openConnectionRequest1());
        s->send(openConnectionRequest2(world.wifiPort));
        parking.push_back(std::move(s));
      }
    }
    // Paced so that the relay's receive buffer does not simply drop them: 560 KB a port.
    for (std::uint32_t i = 0; i < 400; ++i) {
      const Bytes fragment = parkedFragment(i, static_cast<std::uint16_t>(i));
      for (std::size_t k = 0; k < parking.size(); ++k) {
        parking[k]->send(fragment);
        if (k % 100 == 99) std::this_thread::sleep_for(1ms);
      }
    }
  }
  // Thousands of ports, each one connection request.
  for (int i = 0; i < 3000; ++i) {
    RawSocket s("127.4.0." + std::to_string(1 + i % 10), world.wifiHost, world.wifiPort);
    ASSERT_TRUE(s.ok());
    s.send(openConnectionRequest1());
  }

  // The player still talks to the game; the session was never restarted.
  util::ByteWriter line;
  line.u8(0x8E).u8(0x93).u8(1).u16be(5).text("legit").u16be(10).text("still here");
  player.sendPacket(line.data());
  ASSERT_TRUE(world.game.waitFor(
      [&](const auto&) {
        for (const std::uint16_t port : world.game.startedPorts()) {
          const auto got = world.game.packetsFrom(port);
          if (std::find(got.begin(), got.end(), line.data()) != got.end()) return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(world.game.startedPorts().size(), sessionsBefore);
  EXPECT_TRUE(world.zarn->running());

  // Records (each with its socket towards the game): the players and the handshake margin at most.
  const auto during = world.zarn->openDescriptors();
  ASSERT_TRUE(during);
  EXPECT_LE(*during, *descriptorsBefore + 32 + 16);

  const auto peak = world.zarn->peakResidentBytes();
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, *baseline + kStatedBound)
      << "peak " << (*peak >> 20) << " MiB, base " << (*baseline >> 20);

  // The flood's records leave (the removal timer of 10 s, the handshake deadline of 5 s): its
  // sockets towards the game are closed again.
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = world.zarn->openDescriptors();
        return now && *now <= *descriptorsBefore + 2;
      },
      25s))
      << "descriptors before " << *descriptorsBefore << ", now " << world.zarn->openDescriptors().value_or(0);
  // And the player is still served.
  player.sendPacket(line.data());
  EXPECT_TRUE(player.waitFor([](const auto& s) { return !s.empty(); }, 5s));
}

}  // namespace
}  // namespace zarn::e2e
