// An in-memory UDP facility for tests. Nothing touches the network: a socket records what it is
// asked to do (binds, connects, sends with their destination and time-out, queued receives with
// their time-outs) and a test hands it datagrams and errors.
//
// Receive semantics follow the real facility: a datagram or error reaches the callbacks only while
// a receive is queued; one that arrives without a queued receive waits in the socket's inbox (as in
// a kernel buffer) and is delivered on the main queue after the next receiveOnce(). A receive
// time-out runs on the main queue's clock, so with a ManualQueue it fires inside advance().
//
// With routing on, a datagram sent to 127.0.0.1 (or to the bound address) at the local port of
// another open fake socket lands in that socket's inbox, so two sides can talk in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/udp.h"

namespace zarn::platform::fake {

class FakeUdpFactory;

class FakeUdpSocket final : public UdpSocket, public std::enable_shared_from_this<FakeUdpSocket> {
 public:
  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
  };
  struct Sent {
    std::vector<std::uint8_t> data;
    std::optional<Endpoint> to;  // none: sent to the connected peer
    std::optional<Duration> timeout;
  };

  FakeUdpSocket(FakeUdpFactory& factory, UdpCallbacks callbacks, std::uint64_t inode);
  ~FakeUdpSocket() override;

  // UdpSocket
  std::error_code bind(std::uint16_t port) override;
  std::error_code bind(const std::string& address, std::uint16_t port) override;
  // Shares the port with what holds it already (the fake keeps no addresses apart).
  std::error_code bindShared(const std::string& address, std::uint16_t port,
                             std::optional<std::uint32_t> owner = std::nullopt) override;
  std::error_code connect(const std::string& host, std::uint16_t port) override;
  void send(std::span<const std::uint8_t> data, std::optional<Duration> timeout = {}) override;
  void sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
              std::optional<Duration> timeout = {}) override;
  void receiveOnce(std::optional<Duration> timeout = {}) override;
  void close() override;
  void closeAfterSending() override;
  bool isClosed() const override { return closed_; }
  std::uint16_t localPort() const override { return port_; }
  std::string localAddress() const override { return address_; }
  std::optional<std::pair<std::string, std::uint16_t>> connectedPeer() const override;

  // Test side. deliver() returns true when the datagram reached onDatagram at once (a receive was
  // queued), false when it waits in the inbox (or the socket is closed and it was dropped).
  bool deliver(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port);
  bool deliver(const std::vector<std::uint8_t>& data, const std::string& host, std::uint16_t port) {
    return deliver(std::span<const std::uint8_t>(data), host, port);
  }
  // Several datagrams arriving at one wake-up: a socket with a batch callback hears them in one
  // batch; one without hears them one by one, as queued receives allow.
  struct Incoming {
    std::vector<std::uint8_t> data;
    Endpoint from;
  };
  bool deliverBatch(std::vector<Incoming> batch);
  // A receive error (std::errc::connection_refused, ...) for the queued receive, or the next one.
  bool deliverError(std::error_code error);
  // Reports a send failure to onSendError at once (as the real facility does for a failed send).
  void failSend(std::error_code error);

  bool receivePending() const { return pending_; }
  // Time-out of the queued receive (none: waits without end, or nothing queued).
  std::optional<Duration> pendingTimeout() const { return pending_ ? pendingTimeout_ : std::nullopt; }
  // Every receiveOnce() call in order, with its time-out.
  const std::vector<std::optional<Duration>>& receiveLog() const { return receiveLog_; }
  const std::vector<Endpoint>& binds() const { return binds_; }
  // The owner the last shared bind asked for (none: this process's user, or no shared bind).
  std::optional<std::uint32_t> sharedOwner() const { return sharedOwner_; }
  const std::vector<Endpoint>& connects() const { return connects_; }
  const std::vector<Sent>& sent() const { return sent_; }
  void clearSent() { sent_.clear(); }
  bool closedAfterSending() const { return closedAfterSending_; }
  std::size_t inboxSize() const { return inbox_.size(); }
  std::uint64_t inode() const { return inode_; }

 private:
  struct Datagram {
    std::vector<std::uint8_t> data;
    Endpoint from;
  };
  using Arrival = std::variant<Datagram, std::error_code>;
  bool batched() const { return static_cast<bool>(callbacks_.onBatch); }

  void ensureBound();
  void armTimer(std::optional<Duration> timeout);
  void onTimeout();
  void takeFromInbox();
  // Delivers one arrival to the queued receive; the receive is complete unless onDatagram answers
  // false and nothing queued a new receive meanwhile.
  void complete(Arrival arrival);
  // Hands datagrams to the batch callback; the receive stays queued unless it closed the socket.
  void completeBatch(std::span<const Datagram> batch);
  void recordSend(std::span<const std::uint8_t> data, std::optional<Endpoint> to,
                  std::optional<Duration> timeout);
  void finishCallback();
  void countOversized(std::size_t count) {
    if (callbacks_.drops) callbacks_.drops->add(util::DropReason::truncated, count);
  }

  FakeUdpFactory& factory_;
  UdpCallbacks callbacks_;
  std::uint64_t inode_;
  std::string address_ = "0.0.0.0";
  std::uint16_t port_ = 0;
  std::optional<Endpoint> peer_;
  bool closed_ = false;
  bool closedAfterSending_ = false;
  bool pending_ = false;
  bool inboxScheduled_ = false;
  int callbackDepth_ = 0;
  std::optional<Duration> pendingTimeout_;
  TimerHandle timer_;
  std::deque<Arrival> inbox_;
  std::vector<std::optional<Duration>> receiveLog_;
  std::vector<Endpoint> binds_;
  std::optional<std::uint32_t> sharedOwner_;
  std::vector<Endpoint> connects_;
  std::vector<Sent> sent_;

  friend class FakeUdpFactory;
};

