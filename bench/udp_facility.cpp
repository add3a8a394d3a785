// The UDP facility's own cost: an echo on the facility (queue a receive, answer the sender from
// the callback, queue the next receive) against a bare blocking echo thread, both on loopback.
//
// Reports round trips per second with a window of datagrams in flight, the round-trip time with
// one in flight, and the heap allocations the facility made per echoed datagram (counted by this
// program's operator new while the echo runs).
//
// Usage: bench_udp_facility [--seconds S] [--benchmark_min_time=X] (the last, as CTest passes it,
// makes a short run).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "counting_new.h"
#include "loopback_echo.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zarn::platform;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class FacilityEcho {
 public:
  FacilityEcho() : factory_(queue_) {
    UdpCallbacks cb;
    cb.onDatagram = [this](UdpSocket& s, std::span<const std::uint8_t> d, const std::string& host,
                           std::uint16_t port) {
      s.sendTo(d, host, port);
      s.receiveOnce();
      echoed_.fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    socket_ = factory_.create(cb);
    socket_->bind("127.0.0.1", 0);
    port_ = socket_->localPort();
    socket_->receiveOnce();
    thread_ = std::thread([this] { queue_.run(); });
  }
  ~FacilityEcho() {
    queue_.post([this] { socket_->close(); });
    queue_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t echoed() const { return echoed_.load(); }

 private:
  linux_impl::AsioQueue queue_;
  linux_impl::AsioUdpFactory factory_;
  UdpSocketPtr socket_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> echoed_{0};
  std::thread thread_;
};

struct Result {
  double perSecond = 0;
  std::vector<double> rtt;
};

// One client socket keeping `window` datagrams of `size` bytes in flight for `seconds`.
Result drive(std::uint16_t port, int window, double seconds, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in to = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::uint8_t> out(size, 0x5A), in(16384);
  auto send = [&] {
    const std::int64_t t = Clock::now().time_since_epoch().count();
    std::memcpy(out.data(), &t, sizeof t);
    ::send(fd, out.data(), out.size(), 0);
  };
  Result r;
  r.rtt.reserve(1 << 20);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < window; ++i) send();
  std::size_t done = 0;
  auto lastHeard = start;
  pollfd p{fd, POLLIN, 0};
  while (Clock::now() < end) {
    if (::poll(&p, 1, 20) < 0) break;
    ssize_t n;
    while ((n = ::recv(fd, in.data(), in.size(), 0)) > 0) {
      std::int64_t t;
      std::memcpy(&t, in.data(), sizeof t);
      lastHeard = Clock::now();
      r.rtt.push_back(
          std::chrono::duration<double, std::micro>(lastHeard - Clock::time_point(Clock::duration(t)))
              .count());
      ++done;
      if (lastHeard < end) send();
    }
    if (Clock::now() - lastHeard > std::chrono::milliseconds(100)) {  // lost on the way: refill
      for (int i = 0; i < window; ++i) send();
      lastHeard = Clock::now();
    }
  }
  r.perSecond = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return r;
}

using zarn::bench::percentile;

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(0.05, std::atof(argv[++i]));
    if (a.starts_with("--benchmark_min_time")) seconds = 0.2;
  }
  zarn::bench::EchoSink bare;
  FacilityEcho facility;
  std::printf("%-10s %12s %10s %10s\n", "echo", "datagrams/s", "rtt p50", "rtt p99");
  for (const auto& [name, port] : {std::pair{"bare", bare.port()}, std::pair{"facility", facility.port()}}) {
    const Result load = drive(port, 32, seconds, 120);
    const Result latency = drive(port, 1, seconds / 2, 120);
    std::printf("%-10s %12.0f %8.1fus %8.1fus\n", name, load.perSecond, percentile(latency.rtt, 0.5),
                percentile(latency.rtt, 0.99));
  }
  // Allocations while the facility echoes a known number of datagrams (the client's own
  // vectors are made before counting starts).
  const std::uint64_t echoedBefore = facility.echoed();
  const std::uint64_t allocBefore = zarn::bench::allocationCount.load();
  const Result counted = drive(facility.port(), 8, seconds / 4, 1400);
  const std::uint64_t echoed = facility.echoed() - echoedBefore;
  const std::uint64_t allocated = zarn::bench::allocationCount.load() - allocBefore;
  std::printf("facility: %llu allocations over %llu echoed datagrams (%.3f per datagram; %zu rtt samples)\n",
              static_cast<unsigned long long>(allocated), static_cast<unsigned long long>(echoed),
              echoed ? static_cast<double>(allocated) / static_cast<double>(echoed) : 0.0,
              counted.rtt.size());
  return 0;
}
