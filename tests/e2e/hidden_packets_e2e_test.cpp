// The host's rules through the real executable, against clients that build their own frames: a
// packet a rule must stop never reaches the game, however it is wrapped (a later batch entry,
// behind a fragment that never completes, any of RakNet's eight reliabilities, split in any
// order, sent again), while the legitimate packets of the same frames do, and each rule's effect
// (a command's answer, a ban or kick notice) happens once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "config/builtin_config.h"
#include "config/protocol.h"
#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "fakes/raknet_frames.h"
#include "hosted_world.h"
#include "platform/settings.h"
#include "relay/raknet_datagrams.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::ByteView;
using fakes::FakeClient;
using fakes::InnerPacket;
using namespace std::chrono_literals;

// How long a step may take: many clients pass one after another, and a loaded machine may starve
// the test for seconds (every wait ends as soon as its condition holds).
constexpr auto kWait = 15s;

const config::ProtocolPacketIds& ids() {
  static const config::ProtocolPacketIds table = config::packetIdsFromEntry(
      config::builtinProtocolConfig(config::loginIdentityFromSettings(platform::Settings{}))["p43"]);
  return table;
}

Bytes wrapped(const Bytes& packet) {
  return util::ByteWriter(packet.size() + 1).u8(ids().PACKET_ENCAP_PACKET).bytes(packet).take();
}

Bytes chat(std::string_view source, std::string_view message) {
  util::ByteWriter w;
  w.u8(ids().TEXT_PACKET).u8(1);
  w.u16be(static_cast<std::uint16_t>(source.size())).text(source);
  w.u16be(static_cast<std::uint16_t>(message.size())).text(message);
  return w.take();
}

Bytes login(std::string_view name) {
  util::ByteWriter w;
  w.u8(ids().LOGIN_PACKET).u16be(static_cast<std::uint16_t>(name.size())).text(name).u32be(45).u32be(45);
  return w.take();
}

// USE_ITEM of an item at a block: x, y, z, face, then the item id at 38 and its meta at 41.
Bytes useItem(std::uint16_t item) {
  util::ByteWriter w;
  w.u8(ids().USE_ITEM_PACKET).u32be(10).u32be(64).u32be(10).u8(1);
  while (w.size() < 38) w.u8(0);
  w.u16be(item).u8(1).u16be(0).u8(0);
  return w.take();
}

Bytes batchOf(const std::vector<Bytes>& packets) {
  util::ByteWriter entries;
  for (const Bytes& p : packets) entries.u32be(static_cast<std::uint32_t>(p.size())).bytes(p);
  const Bytes z = *codec::gzippedData(entries.data());
  util::ByteWriter w;
  w.u8(ids().BATCH_PACKET).u32be(static_cast<std::uint32_t>(z.size())).bytes(z);
  return w.take();
}

// Every game packet the game assembled from a port, the wrapper taken off and batches opened.
std::vector<Bytes> gameGot(const fakes::FakeGame& game, std::uint16_t port) {
  std::vector<Bytes> out;
  const auto unwrap = [](const Bytes& p) {
    return p.size() >= 2 && p[0] == ids().PACKET_ENCAP_PACKET ? Bytes(p.begin() + 1, p.end()) : p;
  };
  for (const Bytes& raw : game.packetsFrom(port)) {
    const Bytes p = unwrap(raw);
    if (p.empty() || p[0] != ids().BATCH_PACKET) {
      out.push_back(p);
      continue;
    }
    util::ByteReader r(p);
    r.u8();
    const auto z = r.bytes(r.u32be());
    const auto inflated = r.ok() ? codec::gunzippedData(z, std::nullopt) : std::nullopt;
    if (!inflated) continue;
    util::ByteReader e(*inflated);
    while (e.remaining() > 0) {
      const auto entry = e.bytes(e.u32be());
      if (!e.ok()) break;
      out.push_back(unwrap(Bytes(entry.begin(), entry.end())));
    }
  }
  return out;
}

