// Relay load: N clients send data frames through the WiFi path of the hosting relay to a sink that
// stands in for the game and echoes every datagram; the same through a bare UDP forwarder (one
// socket per client towards the sink, an epoll loop, no processing) and straight to the sink, all
// in one run.
//
// Reports round trips per second (every round trip is two datagrams through the forwarder) of the
// relay and of the bare forwarder, and their ratio, for each case: a window of 4 or 32 datagrams in
// flight per client; clients that start their connection (0x05, as a real client does) or fresh
// ones that never do (so the relay keeps their removal countdown running); and the same once 200
// idle players are registered with both. Every case uses fresh clients. Then the round-trip time of
// one client with one datagram in flight, so that no queueing behind other datagrams is counted:
// the latency a forwarder adds per datagram is half the difference between its round-trip
// percentile and the direct one (a round trip crosses it twice).
//
// Loopback only. Usage: bench_relay_load [--clients N] [--seconds S] [--frame BYTES] [--rounds R]
// [--benchmark_min_time=X] (the last, as CTest passes it, makes a short run).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_echo.h"
#include "zarn_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using zarn::bench::loopback;
using zarn::bench::ZarnRelay;

std::size_t kFrameSize = 1000;
constexpr std::size_t kTimeOffset = 9;  // frame header 4, flags 1, bits 2, wrapper 1, id 1

// The baseline: a listening socket; per client a socket connected to the sink; bytes copied both
// ways, nothing looked at. One thread, non-blocking sockets drained on each epoll wake-up.
class BareForwarder {
 public:
  explicit BareForwarder(std::uint16_t sinkPort) : sink_(loopback("127.0.0.1", sinkPort)) {
    listen_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback("127.0.0.1", 0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epoll_ = ::epoll_create1(0);
    watch(listen_, -1);
    thread_ = std::thread([this] { run(); });
  }
  ~BareForwarder() {
    stop_ = true;
    thread_.join();
    for (const Peer& p : peers_) ::close(p.fd);
    ::close(listen_);
    ::close(epoll_);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Peer {
    int fd;
    sockaddr_in client;
  };

  void watch(int fd, int index) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<std::uint64_t>(index + 1);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }

  void run() {
    std::uint8_t buf[16384];
    epoll_event events[64];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events, 64, 50);
      for (int k = 0; k < n; ++k) {
        const int index = static_cast<int>(events[k].data.u64) - 1;
        if (index < 0) {
          sockaddr_in from{};
          socklen_t flen = sizeof from;
          ssize_t got;
          while ((got = ::recvfrom(listen_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen)) >
                 0) {
            ::send(peerFor(from).fd, buf, static_cast<std::size_t>(got), 0);
            flen = sizeof from;
          }
        } else {
          const Peer& p = peers_[static_cast<std::size_t>(index)];
          ssize_t got;
          while ((got = ::recv(p.fd, buf, sizeof buf, 0)) > 0)
            ::sendto(listen_, buf, static_cast<std::size_t>(got), 0,
                     reinterpret_cast<const sockaddr*>(&p.client), sizeof p.client);
        }
      }
    }
  }

  const Peer& peerFor(const sockaddr_in& from) {
    const std::uint64_t key = (std::uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
    if (const auto it = byClient_.find(key); it != byClient_.end()) return peers_[it->second];
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&sink_), sizeof sink_);
    peers_.push_back({fd, from});
    byClient_[key] = peers_.size() - 1;
    watch(fd, static_cast<int>(peers_.size() - 1));
    return peers_.back();
  }

  sockaddr_in sink_;
  int listen_ = -1;
  int epoll_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Peer> peers_;
  std::map<std::uint64_t, std::size_t> byClient_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  double roundTripsPerSecond = 0;
  std::vector<double> rttMicros;
  std::size_t lost = 0;
};

// A client starts its connection: open connection request 1 (0x05), and a datagram that opens with
// the game's open connection reply 2 (0x08), which the echoing sink returns as the game would, so
// that the relay sees the game take the connection (one it does not count among the handshakes in
// progress).
constexpr std::uint8_t kMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
void startConnection(int fd) {
  std::vector<std::uint8_t> request(64, 0);
  request[0] = 0x05;
  std::copy(std::begin(kMagic), std::end(kMagic), request.begin() + 1);
  ::send(fd, request.data(), request.size(), 0);
  request[0] = 0x08;
  ::send(fd, request.data(), request.size(), 0);
}

