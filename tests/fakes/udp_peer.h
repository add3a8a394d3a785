// A UDP endpoint on a loopback address with its own I/O thread, the base of the fake game and the
// fake clients. Every datagram it receives is recorded (time, source, bytes) and handed to
// onDatagram() on the I/O thread; tests read the record and wait on it from their own thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/bytes.h"

namespace zarn::fakes {

using SteadyClock = std::chrono::steady_clock;

struct SeenDatagram {
  SteadyClock::time_point at;
  std::string host;
  std::uint16_t port = 0;
  util::Bytes data;
};

// Whether any of `seen` begins with the message identifier `id`.
bool hasId(const std::vector<SeenDatagram>& seen, std::uint8_t id);
// The first of `seen` that does, if any.
std::optional<SeenDatagram> firstWithId(const std::vector<SeenDatagram>& seen, std::uint8_t id);

class UdpPeer {
 public:
  // Binds address:port (0 picks a free port) and starts the I/O thread.
  UdpPeer(const std::string& address, std::uint16_t port);
  virtual ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // A link of `each` delay each way, as a peer far away has: what it sends leaves that much later,
  // and what comes is seen (recorded, handed on) that much later. Set before the peer's traffic.
  void setLinkDelay(std::chrono::milliseconds each) { linkDelay_ = each; }
  // A link that loses `permille` of the datagrams each way, at random (1000: a link that is down).
  // Lost sends are still recorded in sent(); lost datagrams never reach seen().
  void setLinkLoss(int permille) { lossPermille_ = permille; }
  const std::string& address() const { return address_; }

  // Thread-safe; the datagram leaves from the I/O thread in call order.
  void sendTo(util::Bytes data, const std::string& host, std::uint16_t port);

  std::vector<SeenDatagram> seen() const;
  // What left through sendTo (host and port are the destination's).
  std::vector<SeenDatagram> sent() const;
  // Waits until pred(seen) holds or the time-out passes; answers whether it held.
  bool waitFor(const std::function<bool(const std::vector<SeenDatagram>&)>& pred,
               std::chrono::milliseconds timeout) const;

 protected:
  // Runs on the I/O thread for every datagram, after it has been recorded and before waiters are
  // woken (so that what it records is seen by their predicates).
  virtual void onDatagram(const SeenDatagram&) {}
  // Runs fn on the I/O thread (after `delay` when given).
  void post(std::function<void()> fn);
  void postAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  // Closes the socket (on the I/O thread): the port refuses from then on.
  void closeSocket();
  // Call first in the destructor of a subclass whose onDatagram uses its members.
  void stop();

 private:
  void receive();
  void received(SeenDatagram d);

  std::string address_;
  std::uint16_t port_ = 0;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint from_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers_;
  std::thread thread_;
  std::atomic<std::chrono::milliseconds> linkDelay_{std::chrono::milliseconds::zero()};
  std::atomic<int> lossPermille_{0};
  std::mt19937 lossDraws_{0x10557};  // I/O thread only
  bool lost();                       // I/O thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SeenDatagram> seen_;
  std::vector<SeenDatagram> sent_;
};

}  // namespace zarn::fakes