// How many of the datagrams a client received hold `text`.
std::size_t timesSeen(const std::vector<fakes::SeenDatagram>& seen, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const fakes::SeenDatagram& d) {
    return util::containsBytes(d.data, util::asBytes(text));
  }));
}

// A client that speaks RakNet itself: its own frame numbers, its own split ids.
class Hostile : public FakeClient {
 public:
  using FakeClient::FakeClient;

  void frame(const std::vector<InnerPacket>& packets) { send(fakes::buildFrame(sequence_++, packets)); }
  InnerPacket packet(const Bytes& payload, std::uint8_t reliability = fakes::kReliableOrdered) {
    InnerPacket p;
    p.reliability = reliability;
    p.messageIndex = message_++;
    p.sequencingIndex = message_;
    p.orderIndex = order_++;
    p.payload = payload;
    return p;
  }
  // The fragments of `payload` cut after the given offsets, all under one split id.
  std::vector<InnerPacket> fragments(const Bytes& payload, std::vector<std::size_t> cuts) {
    cuts.push_back(payload.size());
    std::vector<InnerPacket> out;
    const std::uint16_t id = splitId_++;
    const std::uint32_t order = order_++;
    std::size_t from = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      InnerPacket p;
      p.reliability = fakes::kReliableOrdered;
      p.messageIndex = message_++;
      p.orderIndex = order;
      p.split = fakes::SplitInfo{static_cast<std::uint32_t>(cuts.size()), id, static_cast<std::uint32_t>(i)};
      p.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(from),
                       payload.begin() + static_cast<std::ptrdiff_t>(cuts[i]));
      from = cuts[i];
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::uint32_t sequence_ = 100;
  std::uint32_t message_ = 100;
  std::uint32_t order_ = 100;
  std::uint16_t splitId_ = 500;
};

class HiddenPackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new HostedWorld({}, "127.0.0.12");
    // One ban by name; every client of this test comes from one address.
    ASSERT_TRUE(world_->launch({{"maxRecordsPerSource", 1000}, {"maxPlayers", 500}},
                               {{"banlist", R"({"0123456789ABCDEF":"mallory"})"}}));
    ASSERT_TRUE(startPageInBackground(*world_->bridge));
    ASSERT_TRUE(world_->waitForLogin()) << "the fake player did not log in";
    // The first henry, in the world.
    henry_ = new FakeClient("127.0.0.13", world_->wifiHost, world_->wifiPort);
    ASSERT_TRUE(connect(*henry_));
    henry_->sendPacket(batchOf({login("henry")}));
    ASSERT_TRUE(
        world_->game.waitFor([](const auto&) { return world_->game.startedPorts().size() >= 2; }, kWait));
  }
  static void TearDownTestSuite() {
    delete henry_;
    delete world_;
  }

  // Pinged, connected (the game took it); the game's port for it: where the game's next ping came
  // from. (Not a port new to the game: the kernel may give a new record's socket the port of one
  // that zarn has closed.)
  static std::optional<std::uint16_t> connect(FakeClient& client) {
    const std::size_t before = world_->game.seen().size();
    client.ping();
    std::optional<std::uint16_t> port;
    const bool pinged = world_->game.waitFor(
        [&](const std::vector<fakes::SeenDatagram>& seen) {
          for (std::size_t i = before; i < seen.size() && !port; ++i)
            if (relay::connectionStart(seen[i].data) == relay::ConnectionStart::ping) port = seen[i].port;
          return port.has_value();
        },
        kWait);
    if (!pinged) return std::nullopt;
    client.openConnectionRequest1();
    client.openConnectionRequest2();
    client.connectionRequest();
    if (!client.waitFor([](const auto& s) { return s.size() >= 4; }, kWait)) return std::nullopt;
    return port;
  }

  // A client logged in as `name` whose start of the game has come.
  static std::optional<std::uint16_t> join(Hostile& client, const std::string& name) {
    const auto port = connect(client);
    if (!port) return std::nullopt;
    client.frame({client.packet(batchOf({login(name)}))});
    // Its start of the game has passed zarn: it is in the world.
    const auto started = [](const std::vector<fakes::SeenDatagram>& seen) {
      return std::any_of(seen.begin(), seen.end(), [](const fakes::SeenDatagram& d) {
        const auto inner = fakes::parseFrame(d.data);
        return inner && std::any_of(inner->begin(), inner->end(), [](const InnerPacket& p) {
                 return p.payload.size() >= 2 && p.payload[1] == ids().START_GAME_PACKET;
               });
      });
    };
    if (!client.waitFor(started, kWait)) return std::nullopt;
    return port;
  }

  static HostedWorld* world_;
  static FakeClient* henry_;
};
HostedWorld* HiddenPackets::world_ = nullptr;
FakeClient* HiddenPackets::henry_ = nullptr;

