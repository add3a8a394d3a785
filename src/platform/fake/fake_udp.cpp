/*
 * Simulates UDP sockets in memory, with time-outs and deferred deliveries run by the factory's
 * queue. receiveOnce() opens a receive; an arrival then reaches the callbacks through complete()
 * or completeBatch(), either straight from a deliver call or by way of inbox_ and a task that
 * takeFromInbox() posts. Sends are recorded, and with routing on, route() also posts them to a
 * matching socket of the same factory. The factory holds its sockets weakly, so their owners
 * decide how long they live.
 */
#include "platform/fake/fake_udp.h"

#include <algorithm>

namespace zarn::platform::fake {

FakeUdpSocket::FakeUdpSocket(FakeUdpFactory& factory, UdpCallbacks callbacks, std::uint64_t inode)
    : factory_(factory), callbacks_(std::move(callbacks)), inode_(inode) {}

FakeUdpSocket::~FakeUdpSocket() = default;

std::error_code FakeUdpSocket::bind(std::uint16_t port) {
  return bind("0.0.0.0", port);
}

std::error_code FakeUdpSocket::bind(const std::string& address, std::uint16_t port) {
  if (closed_) return UdpErrc::closed;
  // Logged before the checks below, so a refused bind shows up too, but not one on a closed
  // socket.
  binds_.push_back({address, port});
  if (port_ != 0) return std::make_error_code(std::errc::invalid_argument);  // already bound
  if (auto it = factory_.bindFailures_.find(port); it != factory_.bindFailures_.end()) return it->second;
  // These failures apply to bind() alone, while bindFailures_ also stops bindShared(). A test can
  // so make the plain bind of a port fail and the shared one succeed.
  if (auto it = factory_.plainBindFailures_.find(port); it != factory_.plainBindFailures_.end())
    return it->second;
  // Port 0 asks for a free port, which nextFreePort() picks, so there is nothing to compare.
  if (port != 0 && factory_.portInUse(port, this)) return std::make_error_code(std::errc::address_in_use);
  address_ = address;
  port_ = port != 0 ? port : factory_.nextFreePort();
  return {};
}

// Unlike bind(), this skips the port-in-use check, so several sockets may hold one port.
std::error_code FakeUdpSocket::bindShared(const std::string& address, std::uint16_t port,
                                          std::optional<std::uint32_t> owner) {
  if (closed_) return UdpErrc::closed;
  sharedOwner_ = owner;
  binds_.push_back({address, port});
  if (port_ != 0) return std::make_error_code(std::errc::invalid_argument);  // already bound
  if (auto it = factory_.bindFailures_.find(port); it != factory_.bindFailures_.end()) return it->second;
  address_ = address;
  port_ = port != 0 ? port : factory_.nextFreePort();
  return {};
}

std::error_code FakeUdpSocket::connect(const std::string& host, std::uint16_t port) {
  if (closed_) return UdpErrc::closed;
  connects_.push_back({host, port});
  // An unbound socket gets a local port here, as it does on its first send or receive.
  ensureBound();
  peer_ = Endpoint{host, port};
  return {};
}

std::optional<std::pair<std::string, std::uint16_t>> FakeUdpSocket::connectedPeer() const {
  if (!peer_) return std::nullopt;
  return std::make_pair(peer_->host, peer_->port);
}

void FakeUdpSocket::ensureBound() {
  // Port 0 stands for "not bound yet", which is also how the bind calls recognise a second bind.
  if (port_ == 0) port_ = factory_.nextFreePort();
}

void FakeUdpSocket::send(std::span<const std::uint8_t> data, std::optional<Duration> timeout) {
  if (closed_) return;
  ensureBound();
  recordSend(data, std::nullopt, timeout);
  // Without a peer the send is recorded but goes nowhere.
  if (peer_) factory_.route(*this, data, peer_->host, peer_->port);
}

void FakeUdpSocket::sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
                           std::optional<Duration> timeout) {
  if (closed_) return;
  ensureBound();
  recordSend(data, Endpoint{host, port}, timeout);
  factory_.route(*this, data, host, port);
}