// A client that only asks for a pong (RakNet's unconnected ping): the relay makes its record, whose
// removal countdown runs since no connection starts.
void sendPing(int fd) {
  std::vector<std::uint8_t> ping(33, 0);
  ping[0] = 0x01;
  std::copy(std::begin(kMagic), std::end(kMagic), ping.begin() + 9);
  ::send(fd, ping.data(), ping.size(), 0);
}

// A non-blocking socket on a free port of `local`, connected to host:port.
int clientSocket(const char* local, const char* host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in from = loopback(local, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to = loopback(host, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// N clients, each on an address of its own, each keeping `window` frames in flight towards
// host:port for `seconds`. `connect`: each client starts its connection as a real one does.
Result drive(const char* host, std::uint16_t port, int clients, int window, double seconds,
             bool connect = true) {
  std::vector<pollfd> fds;
  for (int i = 0; i < clients; ++i)
    fds.push_back({clientSocket(zarn::bench::nextClientAddress().c_str(), host, port), POLLIN, 0});
  // A data frame with one unreliable game packet 8E A0 carrying its send time.
  std::vector<std::uint8_t> frame(kFrameSize, 0x55);
  frame[0] = 0x84;
  frame[4] = 0x00;
  const std::uint16_t bits = static_cast<std::uint16_t>((kFrameSize - 7) * 8);
  frame[5] = static_cast<std::uint8_t>(bits >> 8);
  frame[6] = static_cast<std::uint8_t>(bits);
  frame[7] = 0x8E;
  frame[8] = 0xA0;
  auto send = [&](int fd) {
    const std::int64_t t = Clock::now().time_since_epoch().count();
    std::memcpy(frame.data() + kTimeOffset, &t, sizeof t);
    ::send(fd, frame.data(), frame.size(), 0);
  };

  // Warm-up: the relay makes each client's record and socket on its first datagram, which opens
  // a connection as a real client's does (ending the removal countdown) or only asks for a pong.
  for (auto& p : fds) {
    if (connect)
      startConnection(p.fd);
    else
      sendPing(p.fd);
    send(p.fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::uint8_t buf[16384];
  for (auto& p : fds)
    while (::recv(p.fd, buf, sizeof buf, 0) > 0) {
    }

  Result r;
  std::vector<int> inflight(fds.size(), 0);
  std::vector<Clock::time_point> lastHeard(fds.size(), Clock::now());
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (std::size_t i = 0; i < fds.size(); ++i)
    for (int w = 0; w < window; ++w) {
      send(fds[i].fd);
      ++inflight[i];
    }
  std::size_t done = 0;
  r.rttMicros.reserve(1 << 20);
  while (Clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 20) < 0) break;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        ssize_t n;
        while ((n = ::recv(fds[i].fd, buf, sizeof buf, 0)) > 0) {
          if (static_cast<std::size_t>(n) < kTimeOffset + 8) continue;
          std::int64_t t;
          std::memcpy(&t, buf + kTimeOffset, sizeof t);
          const auto at = Clock::now();
          r.rttMicros.push_back(
              std::chrono::duration<double, std::micro>(at - Clock::time_point(Clock::duration(t))).count());
          ++done;
          --inflight[i];
          lastHeard[i] = at;
          if (at < end) {
            send(fds[i].fd);
            ++inflight[i];
          }
        }
      } else if (now - lastHeard[i] > std::chrono::milliseconds(100) && now < end) {
        // Datagrams lost on the way (a full socket buffer): refill the window.
        r.lost += static_cast<std::size_t>(std::max(inflight[i], 0));
        inflight[i] = 0;
        for (int w = 0; w < window; ++w) {
          send(fds[i].fd);
          ++inflight[i];
        }
        lastHeard[i] = now;
      }
    }
  }
  r.roundTripsPerSecond =
      static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : fds) ::close(p.fd);
  return r;
}

using zarn::bench::percentile;

double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

