// Relay footprint: the heap the hosting relay holds per registered player, and the heap
// allocations it makes per relayed datagram on each of its paths, on the Linux layers over
// loopback. The game is a sink socket of this program that records its senders and answers only
// when told to, so each direction is measured on its own.
//
// Memory: 200 players, each from an address of its own, send a frame and start their connection,
// which the game takes, and then trade a few frames with the game (steady state); the heap in use
// before and after, over 200. (Kernel socket
// buffers are the kernel's and not counted.)
//
// Allocations: operator new calls on the relay's thread while N datagrams of one kind pass, over N.
//
// Loopback only. Usage: bench_relay_footprint [--players N] [--datagrams N] [--benchmark_min_time=X]
// (the last, as CTest passes it, makes a short run).
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/voice_subsystem.h"
#include "counting_new.h"
#include "platform/fake/null_audio_device.h"
#include "platform/null_audio.h"
#include "relay/relay_message.h"
#include "voice/voice_engine.h"
#include "zarn_relay.h"

namespace {

using zarn::bench::loopback;
using zarn::bench::ZarnRelay;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrameSize = 1000;

// A data frame holding one unreliable game packet no rule looks at.
Bytes frame() {
  Bytes f(kFrameSize, 0x55);
  f[0] = 0x84;
  f[4] = 0x00;
  const auto bits = static_cast<std::uint16_t>((kFrameSize - 7) * 8);
  f[5] = static_cast<std::uint8_t>(bits >> 8);
  f[6] = static_cast<std::uint8_t>(bits);
  f[7] = 0x8E;
  f[8] = 0xA0;
  return f;
}
// RakNet's offline-message magic: a new source's ping or open connection request carries it.
constexpr std::uint8_t kMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
Bytes request1() {
  Bytes r(64, 0);
  r[0] = 0x05;
  std::copy(std::begin(kMagic), std::end(kMagic), r.begin() + 1);
  return r;
}
Bytes reply2() {
  Bytes r(64, 0);
  r[0] = 0x08;
  return r;
}
Bytes unconnectedPing() {
  Bytes p(33, 0);
  p[0] = 0x01;
  std::copy(std::begin(kMagic), std::end(kMagic), p.begin() + 9);
  return p;
}

// A non-blocking UDP socket on loopback.
struct Socket {
  explicit Socket(const std::string& address) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local = loopback(address.c_str(), 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    port = ntohs(local.sin_port);
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void sendTo(const Bytes& data, const sockaddr_in& to) const {
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Reads what arrives until `count` datagrams came or `wait` passed with nothing; answers the
  // number read and remembers the last sender.
  std::size_t drain(std::size_t count, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    std::size_t got = 0;
    std::uint8_t buf[16384];
    while (got < count) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      socklen_t len = sizeof last;
      while (got<count&& ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&last), &len)> 0) {
        ++got;
        len = sizeof last;
      }
    }
    return got;
  }

  int fd = -1;
  std::uint16_t port = 0;
  sockaddr_in last{};
};

std::size_t heapInUse() {
  return mallinfo2().uordblks;
}

// One kind of relayed datagram: `one` sends one and waits for it to come out; `count` times.
struct Path {
  const char* name;
  std::function<void()> one;
  int count;
};

// Prints, for each path, the operator-new calls on the relay's thread per datagram. `warmUp`: each
// path runs once before it is counted.
void printAllocations(ZarnRelay& relay, std::span<const Path> paths, bool warmUp) {
  auto allocations = [&relay] {
    return relay.onRelay([](zarn::relay::HostingRelay&) { return zarn::bench::threadAllocationCount; });
  };
  for (const Path& p : paths) {
    if (warmUp) p.one();
    const std::uint64_t start = allocations();
    for (int i = 0; i < p.count; ++i) p.one();
    const std::uint64_t end = allocations();
    std::printf("%-50s %.2f\n", p.name, static_cast<double>(end - start) / p.count);
  }
}

}  // namespace

// The counts on the relay-server path (at the end of this file).
void relayServerPathAllocations(int datagrams);