// How a packet is hidden (or, for the control, not): the frames a client sends, given the packet
// and a legitimate packet to send in the same frames.
using Hide = std::function<void(Hostile&, const Bytes& hidden, const Bytes& legit)>;

struct Way {
  std::string name;
  Hide send;
};

std::vector<Way> ways() {
  std::vector<Way> out = {
      {"plain",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         c.frame({c.packet(l), c.packet(wrapped(h))});
       }},
      {"batch entry 2",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         c.frame({c.packet(batchOf({l, h}))});
       }},
      {"behind an incomplete fragment",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         auto parts = c.fragments(Bytes(40, 0x41), {20});
         c.frame({parts[1], c.packet(l), c.packet(wrapped(h))});
       }},
      {"split, in order",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         const auto parts = c.fragments(wrapped(h), {h.size()});  // all but its last byte first
         c.frame({c.packet(l), parts[0]});
         c.frame({parts[1]});
       }},
      {"split, a one-byte fragment 0 first",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         const auto parts = c.fragments(wrapped(h), {1, 3});
         c.frame({parts[0], c.packet(l)});
         c.frame({parts[1]});
         c.frame({parts[2]});
       }},
      {"split, fragment 0 last",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         const auto parts = c.fragments(wrapped(h), {4});
         c.frame({parts[1]});
         c.frame({c.packet(l), parts[0]});
       }},
      {"split of one",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         c.frame({c.packet(l), c.fragments(wrapped(h), {})[0]});
       }},
      {"split, resent",
       [](Hostile& c, const Bytes& h, const Bytes& l) {
         const auto parts = c.fragments(wrapped(h), {2});
         for (int round = 0; round < 2; ++round) {
           c.frame({parts[1]});
           c.frame({c.packet(l), parts[0]});
         }
       }},
  };
  for (std::uint8_t r = 0; r < 8; ++r) {
    out.push_back({"reliability " + std::to_string(r), [r](Hostile& c, const Bytes& h, const Bytes& l) {
                     const auto flags = static_cast<std::uint8_t>(r << 5);
                     c.frame({c.packet(l, flags), c.packet(wrapped(h), flags)});
                   }});
  }
  return out;
}