// `count` idle players: each sends one frame and starts its connection from an address of its
// own, then stays registered (its socket open) until the end of the run.
class IdlePlayers {
 public:
  IdlePlayers(const char* host, std::uint16_t port, int count) {
    std::vector<std::uint8_t> frame(kFrameSize, 0x55);
    frame[0] = 0x84;
    for (int i = 0; i < count; ++i) {
      const int fd = clientSocket(zarn::bench::nextClientAddress().c_str(), host, port);
      startConnection(fd);
      ::send(fd, frame.data(), frame.size(), 0);
      fds_.push_back(fd);
    }
  }
  ~IdlePlayers() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

}  // namespace

int main(int argc, char** argv) {
  int clients = 8;
  double seconds = 1.0;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc)
      clients = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::max(0.05, std::atof(argv[++i]));
    else if (a == "--frame" && i + 1 < argc)
      kFrameSize = std::clamp<std::size_t>(static_cast<std::size_t>(std::atoi(argv[++i])), 32, 1400);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a.starts_with("--benchmark_min_time")) {
      seconds = 0.2;
      rounds = 1;
    }
  }
  constexpr int kIdlePlayers = 200;

  zarn::bench::EchoSink sink;
  BareForwarder bare(sink.port());
  ZarnRelay zarn(sink.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the relay's session is up

  struct Case {
    std::string name;
    int window;
    bool connect;
    bool idle;
    std::vector<double> bare, zarn;
  };
  std::vector<Case> cases;
  for (bool idle : {false, true})
    for (int window : {4, 32})
      for (bool connect : {true, false})
        if (!idle || connect) cases.push_back(Case{"", window, connect, idle, {}, {}});
  for (Case& c : cases)
    c.name = std::string("window ") + std::to_string(c.window) +
             (c.connect ? ", sends 0x05" : ", never 0x05") + (c.idle ? ", 200 idle" : "");

  // Interleaved rounds, so that a noisy moment of the machine hits both paths alike; the cases
  // with idle players come last, once they are registered.
  std::unique_ptr<IdlePlayers> idleBare, idleZarn;
  for (Case& c : cases) {
    if (c.idle && !idleBare) {
      idleBare = std::make_unique<IdlePlayers>("127.0.0.1", bare.port(), kIdlePlayers);
      idleZarn = std::make_unique<IdlePlayers>("127.0.0.2", zarn.port(), kIdlePlayers);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int round = 0; round < rounds; ++round) {
      c.bare.push_back(
          drive("127.0.0.1", bare.port(), clients, c.window, seconds, c.connect).roundTripsPerSecond);
      c.zarn.push_back(
          drive("127.0.0.2", zarn.port(), clients, c.window, seconds, c.connect).roundTripsPerSecond);
    }
  }
  struct Latency {
    const char* name;
    const char* host;
    std::uint16_t port;
    std::vector<double> rtts;
  };
  std::vector<Latency> latency = {{"direct to sink", "127.0.0.1", sink.port(), {}},
                                  {"bare forwarder", "127.0.0.1", bare.port(), {}},
                                  {"zarn WiFi path", "127.0.0.2", zarn.port(), {}}};
  for (int round = 0; round < rounds; ++round)
    for (Latency& l : latency) {
      const Result r = drive(l.host, l.port, 1, 1, seconds / 2);
      l.rtts.insert(l.rtts.end(), r.rttMicros.begin(), r.rttMicros.end());
    }

  std::printf("relay load: %d clients, %d round(s) of %.2f s per case, %zu-byte frames\n", clients, rounds,
              seconds, kFrameSize);
  std::printf("%-34s %14s %14s %8s\n", "case", "bare trips/s", "zarn trips/s", "ratio");
  for (const Case& c : cases) {
    const double b = median(c.bare), z = median(c.zarn);
    std::printf("%-34s %14.0f %14.0f %8.2f\n", c.name.c_str(), b, z, b > 0 ? z / b : 0.0);
  }
  const double directP50 = percentile(latency[0].rtts, 0.5);
  const double directP99 = percentile(latency[0].rtts, 0.99);
  for (const Latency& l : latency)
    std::printf("%-16s rtt p50 %.1f us, p99 %.1f us\n", l.name, percentile(l.rtts, 0.5),
                percentile(l.rtts, 0.99));
  for (std::size_t i = 1; i < latency.size(); ++i) {
    std::printf("%-16s added per datagram: p50 %.1f us, p99 %.1f us\n", latency[i].name,
                (percentile(latency[i].rtts, 0.5) - directP50) / 2,
                (percentile(latency[i].rtts, 0.99) - directP99) / 2);
  }
  return 0;
}
