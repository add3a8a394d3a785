// Places go to players who are alive, against the real executable on loopback (127.x addresses
// stand for the network's addresses): finished handshakes that go on sending stray bytes, handshakes
// repeated from many addresses, floods of connection starts, a neighbour's abandoned or forged
// request, a refusal by version, connections that never log in filling the game's own connections,
// a request 1 forged from a player's socket and a flood from behind the player's own address must
// not keep a real client out. In each case a player already in the world chats all along and must
// lose nothing, and real clients join one after another, each from its first ping to its start of
// the game within two seconds (where the game is full, every try from 15 s on).
//
// The cases whose senders are few run with the places of a small host (32 players and a margin of
// 16), so that what lets the clients in is who gives way, not room to spare; the floods meet the
// places as they come (with 64 and 256 addresses they take them all). The timelines are as long
// as the behaviour takes to show (the handshake time, the game's silence and one repetition of
// every sender); ZARN_E2E_FULL_LENGTH=1 runs every case for two minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "codec/packet_rules.h"
#include "fakes/fake_client.h"
#include "fakes/raknet_frames.h"
#include "hosted_world.h"
#include "raw_socket.h"
#include "relay/raknet_datagrams.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using fakes::FakeClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kJoinLimit = 2s;

Bytes openConnectionRequest1(std::uint8_t protocol = fakes::FakeGame::kRakNetProtocolVersion) {
  Bytes r = fakes::buildOpenConnectionRequest1();
  r[1 + relay::kOfflineMessageMagic.size()] = protocol;
  return r;
}

enum class Attack {
  handshakesThenStrays,  // each socket: request 1 twice and request 2 once, then a stray byte every 20 s
  repeatedHandshakes,    // each socket: request 1 and 2, again every 30 s
  connectionStarts,      // 200 requests 1 a second, each from a new port, round robin over the addresses
  neighbours,            // one abandoned and one forged request 1 from the victim's address
  refusedVersion,        // a client of another RakNet protocol, refused by the game
  idleConnections,       // each socket: connected at the game, never logs in, acknowledges what it is sent
  renewingConnections,   // each socket: connected at the game for 1 to 3 s, never logs in, then leaves
                         // and connects again at once
  forgedRequest,         // one request 1 forged from the player's own socket before he joins
};

