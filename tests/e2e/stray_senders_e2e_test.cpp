// Admission under strays, against the real executable on loopback (127.0.0.x addresses stand for
// the network's addresses): sockets that send stray bytes or pings and never connect, and sources
// that connect and then fall silent, must not keep a real client out. A real client starts its
// connection as RakNet clients do: an open-connection request 1 every 0.5 s until the game's
// reply 1, then request 2 every 0.5 s until its reply 2. Each case prints the relay's records (its
// sockets towards the game), its resident memory and the clients' join times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/raknet_frames.h"
#include "hosted_world.h"
#include "raw_socket.h"
#include "relay/raknet_datagrams.h"

namespace zarn::e2e {
namespace {

using fakes::Bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes openConnectionRequest1() {
  return fakes::buildOpenConnectionRequest1();
}
Bytes openConnectionRequest2(std::uint16_t port) {
  return fakes::buildOpenConnectionRequest2(port, 0xC11E47C11E47ULL);
}

// A RakNet client's connection start: request 1 every 0.5 s until reply 1, then request 2 every
// 0.5 s until reply 2; how long it took, or nothing when `limit` passed first.
std::optional<Clock::duration> connect(const RawSocket& s, std::uint16_t port, Clock::duration limit) {
  const auto start = Clock::now();
  for (const auto& [request, reply] :
       {std::pair{openConnectionRequest1(), relay::kIdOpenConnectionReply1},
        std::pair{openConnectionRequest2(port), relay::kIdOpenConnectionReply2}}) {
    for (;;) {
      if (Clock::now() - start > limit) return std::nullopt;
      s.send(request);
      if (s.awaitId(reply, 500ms)) break;
    }
  }
  return Clock::now() - start;
}

// The process's UDP sockets connected to 127.0.0.1:port (its records' and the fake player's).
std::size_t socketsTowards(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::size_t count = 0;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (rem == remote && inodes.contains(inode)) ++count;
  }
  return count;
}

struct Case {
  const char* name;
  int straySockets;    // sending a stray datagram every 0.2 s, from before the clients start
  int strayAddresses;  // the stray sockets spread over this many addresses
  Bytes stray;
  int silentConnectors;       // addresses that connect in full and then fall silent
  std::chrono::seconds wait;  // before the real clients start
};

// Named by its name alone: ctest finds each case by the name gtest lists.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Bytes kStrayByte = {0x42};
const Bytes kStrayPing = relay::UnconnectedPing::build(1, 7);

const Case kCases[] = {
    {"StrayBytes16On4", 16, 4, kStrayByte, 0, 1s},
    {"StrayBytes256On64", 256, 64, kStrayByte, 0, 1s},
    {"StrayPings256On64", 256, 64, kStrayPing, 0, 1s},
    {"SilentConnections48", 0, 0, {}, 48, 31s},
};

class StraySenders : public ::testing::TestWithParam<Case> {};

TEST_P(StraySenders, RealClientsGetInWithinFiveSeconds) {
  const Case& c = GetParam();
  int index = 0;
  while (std::string_view(kCases[index].name) != c.name) ++index;
  // Every case on addresses of its own, so that the cases run side by side under ctest.
  const std::string net = "127." + std::to_string(40 + index) + ".";
  HostedWorld world({}, net + "0.1");
  ASSERT_TRUE(world.launch());
  ASSERT_TRUE(startPageInBackground(*world.bridge));
  ASSERT_TRUE(world.waitForLogin());
  const std::uint16_t gamePort = world.game.port();
  const pid_t pid = world.zarn->pid();
  const auto baseline = world.zarn->residentBytes();

  // Sources that connect in full, one after another, and fall silent.
  std::vector<std::unique_ptr<RawSocket>> silent;
  for (int a = 0; a < c.silentConnectors; ++a) {
    auto s = std::make_unique<RawSocket>(net + "2." + std::to_string(1 + a), world.wifiHost, world.wifiPort);
    ASSERT_TRUE(s->ok());
    s->send(kStrayPing);
    ASSERT_TRUE(s->awaitId(relay::kIdUnconnectedPong, 2s));
    ASSERT_TRUE(connect(*s, world.wifiPort, 5s)) << "connector " << a;
    silent.push_back(std::move(s));
  }
  const std::size_t silentRecords = socketsTowards(pid, gamePort);

  std::vector<std::unique_ptr<RawSocket>> strays;
  for (int k = 0; k < c.straySockets; ++k) {
    const std::string address = net + "1." + std::to_string(1 + k % c.strayAddresses);
    strays.push_back(std::make_unique<RawSocket>(address, world.wifiHost, world.wifiPort));
    ASSERT_TRUE(strays.back()->ok());
  }
  std::atomic<bool> stop{false};
  std::thread strayLoop([&] {
    while (!stop) {
      for (const auto& s : strays) s->send(c.stray);
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(c.wait);
  const std::size_t strayRecords = socketsTowards(pid, gamePort);

  // Five real clients, side by side.
  std::vector<std::optional<Clock::duration>> joined(5);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < 5; ++i)
      clients.emplace_back([&, i] {
        RawSocket s(net + "3." + std::to_string(1 + i), world.wifiHost, world.wifiPort);
        if (s.ok()) joined[i] = connect(s, world.wifiPort, 5s);
      });
    for (auto& t : clients) t.join();
  }
  const std::size_t records = socketsTowards(pid, gamePort);
  const auto rss = world.zarn->residentBytes();
  stop = true;
  strayLoop.join();

  std::ostringstream figures;
  figures << c.name << ": records (sockets towards the game, the fake player's included) after the "
          << "connectors " << silentRecords << ", under the strays " << strayRecords << ", with the clients "
          << records << "; RSS " << (baseline.value_or(0) >> 10) << " -> " << (rss.value_or(0) >> 10)
          << " KiB; join times (ms):";
  for (const auto& t : joined)
    figures << " "
            << (t ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*t).count())
                  : "none");
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(joined[i]) << "client " << i << " did not get in within 5 s";
  // What neither connects nor pings holds no record at all (the fake player's socket alone).
  if (c.straySockets > 0 && c.stray == kStrayByte) {
    EXPECT_EQ(strayRecords, 1u);
  }
  // Silent connections leave: the clients are the only players then.
  if (c.silentConnectors > 0) {
    EXPECT_LE(records, 1u + 5u);
  }
  EXPECT_TRUE(world.zarn->running());
}

INSTANTIATE_TEST_SUITE_P(E2E, StraySenders, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn::e2e