void FakeUdpSocket::recordSend(std::span<const std::uint8_t> data, std::optional<Endpoint> to,
                               std::optional<Duration> timeout) {
  sent_.push_back(Sent{std::vector<std::uint8_t>(data.begin(), data.end()), std::move(to), timeout});
}

void FakeUdpSocket::receiveOnce(std::optional<Duration> timeout) {
  if (closed_) return;
  ensureBound();
  // complete() compares the length of this log to notice a receive started inside a callback, so
  // every accepted call must add an entry.
  receiveLog_.push_back(timeout);
  pendingTimeout_ = timeout;
  armTimer(timeout);
  if (pending_) return;  // only the time-out changes
  pending_ = true;
  // Earlier arrivals come through a queued task, so no callback runs inside receiveOnce().
  if (!inbox_.empty()) takeFromInbox();
}

void FakeUdpSocket::armTimer(std::optional<Duration> timeout) {
  // The old timer goes first even when no new one follows: no time-out means waiting without
  // limit.
  timer_.cancel();
  if (!timeout) return;
  // A weak reference, so a running timer does not keep an abandoned socket alive.
  std::weak_ptr<FakeUdpSocket> weak = weak_from_this();
  timer_ = factory_.queue_.startTimer(*timeout, [weak] {
    if (auto self = weak.lock()) self->onTimeout();
  });
}

void FakeUdpSocket::onTimeout() {
  if (closed_ || !pending_) return;
  complete(make_error_code(UdpErrc::receiveTimeout));
}

void FakeUdpSocket::takeFromInbox() {
  // One task at a time is enough, since it posts the next one itself while arrivals remain.
  if (inboxScheduled_) return;
  inboxScheduled_ = true;
  std::weak_ptr<FakeUdpSocket> weak = weak_from_this();
  factory_.queue_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before any callback runs, so a receive started there can post a new task.
    self->inboxScheduled_ = false;
    // The socket may have closed or finished its receive between the post and this run.
    if (self->closed_ || !self->pending_ || self->inbox_.empty()) return;
    if (self->batched() && std::holds_alternative<Datagram>(self->inbox_.front())) {
      std::vector<Datagram> batch;
      // Takes the leading run of datagrams and stops at an error, to keep the order. With A, B,
      // error, C waiting, one batch brings A and B and the next task brings the error. That ends
      // the receive, so C stays until a new receiveOnce().
      while (!self->inbox_.empty() && std::holds_alternative<Datagram>(self->inbox_.front())) {
        batch.push_back(std::move(std::get<Datagram>(self->inbox_.front())));
        self->inbox_.pop_front();
      }
      self->completeBatch(batch);
    } else {
      Arrival next = std::move(self->inbox_.front());
      self->inbox_.pop_front();
      self->complete(std::move(next));
    }
    if (self->pending_ && !self->inbox_.empty()) self->takeFromInbox();
  });
}

bool FakeUdpSocket::deliver(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port) {
  if (closed_) return false;
  Datagram d{std::vector<std::uint8_t>(data.begin(), data.end()), Endpoint{host, port}};
  // Even with a receive waiting, a datagram queues behind earlier arrivals so that it cannot
  // overtake them. On an open socket, false therefore means kept for later, not lost.
  if (!pending_ || !inbox_.empty()) {
    inbox_.push_back(std::move(d));
    return false;
  }
  if (batched()) {
    completeBatch(std::span<const Datagram>(&d, 1));
  } else {
    complete(std::move(d));
  }
  return true;
}

bool FakeUdpSocket::deliverBatch(std::vector<Incoming> batch) {
  if (closed_) return false;
  // Worked out before the pushes below, which would make inbox_ non-empty. Where batches are off,
  // a true result means a receive was waiting; the callbacks still run later, from the queue.
  const bool now = pending_ && inbox_.empty();
  if (now && batched()) {
    std::vector<Datagram> datagrams;
    for (auto& in : batch) datagrams.push_back(Datagram{std::move(in.data), std::move(in.from)});
    completeBatch(datagrams);
    return true;
  }
  for (auto& in : batch) inbox_.push_back(Datagram{std::move(in.data), std::move(in.from)});
  if (now) takeFromInbox();
  return now;
}

