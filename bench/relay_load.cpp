// Relay load: N clients send data frames through the WiFi path of the hosting relay to a sink that
// stands in for the game and echoes every datagram; the same through a bare UDP forwarder (one
// socket per client towards the sink, no processing) and straight to the sink, all in one run.
//
// Reports, for each path, round trips per second with a window of datagrams in flight per client
// (every round trip is two datagrams through the forwarder), and the round-trip time of one client
// with one datagram in flight, so that no queueing behind other datagrams is counted. The latency a forwarder
// adds per datagram is half the difference between its round-trip percentile and the direct one (a round trip
// crosses it twice).
//
// Loopback only. Usage: bench_relay_load [--clients N] [--seconds S] [--benchmark_min_time=X]
// (the last, as CTest passes it, makes a short run).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/hosting.h"
#include "config/protocol.h"
#include "loopback_echo.h"
#include "platform/documents.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"
#include "platform/settings.h"
#include "relay/hosting_relay.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameSize = 120;
constexpr std::size_t kTimeOffset = 9;  // frame header 4, flags 1, bits 2, wrapper 1, id 1

sockaddr_in loopback(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

std::uint16_t freePort(const char* address) {
  asio::io_context io;
  udp::socket s(io, {asio::ip::make_address(address), 0});
  return s.local_endpoint().port();
}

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

struct NoTable : zarn::platform::PortTable {
  std::optional<std::vector<zarn::platform::UdpTableEntry>> read() override { return std::nullopt; }
};
struct NoInterfaces : zarn::platform::InterfaceAddresses {
  std::optional<std::vector<zarn::platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

// The hosting relay on its own main queue thread, in a session whose game is the sink and whose
// WiFi socket listens on 127.0.0.2. The fake player is there too (its login goes nowhere: the
// sink only echoes).
class ZarnRelay {
 public:
  explicit ZarnRelay(std::uint16_t sinkPort)
      : wifiPort_(freePort("127.0.0.2")),
        dir_(std::filesystem::temp_directory_path() / ("zarn-relay-load-" + std::to_string(::getpid()))),
        settings_(nlohmann::json{{"gameHost", "127.0.0.1"},
                                 {"gamePort", sinkPort},
                                 {"wifiAddress", "127.0.0.2"},
                                 {"wifiPort", wifiPort_}}),
        documents_((std::filesystem::create_directories(dir_), dir_)),
        udp_(queue_),
        protocol_(settings_, documents_, script_, http_),
        hosting_(settings_, documents_, script_),
        relay_(zarn::relay::Sessions::Platform{queue_, udp_, table_, interfaces_}, settings_, protocol_,
               hosting_) {
    queue_.post([this] {
      protocol_.getFailsafeData();
      protocol_.loadProtocolConfig(false);
      hosting_.loadHostingConfig();
      relay_.sessions().setAppActive(false);
      relay_.sessions().worldStart();
    });
    thread_ = std::thread([this] { queue_.run(); });
  }
  ~ZarnRelay() {
    queue_.post([this] { relay_.sessions().worldEnd(); });
    queue_.stop();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return wifiPort_; }

 private:
  std::uint16_t wifiPort_;
  std::filesystem::path dir_;
  zarn::platform::Settings settings_;
  zarn::platform::Documents documents_;
  zarn::platform::linux_impl::AsioQueue queue_;
  zarn::platform::linux_impl::AsioUdpFactory udp_;
  zarn::platform::fake::RecordingScriptSink script_;
  zarn::platform::fake::FakeHttpClient http_;
  NoTable table_;
  NoInterfaces interfaces_;
  zarn::config::ProtocolState protocol_;
  zarn::config::HostingConfigs hosting_;
  zarn::relay::HostingRelay relay_;
  std::thread thread_;
};

struct Result {
  double roundTripsPerSecond = 0;
  std::vector<double> rttMicros;
  std::size_t lost = 0;
};

// N clients on 127.0.0.3, each keeping `window` frames in flight towards host:port for `seconds`.
Result drive(const char* host, std::uint16_t port, int clients, int window, double seconds) {
  std::vector<pollfd> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local = loopback("127.0.0.3", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to = loopback(host, port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back({fd, POLLIN, 0});
  }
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

  // Warm-up: the relay makes each client's record and socket on its first datagram; the open
  // connection request that follows, as a real client sends it, ends the removal countdown.
  std::vector<std::uint8_t> request1(64, 0);
  request1[0] = 0x05;
  for (auto& p : fds) {
    send(p.fd);
    ::send(p.fd, request1.data(), request1.size(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::uint8_t buf[2048];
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

}  // namespace

int main(int argc, char** argv) {
  int clients = 8;
  double seconds = 2.0;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc)
      clients = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::max(0.05, std::atof(argv[++i]));
    else if (a.starts_with("--benchmark_min_time")) {
      seconds = 0.2;
      rounds = 1;
    }
  }
  constexpr int kWindow = 32;

  zarn::bench::EchoSink sink;
  BareForwarder bare(sink.port());
  ZarnRelay zarn(sink.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the relay's session is up

  struct Path {
    const char* name;
    const char* host;
    std::uint16_t port;
    std::vector<double> rates;
    std::vector<double> rtts;
    std::size_t lost = 0;
  };
  std::vector<Path> paths = {{"direct to sink", "127.0.0.1", sink.port(), {}, {}},
                             {"bare forwarder", "127.0.0.1", bare.port(), {}, {}},
                             {"zarn WiFi path", "127.0.0.2", zarn.port(), {}, {}}};
  // Interleaved rounds, so that a noisy moment of the machine hits every path alike.
  for (int round = 0; round < rounds; ++round) {
    for (Path& p : paths) {
      Result load = drive(p.host, p.port, clients, kWindow, seconds);
      p.rates.push_back(load.roundTripsPerSecond);
      p.lost += load.lost;
      Result latency = drive(p.host, p.port, 1, 1, seconds / 2);
      p.rtts.insert(p.rtts.end(), latency.rttMicros.begin(), latency.rttMicros.end());
    }
  }

  std::printf("relay load: %d clients, window %d, %d round(s) of %.2f s, %zu-byte frames\n", clients, kWindow,
              rounds, seconds, kFrameSize);
  std::printf("%-16s %14s %14s %10s %10s %8s\n", "path", "round trips/s", "datagrams/s", "rtt p50", "rtt p99",
              "lost");
  for (const Path& p : paths) {
    const double rate = median(p.rates);
    std::printf("%-16s %14.0f %14.0f %8.1fus %8.1fus %8zu\n", p.name, rate, 2 * rate, percentile(p.rtts, 0.5),
                percentile(p.rtts, 0.99), p.lost);
  }
  const double directP50 = percentile(paths[0].rtts, 0.5);
  const double directP99 = percentile(paths[0].rtts, 0.99);
  for (std::size_t i = 1; i < paths.size(); ++i) {
    std::printf("%-16s added per datagram: p50 %.1f us, p99 %.1f us\n", paths[i].name,
                (percentile(paths[i].rtts, 0.5) - directP50) / 2,
                (percentile(paths[i].rtts, 0.99) - directP99) / 2);
  }
  std::printf("throughput ratio zarn / bare forwarder: %.2f\n",
              median(paths[2].rates) / median(paths[1].rates));
  return 0;
}