int main(int argc, char** argv) {
  int players = 200;
  int datagrams = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--players" && i + 1 < argc)
      players = std::max(1, std::atoi(argv[++i]));
    else if (a == "--datagrams" && i + 1 < argc)
      datagrams = std::max(1, std::atoi(argv[++i]));
    else if (a.starts_with("--benchmark_min_time")) {
      players = 20;
      datagrams = 100;
    }
  }
  const Bytes data = frame();
  const Bytes connect = request1();
  const Bytes ping = unconnectedPing();
  const Bytes taken = reply2();
  using zarn::bench::nextClientAddress;

  Socket game("127.0.0.1");
  ZarnRelay relay(game.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the session is up
  game.drain(100, std::chrono::milliseconds(100));              // the fake player's login step
  const sockaddr_in wifi = loopback("127.0.0.2", relay.port());

  // Every path once before anything is measured: first-use buffers and pools are in place.
  auto warm = std::make_unique<Socket>(nextClientAddress());
  warm->sendTo(connect, wifi);
  warm->sendTo(data, wifi);
  game.drain(2);
  game.sendTo(taken, game.last);
  game.sendTo(data, game.last);
  warm->drain(2);

  // --- memory per player ---
  const std::size_t before = heapInUse();
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < players; ++i) {
    clients.push_back(std::make_unique<Socket>(nextClientAddress()));
    clients.back()->sendTo(connect, wifi);
    clients.back()->sendTo(data, wifi);
    // The game takes the connection (open connection reply 2).
    game.drain(2);
    game.sendTo(taken, game.last);
    clients.back()->drain(1);
  }
  // Steady state: every player trades a few frames with the game.
  for (int round = 0; round < 3; ++round) {
    std::vector<sockaddr_in> own;
    for (auto& c : clients) {
      c->sendTo(data, wifi);
      game.drain(1);
      own.push_back(game.last);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      game.sendTo(data, own[i]);
      clients[i]->drain(1);
    }
  }
  const std::size_t registered =
      relay.onRelay([](zarn::relay::HostingRelay& r) { return r.players().size(); });
  const std::size_t after = heapInUse();
  std::printf("relay footprint: %zu records (%d players, the owner and the warm-up client)\n", registered,
              players);
  std::printf("heap per player (steady, %d players): %.0f bytes\n", players,
              static_cast<double>(after - before) / players);

  // --- allocations per datagram ---
  Socket& client = *clients.front();
  client.sendTo(data, wifi);
  game.drain(1);
  const sockaddr_in playerSocket = game.last;

  auto fresh = std::make_unique<Socket>(nextClientAddress());
  fresh->sendTo(ping, wifi);  // a record, no connection started: its countdown runs
  game.drain(1);
  std::vector<std::unique_ptr<Socket>> newcomers;
  const Path paths[] = {
      {"player -> game, data frame (pass-through)",
       [&] {
         client.sendTo(data, wifi);
         game.drain(1);
       },
       datagrams},
      {"player -> game, other datagram (pass-through)",
       [&] {
         client.sendTo(ping, wifi);
         game.drain(1);
       },
       datagrams},
      {"game -> player, data frame (pass-through)",
       [&] {
         game.sendTo(data, playerSocket);
         client.drain(1);
       },
       datagrams},
      {"game -> player, other datagram (pass-through)",
       [&] {
         game.sendTo(ping, playerSocket);
         client.drain(1);
       },
       datagrams},
      {"player before 0x05 -> game (countdown renewed)",
       [&] {
         fresh->sendTo(data, wifi);
         game.drain(1);
       },
       datagrams},
      {"new player (record and socket made)",
       [&] {
         newcomers.push_back(std::make_unique<Socket>(nextClientAddress()));
         newcomers.back()->sendTo(ping, wifi);
         game.drain(1);
       },
       std::min(datagrams, 200)},
  };
  std::printf("%-50s %s\n", "path", "allocations per datagram");
  printAllocations(relay, paths, false);
  relayServerPathAllocations(datagrams);
  return 0;
}

// --- the relay-server path ---------------------------------------------------------------------
// Players who come through the relay server: the relay lists its world with a web service of this
// program's, which names a relay server that is a socket of this program too. Once the relay has
// registered there, that socket passes a player's datagrams to the relay in the received form and
// takes the relay's answers to the player.