// Leaves pending_ and the timer as they are, unlike complete(): one receive goes on through many
// batches until an error, a time-out or close() ends it.
void FakeUdpSocket::completeBatch(std::span<const Datagram> batch) {
  auto self = shared_from_this();  // a callback may drop the last reference
  std::vector<ReceivedDatagram> received;
  received.reserve(batch.size());
  std::size_t oversized = 0;
  for (const Datagram& d : batch) {
    if (d.data.size() > kMaxDatagram) {
      ++oversized;  // dropped whole, as the real facility does
      continue;
    }
    // The entry points into `batch` rather than copying it, so what the callback gets is valid
    // only during the call.
    received.push_back(ReceivedDatagram{std::span<const std::uint8_t>(d.data), &d.from.host, d.from.port,
                                        PeerAddress::fromText(d.from.host, d.from.port)});
  }
  if (oversized > 0) countOversized(oversized);
  if (!received.empty()) {
    ++callbackDepth_;
    callbacks_.onBatch(*this, received);
    finishCallback();
  }
  // The callback may have closed the socket or let more arrivals queue up, so the state is read
  // again.
  if (pending_ && !closed_ && !inbox_.empty()) takeFromInbox();
}

bool FakeUdpSocket::deliverError(std::error_code error) {
  if (closed_) return false;
  if (!pending_ || !inbox_.empty()) {
    inbox_.push_back(error);
    return false;
  }
  complete(error);
  return true;
}

void FakeUdpSocket::failSend(std::error_code error) {
  // A failed send leaves pending_ and the timer alone, so a waiting receive continues.
  if (closed_ || !callbacks_.onSendError) return;
  auto self = shared_from_this();
  ++callbackDepth_;
  callbacks_.onSendError(*this, error);
  finishCallback();
}

void FakeUdpSocket::complete(Arrival arrival) {
  auto self = shared_from_this();  // a callback may drop the last reference
  if (const auto* d = std::get_if<Datagram>(&arrival); d && d->data.size() > kMaxDatagram) {
    // Dropped whole, as the real facility does; the receive goes on.
    countOversized(1);
    if (!inbox_.empty()) takeFromInbox();
    return;
  }
  // Cleared before the callback, so that a receiveOnce() made inside it counts as a new receive
  // and not as a change of time-out.
  pending_ = false;
  const std::size_t receivesBefore = receiveLog_.size();
  // Stays true for errors and for a missing datagram handler, so both end the receive; only
  // onDatagram returning false keeps it open.
  bool done = true;
  ++callbackDepth_;
  if (auto* d = std::get_if<Datagram>(&arrival)) {
    if (callbacks_.onDatagram)
      done = callbacks_.onDatagram(*this, std::span<const std::uint8_t>(d->data), d->from.host, d->from.port);
  } else if (callbacks_.onReceiveError) {
    callbacks_.onReceiveError(*this, std::get<std::error_code>(arrival));
  }
  finishCallback();
  // If the log had 1 entry and the handler called receiveOnce(), it now has 2. Going on would
  // cancel the timer that the new call has just armed.
  if (closed_ || receiveLog_.size() != receivesBefore) return;  // a new receive owns the timer now
  if (done) {
    timer_.cancel();
    return;
  }
  // The handler kept waiting: the same receive goes on under its original time-out.
  pending_ = true;
  if (!inbox_.empty()) takeFromInbox();
}

void FakeUdpSocket::finishCallback() {
  // Callbacks can nest, so the depth must be back at 0 before they are dropped; destroying a
  // function that is still running would take its captures from under it.
  if (--callbackDepth_ == 0 && closed_) callbacks_ = {};
}

void FakeUdpSocket::close() {
  if (closed_) return;
  closed_ = true;
  pending_ = false;
  timer_.cancel();
  inbox_.clear();
  // Dropping the callbacks breaks reference cycles through captured owners; while one of them
  // runs, they are dropped once it returns.
  if (callbackDepth_ == 0) callbacks_ = {};
}

