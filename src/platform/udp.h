// The UDP socket facility: event-loop sockets whose callbacks run on the main queue.
//
// A socket hears nothing until its owner queues a receive; each queued receive delivers at most
// one datagram (or one receive error) and must be queued again for the next. A receive may carry
// a time-out: when it expires the receive-error callback gets UdpErrc::receiveTimeout. A
// connected socket whose peer refuses datagrams reports std::errc::connection_refused to the
// receive-error callback (and to the send-error callback for the send that met the refusal).
// Errors are compared as std::errc values plus the facility's own time-out code.
//
// A socket with a batch callback (UdpCallbacks::onBatch) keeps its receive queued and is handed
// all that waits at each wake-up at once. Datagrams sent while a batch is handled may leave
// together once the wake-up's batches are done (one system call per socket), in the order sent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/main_queue.h"
#include "util/drop_counts.h"

namespace zarn::platform {

inline constexpr std::size_t kMaxDatagram = 16384;

// The facility's own error codes (the receive time-out keeps the facility's number 5).
enum class UdpErrc { receiveTimeout = 5, closed = 6 };
const std::error_category& udpCategory();
inline std::error_code make_error_code(UdpErrc e) {
  return {static_cast<int>(e), udpCategory()};
}

class UdpSocket;
using UdpSocketPtr = std::shared_ptr<UdpSocket>;

// A peer's numeric address and port in fixed size: compared and hashed without allocating.
struct PeerAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::uint16_t port = 0;
  std::uint8_t family = 0;  // 4 or 6; 0 when the host is not a numeric address

  bool operator==(const PeerAddress&) const = default;
  explicit operator bool() const { return family != 0; }
  // A dotted IPv4 or textual IPv6 host; family 0 for anything else.
  static PeerAddress fromText(const std::string& host, std::uint16_t port);
  std::size_t hash() const;
};

// One datagram of a received batch. The bytes and the host text belong to the socket layer and
// stay valid for the batch callback only.
struct ReceivedDatagram {
  std::span<const std::uint8_t> data;
  const std::string* host = nullptr;
  std::uint16_t port = 0;
  PeerAddress from;
};

struct UdpCallbacks {
  // A received datagram; answering true completes the pending receive, false keeps waiting for
  // another datagram under the same receive (and its original time-out). A receive queued from
  // inside the callback replaces the one it was called for, whatever the answer.
  std::function<bool(UdpSocket&, std::span<const std::uint8_t> data, const std::string& host,
                     std::uint16_t port)>
      onDatagram;
  std::function<void(UdpSocket&, std::error_code)> onReceiveError;
  std::function<void(UdpSocket&, std::error_code)> onSendError;
  // When set, onDatagram is not used: a queued receive stays queued after each datagram (it ends
  // only with a receive error, a time-out or close), and everything the socket reads at one
  // wake-up comes here as one batch, in arrival order. The batch handler may close the socket;
  // it then stops at the datagram it is on.
  std::function<void(UdpSocket&, std::span<const ReceivedDatagram>)> onBatch;
  // Where the socket counts what it drops itself (none: not counted): a datagram larger than
  // kMaxDatagram is dropped whole, never handed on cut short, and counts as DropReason::truncated
  // (the receive goes on). Counts, not a callback: every socket carries it.
  util::DropCounts* drops = nullptr;
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Binding to port 0 picks a free port. An unbound socket binds to a free port on first use.
  virtual std::error_code bind(std::uint16_t port) = 0;
  virtual std::error_code bind(const std::string& address, std::uint16_t port) = 0;
  // Binds where other sockets of one user may hold the same address and port as well
  // (SO_REUSEPORT on each: Linux lets only sockets of one owner share a port that way, so another
  // user's program cannot bind beside them). `owner` is the user the socket is made as, the one
  // whose sockets it stands beside (none: this process's user); a socket not yet bound is made
  // again as that user. By default a plain bind.
  virtual std::error_code bindShared(const std::string& address, std::uint16_t port,
                                     std::optional<std::uint32_t> owner = std::nullopt) {
    (void)owner;
    return bind(address, port);
  }
  virtual std::error_code connect(const std::string& host, std::uint16_t port) = 0;

  // Sends to the connected peer. A send time-out bounds how long the datagram may wait to leave.
  virtual void send(std::span<const std::uint8_t> data, std::optional<Duration> timeout = {}) = 0;
  virtual void sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
                      std::optional<Duration> timeout = {}) = 0;
  // The same to a numeric address (family 4 or 6) without text; by default through sendTo.
  virtual void sendToAddress(std::span<const std::uint8_t> data, const PeerAddress& to,
                             std::optional<Duration> timeout = {});

  // Queues one receive (a second call while one is pending only updates its time-out).
  virtual void receiveOnce(std::optional<Duration> timeout = {}) = 0;

  // Closes now; pending sends and the pending receive are dropped, no callback follows.
  virtual void close() = 0;
  // Closes once the sends already queued have left.
  virtual void closeAfterSending() = 0;
  virtual bool isClosed() const = 0;

  virtual std::uint16_t localPort() const = 0;
  virtual std::string localAddress() const = 0;
  // Connected peer, when connected.
  virtual std::optional<std::pair<std::string, std::uint16_t>> connectedPeer() const = 0;
};

class UdpFactory {
 public:
  virtual ~UdpFactory() = default;
  virtual UdpSocketPtr create(UdpCallbacks callbacks) = 0;
  // Kernel socket inodes of every open socket this factory made (for the port table, which
  // must not count our own sockets).
  virtual std::vector<std::uint64_t> ownSocketInodes() const = 0;
};

}  // namespace zarn::platform

template <>
struct std::is_error_code_enum<zarn::platform::UdpErrc> : std::true_type {};