struct Case {
  const char* name;
  Attack attack;
  int addresses;
  int portsPerAddress;
  bool smallHost;  // 32 players and a margin of 16
  std::chrono::seconds span;
  std::size_t gameConnections = 0;  // the game's incoming connections (0: no limit)
  // The real clients' link, each way, and whether they come from the attackers' first address
  // (the neighbours behind one NAT).
  std::chrono::milliseconds clientDelay{0};
  bool clientsBehindTheAttackers = false;
  int startsPerSecond = 200;  // connectionStarts: the flood's rate
  // The console line of a record that a rule let go, which the case must show.
  const char* removal = " over the network was let go: ";
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Case kCases[] = {
    {"a_handshakes_12x4_with_strays", Attack::handshakesThenStrays, 12, 4, true, 45s, 0, 0ms, false, 200,
     " was let go: timed out after 20 s in which the game sent him nothing"},
    {"b_handshakes_48_every_30s", Attack::repeatedHandshakes, 48, 1, true, 40s, 0, 0ms, false, 200,
     " was let go: timed out after 10 s without a word"},
    {"c_starts_200_a_second_from_16", Attack::connectionStarts, 16, 1, false, 12s, 0, 0ms, false, 200,
     " was let go: its address had its share of places"},
    {"c_starts_200_a_second_from_64", Attack::connectionStarts, 64, 1, false, 12s},
    {"c_starts_200_a_second_from_256", Attack::connectionStarts, 256, 1, false, 12s, 0, 0ms, false, 200,
     " was let go: every place was taken, and a newcomer has its place"},
    {"d_abandoned_and_forged_neighbours", Attack::neighbours, 1, 2, false, 10s, 0, 0ms, false, 200,
     " was let go: its handshake did not finish within 5 s"},
    {"e_refused_by_version", Attack::refusedVersion, 1, 1, false, 10s, 0, 0ms, false, 200,
     " was let go: the game refused its connection"},
    // A game of 8 (the fake player and seven idle connections fill it) with the resident in it too.
    {"f_idle_connections_fill_the_game", Attack::idleConnections, 7, 1, false, 35s, 9, 0ms, false, 200,
     " was closed at the game: it was not in the world 10 s after the game accepted its connection"},
    {"g_forged_request_from_the_players_socket", Attack::forgedRequest, 1, 1, false, 10s, 0, 25ms, false, 200,
     " was let go: its handshake did not finish within 5 s"},
    {"h_nat_neighbours_200_a_second", Attack::connectionStarts, 1, 1, false, 12s, 0, 25ms, true, 200,
     " was let go: its address had its share of places"},
    {"i_starts_4000_a_second_from_100", Attack::connectionStarts, 100, 1, false, 12s, 0, 0ms, false, 4000},
    {"i_starts_4000_a_second_from_100_far_clients", Attack::connectionStarts, 100, 1, false, 12s, 0, 25ms,
     false, 4000},
    // A game of 9: the fake player, the resident and seven connections that renew themselves.
    {"j_renewing_connections_fill_the_game", Attack::renewingConnections, 7, 1, false, 35s, 9, 0ms, false,
     200, " was closed at the game: the game had no room for a newcomer, and it was not in the world"},
};

std::chrono::seconds spanOf(const Case& c) {
  const char* full = std::getenv("ZARN_E2E_FULL_LENGTH");
  return full && std::string_view(full) == "1" ? std::chrono::seconds(120) : c.span;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// How many datagrams starting with `id` are among `seen`.
std::size_t countId(const std::vector<fakes::SeenDatagram>& seen, std::uint8_t id) {
  return static_cast<std::size_t>(std::count_if(
      seen.begin(), seen.end(), [id](const auto& d) { return !d.data.empty() && d.data[0] == id; }));
}

// Sends `request` every 250 ms until a datagram starting with `reply` comes; false after `until`.
bool exchange(FakeClient& client, const std::function<void()>& request, std::uint8_t reply,
              Clock::time_point until) {
  const std::size_t before = client.receivedWithId(reply).size();
  while (Clock::now() < until) {
    request();
    if (client.waitFor([&](const auto& seen) { return countId(seen, reply) > before; }, 250ms)) return true;
  }
  return false;
}

// A game client's join as RakNet does it, each step repeated until answered: how long from its
// first ping to its start of the game, or nothing when it did not get that far within 5 s.
std::optional<Clock::duration> timedJoin(FakeClient& client, std::string_view name) {
  const auto start = Clock::now();
  const auto until = start + 5s;
  if (!exchange(
          client, [&] { client.ping(); }, relay::kIdUnconnectedPong, until) ||
      !exchange(
          client, [&] { client.openConnectionRequest1(); }, relay::kIdOpenConnectionReply1, until) ||
      !exchange(
          client, [&] { client.openConnectionRequest2(); }, relay::kIdOpenConnectionReply2, until) ||
      !exchange(
          client, [&] { client.connectionRequest(); }, 0x84, until))
    return std::nullopt;
  client.sendPacket(loginBatch(name));
  const bool started = client.waitFor(
      [](const auto& seen) {
        const auto packets = gamePackets(seen);
        return std::any_of(packets.begin(), packets.end(), [](const Bytes& p) {
          return !p.empty() && p[0] == builtinIds().START_GAME_PACKET;
        });
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  if (!started) return std::nullopt;
  return Clock::now() - start;
}

// A RakNet peer whose connection the game has accepted and that never logs in: it acknowledges
// every frame it is sent (and answers pings), so the game keeps its connection, until it closes.
class IdleConnection : public FakeClient {
 public:
  using FakeClient::FakeClient;
  ~IdleConnection() override { stop(); }

 protected:
  void onDatagram(const fakes::SeenDatagram& d) override {
    if (closed()) return;
    if (const auto sequence = relay::dataFrameSequence(d.data)) send(relay::AckDatagram::build(*sequence));
    FakeClient::onDatagram(d);
  }
};

// A player's try to join, as the game makes it on its one socket: a new connection, each step
// repeated until answered, ended by the game's refusal ("server full") or by the start of the game.
struct Try {
  std::optional<Clock::duration> in;  // from the first ping to the start of the game
  bool requestAnswered = false;       // its request 1 got its reply 1
  bool refused = false;
};
Try playerTry(FakeClient& client, std::string_view name) {
  client.newConnection();
  Try t;
  const auto start = Clock::now();
  const auto until = start + 5s;
  const std::size_t refusals = client.receivedWithId(relay::kIdNoFreeIncomingConnections).size();
  const auto refused = [&](const std::vector<fakes::SeenDatagram>& seen) {
    std::size_t n = countId(seen, relay::kIdNoFreeIncomingConnections);
    for (const Bytes& p : gamePackets(seen)) n += p == Bytes{relay::kIdNoFreeIncomingConnections};
    return n > refusals;
  };
  // Sends `request` every 250 ms until `reply` (or a refusal) comes.
  const auto step = [&](const std::function<void()>& request, std::uint8_t reply) {
    const std::size_t before = client.receivedWithId(reply).size();
    while (Clock::now() < until) {
      request();
      if (client.waitFor([&](const auto& seen) { return countId(seen, reply) > before || refused(seen); },
                         250ms))
        return !(t.refused = refused(client.seen()));
    }
    return false;
  };
  if (!step([&] { client.ping(); }, relay::kIdUnconnectedPong)) return t;
  if (!(t.requestAnswered = step([&] { client.openConnectionRequest1(); }, relay::kIdOpenConnectionReply1)))
    return t;
  if (!step([&] { client.openConnectionRequest2(); }, relay::kIdOpenConnectionReply2) ||
      !step([&] { client.connectionRequest(); }, 0x84))
    return t;
  const std::size_t startsBefore = [&] {
    const auto packets = gamePackets(client.seen());
    return static_cast<std::size_t>(std::count_if(packets.begin(), packets.end(), [](const Bytes& p) {
      return !p.empty() && p[0] == builtinIds().START_GAME_PACKET;
    }));
  }();
  client.sendPacket(loginBatch(name));
  const bool started = client.waitFor(
      [&](const auto& seen) {
        const auto packets = gamePackets(seen);
        return static_cast<std::size_t>(std::count_if(packets.begin(), packets.end(), [](const Bytes& p) {
                 return !p.empty() && p[0] == builtinIds().START_GAME_PACKET;
               })) > startsBefore;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  if (started) t.in = Clock::now() - start;
  return t;
}

// The player leaves the world as his game does; true once zarn has let him go.
bool leave(FakeClient& client) {
  const Bytes bye{codec::kDisconnectionNotification};
  const auto before = [&](const std::vector<fakes::SeenDatagram>& seen) {
    const auto packets = gamePackets(seen);
    return std::count(packets.begin(), packets.end(), bye);
  };
  const auto seenBefore = before(client.seen());
  client.sendPacket(bye);
  // zarn asks his client whether the leave was his for about a second before it lets him go.
  return client.waitFor([&](const auto& seen) { return before(seen) > seenBefore; }, 3s);
}

// The attackers of a case, driven from a thread of their own until stopped.
class Attackers {
 public:
  Attackers(const Case& c, std::string net, const HostedWorld& world)
      : case_(c), net_(std::move(net)), host_(world.wifiHost), port_(world.wifiPort) {}
  ~Attackers() { stop(); }

  // Sockets made and first handshakes done before the clients start.
  void start() {
    if (case_.attack == Attack::renewingConnections) {
      for (int a = 0; a < case_.addresses; ++a) {
        idle_.push_back(std::make_unique<IdleConnection>(address(a), host_, port_));
        renewers_.emplace_back([this, a] { renew(*idle_[static_cast<std::size_t>(a)], a); });
      }
      // They hold the game before the player's first try.
      const auto until = Clock::now() + 5s;
      while (finished_ < static_cast<std::size_t>(case_.addresses) && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
      return;
    }
    if (case_.attack == Attack::idleConnections) {
      for (int a = 0; a < case_.addresses; ++a) {
        auto idle = std::make_unique<IdleConnection>(address(a), host_, port_);
        const auto until = Clock::now() + 5s;
        if (exchange(
                *idle, [&] { idle->ping(); }, relay::kIdUnconnectedPong, until) &&
            exchange(
                *idle, [&] { idle->openConnectionRequest1(); }, relay::kIdOpenConnectionReply1, until) &&
            exchange(
                *idle, [&] { idle->openConnectionRequest2(); }, relay::kIdOpenConnectionReply2, until) &&
            exchange(
                *idle, [&] { idle->connectionRequest(); }, 0x84, until))
          ++finished_;
        idle_.push_back(std::move(idle));
      }
      return;
    }
    for (int a = 0; a < case_.addresses; ++a)
      for (int p = 0; p < case_.portsPerAddress; ++p)
        sockets_.push_back(std::make_unique<RawSocket>(address(a), host_, port_));
    switch (case_.attack) {
      case Attack::handshakesThenStrays:
        for (const auto& s : sockets_) handshake(*s, true);
        break;
      case Attack::repeatedHandshakes:
        for (const auto& s : sockets_) handshake(*s, false);
        break;
      default:
        break;
    }
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : renewers_)
      if (t.joinable()) t.join();
  }
  std::size_t sent() const { return sent_; }
  std::size_t finished() const { return finished_; }
  std::string address(int a) const {
    return net_ + std::to_string(10 + a / 250) + "." + std::to_string(1 + a % 250);
  }

 private:
  void handshake(const RawSocket& s, bool twice) {
    s.send(openConnectionRequest1());
    if (twice) s.send(openConnectionRequest1());
    s.send(fakes::buildOpenConnectionRequest2(port_, 0xBAD0BAD0ULL));
    sent_ += twice ? 3 : 2;
    if (s.awaitId(relay::kIdOpenConnectionReply2, 2s)) ++finished_;
  }
  void run() {
    auto next = Clock::now();
    int i = 0;
    while (!stop_) {
      switch (case_.attack) {
        case Attack::handshakesThenStrays:
          next += 20s;
          waitUntil(next);
          if (stop_) return;
          for (const auto& s : sockets_) s->send(Bytes{0x42});
          sent_ += sockets_.size();
          break;
        case Attack::repeatedHandshakes:
          next += 30s;
          waitUntil(next);
          if (stop_) return;
          for (const auto& s : sockets_) handshake(*s, false);
          break;
        case Attack::connectionStarts: {
          next += std::chrono::microseconds(1'000'000 / case_.startsPerSecond);
          waitUntil(next);
          RawSocket s(address(i++ % case_.addresses), host_, port_);
          s.send(openConnectionRequest1());
          ++sent_;
          break;
        }
        default:
          return;
      }
    }
  }
  // One connection that renews itself: connects, holds its place at the game for 1 to 3 s without
  // logging in (acknowledging what it is sent and answering pings, as RakNet does), leaves, and
  // connects again at once from the same socket, until stopped.
  void renew(IdleConnection& c, int seed) {
    std::mt19937 draws(static_cast<std::uint32_t>(seed));
    while (!stop_) {
      c.newConnection();
      const auto until = Clock::now() + 5s;
      if (!(exchange(
                c, [&] { c.openConnectionRequest1(); }, relay::kIdOpenConnectionReply1, until) &&
            exchange(
                c, [&] { c.openConnectionRequest2(); }, relay::kIdOpenConnectionReply2, until) &&
            exchange(
                c, [&] { c.connectionRequest(); }, 0x84, until))) {
        std::this_thread::sleep_for(250ms);
        continue;
      }
      ++finished_;
      ++sent_;
      waitUntil(Clock::now() +
                std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 3000)(draws)));
      c.sendPacket(Bytes{codec::kDisconnectionNotification});
      // Its leave acknowledged, its connection is closed; a new one starts at once.
      c.waitFor([&](const auto&) { return c.closed() || stop_; }, 2s);
    }
  }
  void waitUntil(Clock::time_point t) const {
    while (!stop_ && Clock::now() < t)
      std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), 50ms));
  }

  const Case& case_;
  std::string net_;
  std::string host_;
  std::uint16_t port_;
  std::vector<std::unique_ptr<RawSocket>> sockets_;
  std::vector<std::unique_ptr<IdleConnection>> idle_;
  std::vector<std::thread> renewers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> finished_{0};
  std::thread thread_;
};

class Places : public ::testing::TestWithParam<Case> {};

TEST_P(Places, RealClientsGetInAtOnceAndPlayersLoseNothing) {
  const Case& c = GetParam();
  int index = 0;
  while (std::string_view(kCases[index].name) != c.name) ++index;
  // Every case on addresses of its own, so that the cases run side by side under ctest.
  const std::string net = "127." + std::to_string(60 + index) + ".";
  HostedWorld world(fakes::FakeGame::Options{.maxConnections = c.gameConnections}, net + "0.1");
  world.captureConsole = true;
  nlohmann::json settings = nlohmann::json::object();
  if (c.smallHost) settings = {{"maxPlayers", 32}, {"handshakeMargin", 16}};
  ASSERT_TRUE(world.launch(settings));
  ASSERT_TRUE(startPageInBackground(*world.bridge));
  ASSERT_TRUE(world.waitForLogin());

  // A player in the world, who chats all along.
  FakeClient resident(net + "200.1", world.wifiHost, world.wifiPort);
  ASSERT_TRUE(timedJoin(resident, "resident"));
  const std::uint16_t residentPort = world.game.startedPorts().back();
  int lines = 0;
  int linesLost = 0;
  const auto chat = [&] {
    if (!world.lineReachesTheGame(resident, "resident", residentPort, "line " + std::to_string(++lines)))
      ++linesLost;
  };
  chat();
  std::this_thread::sleep_for(500ms);  // let the start-up's memory settle before the baseline
  const auto rssBefore = world.zarn->residentBytes();
  const auto descriptorsBefore = world.zarn->openDescriptors();

  std::vector<std::string> joins;
  std::vector<double> times;
  const auto join = [&](const std::string& what, const std::string& address) {
    FakeClient client(address, world.wifiHost, world.wifiPort);
    client.setLinkDelay(c.clientDelay);
    const auto t = timedJoin(client, "p" + std::to_string(times.size()));
    times.push_back(t ? seconds(*t) : 99.0);
    // Neighbours behind one address share its places: each leaves when done, as a player does.
    if (t && c.clientsBehindTheAttackers) leave(client);
    std::ostringstream line;
    line << what << " "
         << (t ? std::to_string(std::lround(seconds(*t) * 1000)) + " ms" : std::string("never"));
    joins.push_back(line.str());
    chat();
  };

  // What a join takes at rest, for the joins during a flood to be read against.
  if (c.attack == Attack::connectionStarts) join("at rest", net + "99.1");

  const auto cpuBefore = world.zarn->cpuSeconds();
  const auto cpuFrom = Clock::now();
  Attackers attackers(c, net, world);
  attackers.start();

  const auto start = Clock::now();
  const auto span = spanOf(c);
  if (c.attack == Attack::neighbours) {
    // The victim's address: one socket abandons its request 1, another's is forged (the same
    // address, another port); once both have run out, the victim and its reconnect join at once,
    // and the abandoned socket's pings are still answered.
    const std::string victim = net + "150.1";
    RawSocket abandoned(victim, world.wifiHost, world.wifiPort);
    RawSocket forged(victim, world.wifiHost, world.wifiPort);
    abandoned.send(openConnectionRequest1());
    forged.send(openConnectionRequest1());
    join("victim while the neighbours' requests run", victim);
    std::this_thread::sleep_for(6s);
    {
      FakeClient crashed(victim, world.wifiHost, world.wifiPort);
      const auto t = timedJoin(crashed, "victim");
      times.push_back(t ? seconds(*t) : 99.0);
      joins.push_back("victim after the neighbours were held back " +
                      (t ? std::to_string(std::lround(seconds(*t) * 1000)) + " ms" : std::string("never")));
      // It crashes: gone without a word.
    }
    join("victim reconnecting after a crash", victim);
    abandoned.send(relay::UnconnectedPing::build(1, 9));
    const auto pingAt = Clock::now();
    EXPECT_TRUE(abandoned.awaitId(relay::kIdUnconnectedPong, kJoinLimit)) << "the held-back socket's ping";
    joins.push_back("held-back socket's pong " +
                    std::to_string(std::lround(seconds(Clock::now() - pingAt) * 1000)) + " ms");
  } else if (c.attack == Attack::refusedVersion) {
    // A client of another version: refused, not held back; its pings and a later connection of
    // the right version are answered at once, also after the handshake time.
    const std::string address = net + "150.1";
    RawSocket old(address, world.wifiHost, world.wifiPort);
    old.send(relay::UnconnectedPing::build(1, 9));
    EXPECT_TRUE(old.awaitId(relay::kIdUnconnectedPong, kJoinLimit));
    old.send(openConnectionRequest1(6));
    EXPECT_TRUE(old.awaitId(relay::kIdIncompatibleProtocolVersion, kJoinLimit));
    for (const auto wait : {0s, 6s}) {
      std::this_thread::sleep_for(wait);
      const auto at = Clock::now();
      old.send(relay::UnconnectedPing::build(1, 9));
      EXPECT_TRUE(old.awaitId(relay::kIdUnconnectedPong, kJoinLimit));
      joins.push_back("refused client's pong after " + std::to_string(wait.count()) +
                      " s: " + std::to_string(std::lround(seconds(Clock::now() - at) * 1000)) + " ms");
    }
    old.send(openConnectionRequest1());
    EXPECT_TRUE(old.awaitId(relay::kIdOpenConnectionReply1, kJoinLimit)) << "the refused client is held back";
    join("a client from the refused one's address", address);
  } else if (c.attack == Attack::idleConnections || c.attack == Attack::renewingConnections) {
    // A player tries from his game's one socket every 5 s, as a player does who is told "server
    // full", and leaves again each time he got in. While the idle connections hold the game he is
    // refused; the game's refusal makes one of them give way, and each is closed at the game 10 s
    // after the game accepted it: from 15 s on every try gets in. No try is held back, so each
    // request 1 is answered.
    FakeClient player(net + "100.1", world.wifiHost, world.wifiPort);
    int k = 0;
    while (Clock::now() - start < span) {
      const auto attempt = Clock::now();
      const Try t = playerTry(player, "p" + std::to_string(k++));
      const long at = std::lround(seconds(attempt - start));
      joins.push_back("try at " + std::to_string(at) + " s: " +
                      (t.in        ? std::to_string(std::lround(seconds(*t.in) * 1000)) + " ms"
                       : t.refused ? std::string("refused")
                                   : std::string("never")));
      EXPECT_TRUE(t.requestAnswered) << joins.back();
      // Idle connections give way 10 s after the game took them; renewing ones as the game
      // refuses a newcomer: from the second try on, every try gets in.
      if (attempt - start >= (c.attack == Attack::idleConnections ? 15s : 5s))
        times.push_back(t.in ? seconds(*t.in) : 99.0);
      if (t.in) leave(player);
      chat();
      std::this_thread::sleep_until(attempt + 5s);
    }
    EXPECT_GE(world.game.closedByPeer(), static_cast<std::size_t>(c.addresses))
        << "the connections were not closed at the game";
    joins.push_back("game: " + std::to_string(world.game.closedByPeer()) + " closed by the peer, " +
                    std::to_string(world.game.droppedSilent()) + " dropped silent, " +
                    std::to_string(world.game.connections()) + " held");
  } else if (c.attack == Attack::forgedRequest) {
    // A neighbour who knows the player's socket (his game's discovery pings show it) forges a
    // request 1 from it; nobody there answers our reply 1. The player then joins from that socket.
    FakeClient player(net + "150.1", world.wifiHost, world.wifiPort);
    player.setLinkDelay(c.clientDelay);
    player.send(openConnectionRequest1());
    std::this_thread::sleep_for(6s);
    const Try t = playerTry(player, "victim");
    times.push_back(t.in ? seconds(*t.in) : 99.0);
    joins.push_back(
        "the player from his socket after the forged request " +
        (t.in ? std::to_string(std::lround(seconds(*t.in) * 1000)) + " ms" : std::string("never")));
    chat();
  } else {
    // Clients one after another over the span, the first at once.
    int k = 0;
    while (Clock::now() - start < span) {
      const auto attempt = Clock::now();
      join("client at " + std::to_string(std::lround(seconds(attempt - start))) + " s",
           c.clientsBehindTheAttackers ? attackers.address(0) : net + "100." + std::to_string(1 + k++));
      std::this_thread::sleep_until(attempt + (c.attack == Attack::connectionStarts ? 2s : 5s));
    }
  }
  const auto rssAfter = world.zarn->residentBytes();
  const auto descriptorsAfter = world.zarn->openDescriptors();
  const auto cpuAfter = world.zarn->cpuSeconds();
  const double cpuShare =
      cpuBefore && cpuAfter ? (*cpuAfter - *cpuBefore) / seconds(Clock::now() - cpuFrom) : -1;
  attackers.stop();
  chat();
  // Once the senders stop, their records leave within the handshake time.
  std::this_thread::sleep_for(6s);
  const auto descriptorsSettled = world.zarn->openDescriptors();

  std::ostringstream figures;
  figures << c.name << " (" << std::lround(seconds(Clock::now() - start)) << " s, attackers sent "
          << attackers.sent() << " datagrams, " << attackers.finished() << " handshakes answered): RSS "
          << (rssBefore.value_or(0) >> 10) << " -> " << (rssAfter.value_or(0) >> 10) << " KiB, descriptors "
          << descriptorsBefore.value_or(0) << " -> " << descriptorsAfter.value_or(0)
          << " (6 s after the senders "
          << "stopped " << descriptorsSettled.value_or(0) << "), resident's lines " << lines - linesLost
          << "/" << lines << ", zarn's processor " << std::lround(cpuShare * 100) << " % of a core; joins:";
  for (const auto& j : joins) figures << " [" << j << "]";
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());

  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_LE(times[i], seconds(kJoinLimit)) << joins[i];
  EXPECT_FALSE(times.empty());
  EXPECT_EQ(linesLost, 0) << "the player in the world lost lines";
  EXPECT_TRUE(world.zarn->running());
  // Every record a rule let go was told, with its rule.
  EXPECT_TRUE(world.zarn->waitForConsole(c.removal, 5s)) << world.zarn->console();
}

INSTANTIATE_TEST_SUITE_P(E2E, Places, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn::e2e