void FakeUdpSocket::closeAfterSending() {
  // Sends leave at once here, so nothing is left to wait for.
  closedAfterSending_ = true;
  close();
}

UdpSocketPtr FakeUdpFactory::create(UdpCallbacks callbacks) {
  auto socket = std::make_shared<FakeUdpSocket>(*this, std::move(callbacks), nextInode_++);
  // Entries of destroyed sockets are cleared out here, on each creation; the lookups skip them in
  // the meantime.
  std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  sockets_.push_back(socket);
  return socket;
}

std::vector<std::uint64_t> FakeUdpFactory::ownSocketInodes() const {
  std::vector<std::uint64_t> out;
  for (const auto& s : sockets())
    if (!s->isClosed()) out.push_back(s->inode());
  return out;
}

std::vector<std::shared_ptr<FakeUdpSocket>> FakeUdpFactory::sockets() const {
  std::vector<std::shared_ptr<FakeUdpSocket>> out;
  for (const auto& w : sockets_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

std::shared_ptr<FakeUdpSocket> FakeUdpFactory::last() const {
  // Searches from the newest back. A closed socket still counts as long as somebody holds it.
  for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it)
    if (auto s = it->lock()) return s;
  return nullptr;
}

std::shared_ptr<FakeUdpSocket> FakeUdpFactory::boundTo(std::uint16_t port) const {
  for (const auto& s : sockets())
    if (!s->isClosed() && s->localPort() == port) return s;
  return nullptr;
}

std::vector<std::shared_ptr<FakeUdpSocket>> FakeUdpFactory::connectedTo(const std::string& host,
                                                                        std::uint16_t port) const {
  std::vector<std::shared_ptr<FakeUdpSocket>> out;
  for (const auto& s : sockets()) {
    if (s->isClosed() || !s->peer_) continue;
    if (s->peer_->host == host && s->peer_->port == port) out.push_back(s);
  }
  return out;
}

std::uint16_t FakeUdpFactory::nextFreePort() {
  for (;;) {
    const std::uint16_t port = nextPort_++;
    // Port 0 would read as unbound, so a counter that has run over to 0 starts again at 50000.
    if (nextPort_ == 0) nextPort_ = 50000;
    if (!portInUse(port, nullptr)) return port;
  }
}

bool FakeUdpFactory::portInUse(std::uint16_t port, const FakeUdpSocket* except) const {
  // Only ports are compared, not addresses: port 5000 on one local address makes it taken on every
  // other.
  for (const auto& s : sockets())
    if (s.get() != except && !s->isClosed() && s->localPort() == port) return true;
  return false;
}

void FakeUdpFactory::route(const FakeUdpSocket& from, std::span<const std::uint8_t> data,
                           const std::string& host, std::uint16_t port) {
  if (!routing_) return;
  std::shared_ptr<FakeUdpSocket> target;
  for (const auto& s : sockets()) {
    // The sender is left out, so a socket never receives what it sends to its own port.
    if (s.get() == &from || s->isClosed() || s->localPort() != port) continue;
    const bool anyAddress = s->localAddress() == "0.0.0.0";
    if ((anyAddress && host == "127.0.0.1") || s->localAddress() == host) {
      target = s;
      break;
    }
  }
  if (!target) return;
  std::weak_ptr<FakeUdpSocket> weak = target;
  const std::string fromHost = from.localAddress() == "0.0.0.0" ? "127.0.0.1" : from.localAddress();
  // Delivery waits for the queue, so the receiver's callbacks never run inside the sender's call.
  // The bytes are copied because the caller's span may be gone by then, and a target destroyed in
  // the meantime is skipped.
  queue_.post([weak, bytes = std::vector<std::uint8_t>(data.begin(), data.end()), fromHost,
               fromPort = from.localPort()] {
    if (auto s = weak.lock()) s->deliver(bytes, fromHost, fromPort);
  });
}

}  // namespace zarn::platform::fake