class FakeUdpFactory final : public UdpFactory {
 public:
  explicit FakeUdpFactory(MainQueue& queue) : queue_(queue) {}

  UdpSocketPtr create(UdpCallbacks callbacks) override;
  std::vector<std::uint64_t> ownSocketInodes() const override;

  MainQueue& queue() const { return queue_; }

  // Every socket made so far that is still alive, in the order made.
  std::vector<std::shared_ptr<FakeUdpSocket>> sockets() const;
  std::shared_ptr<FakeUdpSocket> last() const;
  // The open socket bound to that local port, or null.
  std::shared_ptr<FakeUdpSocket> boundTo(std::uint16_t port) const;
  // Open sockets connected to host:port, in the order made.
  std::vector<std::shared_ptr<FakeUdpSocket>> connectedTo(const std::string& host, std::uint16_t port) const;

  // Makes bind() to that port fail with the error (for example std::errc::address_in_use).
  void failBind(std::uint16_t port, std::error_code error) { bindFailures_[port] = error; }
  // Makes only a plain bind() to that port fail, as where another program's socket holds it
  // without address reuse: bindShared() goes through.
  void failPlainBind(std::uint16_t port, std::error_code error) { plainBindFailures_[port] = error; }
  // Delivers sends between fake sockets (see the top of this file).
  void setRouting(bool on) { routing_ = on; }

 private:
  friend class FakeUdpSocket;
  std::uint16_t nextFreePort();
  bool portInUse(std::uint16_t port, const FakeUdpSocket* except) const;
  void route(const FakeUdpSocket& from, std::span<const std::uint8_t> data, const std::string& host,
             std::uint16_t port);

  MainQueue& queue_;
  std::vector<std::weak_ptr<FakeUdpSocket>> sockets_;
  std::map<std::uint16_t, std::error_code> bindFailures_;
  std::map<std::uint16_t, std::error_code> plainBindFailures_;
  std::uint16_t nextPort_ = 50000;
  std::uint64_t nextInode_ = 900000;
  bool routing_ = false;
};

}  // namespace zarn::platform::fake