void relayServerPathAllocations(int datagrams) {
  using zarn::relay::receivedForm;
  const Bytes data = frame();
  const Bytes connect = request1();
  const Bytes ping = unconnectedPing();
  Bytes reply2(35, 0);
  reply2[0] = 0x08;  // the game takes the player's connection

  Socket game("127.0.0.1");
  Socket relayServer(zarn::bench::kRelayServerAddress);
  ZarnRelay relay(game.port, relayServer.port);
  if (relayServer.drain(1, std::chrono::milliseconds(2000)) != 1) {  // the relay's registration
    std::printf("relay-server path: the relay did not register\n");
    return;
  }
  const sockaddr_in relaySocket = relayServer.last;
  game.drain(100, std::chrono::milliseconds(100));  // the fake player's login step

  // One player, connected, whose handshake the game has taken.
  relayServer.sendTo(receivedForm(10, "2001", connect), relaySocket);
  relayServer.sendTo(receivedForm(10, "2001", data), relaySocket);
  game.drain(2);
  const sockaddr_in playerSocket = game.last;
  game.sendTo(reply2, playerSocket);
  relayServer.drain(1);
  const Bytes fromPlayer = receivedForm(10, "2001", data);
  const Bytes pingFromPlayer = receivedForm(10, "2001", ping);

  const Path paths[] = {
      {"relay player -> game, data frame (pass-through)",
       [&] {
         relayServer.sendTo(fromPlayer, relaySocket);
         game.drain(1);
       },
       datagrams},
      {"relay player -> game, other datagram (pass-through)",
       [&] {
         relayServer.sendTo(pingFromPlayer, relaySocket);
         game.drain(1);
       },
       datagrams},
      {"game -> relay player, data frame (signed message)",
       [&] {
         game.sendTo(data, playerSocket);
         relayServer.drain(1);
       },
       datagrams},
  };
  printAllocations(relay, paths, true);

  // Voice: the player talks (voice is on for him, as once his request was accepted) and the host
  // takes each frame into the player's jitter buffer; each of the host's audio cycles (the
  // benchmark's thread stands in for the audio thread) mixes what it took and sends the player
  // the mix without his own voice. A stored frame leaves nothing to wait for, so a ping of the
  // player's follows it: once the game has the ping, the relay has taken the frame (the ping's own
  // count is the row "other datagram" above).
  zarn::platform::fake::NullAudioDevice device;
  zarn::platform::NullAudioPlayer keepAlive;
  std::optional<zarn::voice::VoiceEngine> engine;
  std::optional<zarn::app::RelayServerVoice> voice;
  relay.onRelay([&](zarn::relay::HostingRelay& r) {
    zarn::relay::RelayServer& server = *relay.relayServer();
    engine.emplace(relay.queue(), device, keepAlive, r.players());
    voice.emplace(server, *engine);
    engine->setRelay(&*voice);
    server.setVoice(&*voice);
    engine->initializeAudio();
    engine->vc_start(false);
    for (const auto& [key, record] : r.players().records())
      if (record->pID == "2001") record->voiceOn = true;
  });
  Bytes payload(1 + 744);  // the frame index, then the 372 samples of one cycle
  for (std::size_t i = 1; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes talk = receivedForm(zarn::voice::kVoiceFrameType, "2001", payload);
  const std::size_t indexAt = talk.size() - payload.size();
  const auto frameIn = [&] {
    ++talk[indexAt];
    relayServer.sendTo(talk, relaySocket);
    relayServer.sendTo(pingFromPlayer, relaySocket);
    game.drain(1);
  };
  std::int16_t out[372];
  std::uint64_t cycles = 0;
  std::uint64_t audioAllocations = 0;
  const Path voicePaths[] = {
      {"relay player -> host, voice frame (and a ping)", frameIn, datagrams},
      {"voice frame, host audio cycle, mix to player",
       [&] {
         frameIn();
         const std::uint64_t before = zarn::bench::threadAllocationCount;
         engine->voiceRender(out, std::size(out));
         audioAllocations += zarn::bench::threadAllocationCount - before;
         ++cycles;
         relayServer.drain(1);
       },
       datagrams},
  };
  printAllocations(relay, voicePaths, true);
  std::printf("%-50s %.2f\n", "  that audio cycle, on the audio thread",
              static_cast<double>(audioAllocations) / cycles);
  relay.onRelay([&](zarn::relay::HostingRelay&) {
    relay.relayServer()->setVoice(nullptr);
    engine->setRelay(nullptr);
    voice.reset();
    engine.reset();
  });
}