TEST_F(HiddenPackets, NoneReachesTheGameAndEachRuleActsOnce) {
  ASSERT_NE(world_, nullptr);
  struct Kind {
    const char* name;
    bool joinFirst;  // the rule needs the sender in the world
    std::function<Bytes(const std::string& self)> packet;
    const char* effect;  // what the client is told, once; none: nothing to count
  };
  const Kind kKinds[] = {
      {"a banned login", false, [](const std::string&) { return login("mallory"); },
       "Sorry, you are banned from this server"},
      {"a help line", true, [](const std::string& self) { return chat(self, ".h"); },
       "List of available commands:"},
      {"a forbidden item", false, [](const std::string&) { return useItem(259); },
       "not allowed to use Flint And Steel (All)"},
      {"a second henry", false, [](const std::string&) { return login("henry"); }, nullptr},
  };
  int n = 0;
  // Every client stays open until the end, as different players' sockets do: the kernel would hand
  // a closed client's port to a later one, whose datagrams zarn rightly takes for the earlier
  // player's while it keeps his record (one address and port is one RakNet peer), and that case
  // would never connect.
  std::vector<std::unique_ptr<Hostile>> clients;
  for (const Kind& kind : kKinds) {
    for (const Way& way : ways()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + way.name);
      // The first henry keeps talking, as RakNet clients do every few seconds (a connected ping),
      // so that zarn does not let him go as silent however long the cases take under load.
      henry_->sendPacket(Bytes{0x00, 0, 0, 0, 0, 0, 0, 0, 1});
      const std::string self = "p" + std::to_string(++n);
      Hostile& client =
          *clients.emplace_back(std::make_unique<Hostile>("127.0.0.13", world_->wifiHost, world_->wifiPort));
      const auto port = kind.joinFirst ? join(client, self) : connect(client);
      ASSERT_TRUE(port);
      const Bytes hidden = kind.packet(self);
      const Bytes legit = chat(self, "legit " + self);
      way.send(client, hidden, legit);
      // A last line in a frame of its own: once the game has it, everything before it was handled.
      const Bytes last = chat(self, "last " + self);
      client.frame({client.packet(wrapped(last))});
      ASSERT_TRUE(world_->game.waitFor(
          [&](const auto&) {
            const auto got = gameGot(world_->game, *port);
            return std::find(got.begin(), got.end(), last) != got.end();
          },
          kWait));
      const auto got = gameGot(world_->game, *port);
      EXPECT_EQ(std::find(got.begin(), got.end(), hidden), got.end());
      EXPECT_NE(std::find(got.begin(), got.end(), legit), got.end());
      if (kind.effect) {
        EXPECT_TRUE(
            client.waitFor([&](const auto& seen) { return timesSeen(seen, kind.effect) >= 1; }, kWait));
        EXPECT_EQ(timesSeen(client.seen(), kind.effect), 1u);
      }
    }
  }
}

// What players send in the ordinary way reaches the game byte for byte: split packets cut at the
// client's MTU, batches of several allowed entries, and packets of every reliability.
TEST_F(HiddenPackets, LegitimateTrafficGoesThroughUnchanged) {
  ASSERT_NE(world_, nullptr);
  Hostile client("127.0.0.13", world_->wifiHost, world_->wifiPort);
  const auto port = join(client, "ordinary");
  ASSERT_TRUE(port);
  Bytes big = chat("ordinary", std::string(3000, 'x'));  // 3 KB
  Bytes blob = wrapped(Bytes(3000, 0x7E));               // a packet no rule reads
  blob[1] = 0xB0;
  const Bytes entries = batchOf({chat("ordinary", "one"), useItem(1), chat("ordinary", "three")});
  client.frame({client.packet(entries)});
  for (const Bytes* p : {&big, &blob}) {
    const Bytes payload = p == &big ? wrapped(big) : *p;
    const auto parts = client.fragments(payload, {1400, 2800});
    for (const auto& part : parts) client.frame({part});
  }
  for (std::uint8_t r = 0; r < 8; ++r) {
    client.frame({client.packet(wrapped(chat("ordinary", "reliability " + std::to_string(r))),
                                static_cast<std::uint8_t>(r << 5))});
  }
  const Bytes last = chat("ordinary", "reliability 7");
  ASSERT_TRUE(world_->game.waitFor(
      [&](const auto&) {
        const auto got = gameGot(world_->game, *port);
        return std::find(got.begin(), got.end(), last) != got.end();
      },
      kWait));
  const auto raw = world_->game.packetsFrom(*port);
  EXPECT_NE(std::find(raw.begin(), raw.end(), entries), raw.end());       // the batch as it was sent
  EXPECT_NE(std::find(raw.begin(), raw.end(), wrapped(big)), raw.end());  // the split line whole
  EXPECT_NE(std::find(raw.begin(), raw.end(), blob), raw.end());
  const auto got = gameGot(world_->game, *port);
  for (std::uint8_t r = 0; r < 8; ++r) {
    EXPECT_NE(std::find(got.begin(), got.end(), chat("ordinary", "reliability " + std::to_string(r))),
              got.end());
  }
}

}  // namespace
}  // namespace zarn::e2e
