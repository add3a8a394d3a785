// One socket of the UDP facility on Linux (asio_udp.h says what it promises). Its work is kept in
// three files by concern: asio_udp_socket.cpp opens, binds, connects and closes it,
// asio_udp_send.cpp sends (and resolves names), asio_udp_receive.cpp receives.
// Shared by the files of the facility only.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/udp_address.h"
#include "platform/linux/udp_poller.h"
#include "platform/udp.h"

namespace zarn::platform::linux_impl {

class AsioUdpSocket final : public UdpSocket, public std::enable_shared_from_this<AsioUdpSocket> {
 public:
  AsioUdpSocket(std::shared_ptr<UdpPoller> poller, UdpCallbacks callbacks)
      : poller_(std::move(poller)), io_(poller_->io()), callbacks_(std::move(callbacks)) {}
  ~AsioUdpSocket() override { close(); }

  std::error_code bind(std::uint16_t port) override { return bind("0.0.0.0", port); }
  std::error_code bind(const std::string& address, std::uint16_t port) override;
  std::error_code bindShared(const std::string& address, std::uint16_t port,
                             std::optional<std::uint32_t> owner = std::nullopt) override;
  std::error_code connect(const std::string& host, std::uint16_t port) override;
  void send(std::span<const std::uint8_t> data, std::optional<Duration> timeout = {}) override;
  void sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
              std::optional<Duration> timeout = {}) override;
  void sendToAddress(std::span<const std::uint8_t> data, const PeerAddress& to,
                     std::optional<Duration> timeout = {}) override;
  void receiveOnce(std::optional<Duration> timeout = {}) override;
  void close() override;
  void closeAfterSending() override;
  bool isClosed() const override { return closed_ || closingAfterSend_; }
  std::uint16_t localPort() const override;
  std::string localAddress() const override;
  std::optional<std::pair<std::string, std::uint16_t>> connectedPeer() const override;

  std::optional<std::uint64_t> inode() const;

  // From the poller.
  void onReadable() {
    readable_ = true;
    readLoop();
  }
  void onWritable() { flushQueue(); }
  // A held send the kernel would not take now: it waits for writability like any other.
  void queueBlocked(std::span<const std::uint8_t> data, const SockAddr& dest,
                    std::optional<TimePoint> deadline);
  void reportSendError(std::error_code ec);
  void markBound() { bound_ = true; }
  int fd() const { return fd_; }

 private:
  std::error_code bindAt(const std::string& address, std::uint16_t port, bool shared,
                         std::optional<std::uint32_t> owner = std::nullopt);
  // A datagram that could not leave at once.
  struct Outgoing {
    std::vector<std::uint8_t> data;
    SockAddr dest;  // len 0: the connected peer
    std::optional<TimePoint> deadline;
  };
  // A datagram waiting for a host name to resolve.
  struct Unresolved {
    std::vector<std::uint8_t> data;
    std::uint16_t port = 0;
    bool toPeer = false;  // sent with send() while the peer's name resolves
    std::optional<TimePoint> deadline;
  };
  struct Resolution {
    std::string host;
    std::vector<Unresolved> waiting;
    bool connectAfter = false;
    std::uint16_t connectPort = 0;
  };

  bool batched() const { return static_cast<bool>(callbacks_.onBatch); }
  std::error_code ensureOpen(int family, std::optional<std::uint32_t> owner = std::nullopt);
  std::error_code ensureBound();
  std::error_code connectTo(const SockAddr& peer, const std::string& host, std::uint16_t port);
  static std::optional<TimePoint> deadlineAfter(std::optional<Duration> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
  }
  std::size_t waitingSends() const;

  // One non-blocking send to `dest`, or to the connected peer when it is null; -1 with errno set
  // when the kernel refused it.
  ssize_t sendNow(std::span<const std::uint8_t> data, const SockAddr* dest) {
    ssize_t n;
    do {
      n = dest ? ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, dest->get(), dest->len)
               : ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void transmit(std::span<const std::uint8_t> data, const SockAddr* dest, std::optional<TimePoint> deadline);
  void waitWritable();
  void flushQueue();
  void sendViaName(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
                   bool toPeer, std::optional<TimePoint> deadline);
  Resolution& resolve(const std::string& host);
  void onResolved(const std::string& host, const boost::system::error_code& ec,
                  const udp::resolver::results_type& r);
  void finishClosingIfDrained();

  void scheduleRead();
  void readLoop();
  void readOne(int& budget);
  void readBatch(int& budget);
  void readFailed(int e, int& budget);
  void deliver(std::span<const std::uint8_t> data, const sockaddr_storage& from, socklen_t fromLen);
  void countOversized(std::size_t count) {
    if (callbacks_.drops) callbacks_.drops->add(util::DropReason::truncated, count);
  }
  void completeWithError(std::error_code ec);
  void armTimer();
  void onTimer();
  void finishCallback() {
    if (--callbackDepth_ == 0 && closed_) callbacks_ = {};
  }

  std::shared_ptr<UdpPoller> poller_;
  asio::io_context& io_;
  int fd_ = -1;
  int slot_ = -1;
  UdpCallbacks callbacks_;
  int family_ = AF_UNSPEC;
  bool bound_ = false;
  bool closed_ = false;
  bool closingAfterSend_ = false;
  int callbackDepth_ = 0;

  // Receive state.
  bool pending_ = false;
  bool readable_ = false;            // input waits that the last read did not take (edge-triggered)
  std::uint64_t receiveSerial_ = 0;  // counts receiveOnce() calls, to see one made inside a callback
  bool inReadLoop_ = false;
  bool readScheduled_ = false;
  std::optional<TimePoint> deadline_;
  // The time-out timer is lazy: it stays armed at the earliest deadline and, when it fires early
  // (the receive was renewed with a later deadline), re-arms itself, so renewing a receive on
  // every datagram costs no timer cancellation. Made on the first receive with a time-out.
  std::unique_ptr<asio::steady_timer> timer_;
  bool timerArmed_ = false;
  TimePoint timerExpiry_{};
  std::uint64_t timerGeneration_ = 0;
  // The last sender, kept as text so that repeated datagrams from one peer format nothing.
  sockaddr_storage lastFrom_{};
  socklen_t lastFromLen_ = 0;
  std::string lastHost_;
  std::uint16_t lastPort_ = 0;

  // Send state.
  int stagedHead_ = -1;  // held sends (UdpPoller), in order
  int stagedTail_ = -1;
  std::deque<Outgoing> sendQueue_;
  bool writeWaiting_ = false;
  std::string lastDestHost_;  // the last numeric destination, parsed once
  std::uint16_t lastDestPort_ = 0;
  SockAddr lastDest_;
  std::optional<std::pair<std::string, std::uint16_t>> peer_;
  bool peerResolving_ = false;
  std::unique_ptr<udp::resolver> resolver_;
  std::vector<Resolution> resolutions_;
  std::map<std::string, asio::ip::address, std::less<>> resolvedNames_;

  friend class UdpPoller;
};

}  // namespace zarn::platform::linux_impl
