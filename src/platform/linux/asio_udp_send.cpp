// Sending: held for the end of a wake-up, sent at once, or queued for writability or a name.
#include <boost/asio/post.hpp>

#include "platform/linux/asio_udp_socket.h"

namespace zarn::platform::linux_impl {
namespace {

// Datagrams that may wait for a full send buffer or a name; more are refused with an error.
constexpr std::size_t kMaxWaitingSends = 1024;

}  // namespace

void AsioUdpSocket::send(std::span<const std::uint8_t> data, std::optional<Duration> timeout) {
  if (isClosed()) return;
  // While the peer's name resolves there is no address to connect to, so the datagram is copied
  // and waits. Its deadline is fixed now, so the time spent resolving counts against it.
  if (peerResolving_) {
    sendViaName(data, {}, 0, true, deadlineAfter(timeout));
    return;
  }
  if (auto ec = ensureBound()) {
    reportSendError(ec);
    return;
  }
  transmit(data, nullptr, deadlineAfter(timeout));
}

void AsioUdpSocket::sendTo(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port,
                           std::optional<Duration> timeout) {
  if (isClosed()) return;
  // A repeated numeric destination skips parsing. Names never enter this cache, and len 0 means
  // that nothing is cached yet.
  if (port != lastDestPort_ || host != lastDestHost_ || lastDest_.len == 0) {
    const auto dest = numericAddress(host, port);
    if (!dest) {
      // A name that resolved once keeps its address for the life of the socket; later sends to it
      // do no new lookup.
      if (auto it = resolvedNames_.find(host); it != resolvedNames_.end()) {
        const auto resolved = SockAddr::from(it->second, port);
        if (auto ec = ensureOpen(resolved.family())) return reportSendError(ec);
        transmit(data, &resolved, deadlineAfter(timeout));
      } else {
        sendViaName(data, host, port, false, deadlineAfter(timeout));
      }
      return;
    }
    lastDest_ = *dest;
    lastDestHost_ = host;
    lastDestPort_ = port;
  }
  // The first destination fixes the socket's family. A later one of the other family fails here
  // with address_family_not_supported.
  if (auto ec = ensureOpen(lastDest_.family())) return reportSendError(ec);
  transmit(data, &lastDest_, deadlineAfter(timeout));
}

void AsioUdpSocket::sendToAddress(std::span<const std::uint8_t> data, const PeerAddress& to,
                                  std::optional<Duration> timeout) {
  if (isClosed()) return;
  if (!to) return UdpSocket::sendToAddress(data, to, timeout);
  const SockAddr dest = SockAddr::from(to);
  if (auto ec = ensureOpen(dest.family())) return reportSendError(ec);
  transmit(data, &dest, deadlineAfter(timeout));
}

// Counts blocked datagrams and those waiting for names together, so both share one limit. Sends
// held by the poller for the end of a wake-up are not in it.
std::size_t AsioUdpSocket::waitingSends() const {
  std::size_t n = sendQueue_.size();
  for (const auto& r : resolutions_) n += r.waiting.size();
  return n;
}

// Picks one of three ways out: held by the poller, sent now, or queued. A null dest means the
// connected peer.
void AsioUdpSocket::transmit(std::span<const std::uint8_t> data, const SockAddr* dest,
                             std::optional<TimePoint> deadline) {
  // With older datagrams still queued, a new one must go behind them, or it would overtake them.
  if (sendQueue_.empty()) {
    if (poller_->holding()) {
      // Inside a wake-up: leaves with the socket's other sends at its end.
      poller_->stage(*this, data, dest, deadline);
      return;
    }
    // An empty datagram returns 0 and is a success too, hence >= 0.
    if (sendNow(data, dest) >= 0) {
      bound_ = true;  // the first send binds a free port
      return;
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK) return reportSendError(sysError(e));
  }
  // The queue cannot keep a null pointer, so an address of len 0 stands for the connected peer;
  // flushQueue() turns it back.
  queueBlocked(data, dest ? *dest : SockAddr{}, deadline);
}

void AsioUdpSocket::queueBlocked(std::span<const std::uint8_t> data, const SockAddr& dest,
                                 std::optional<TimePoint> deadline) {
  // With 1000 datagrams blocked and 24 waiting for names the total is 1024, and the next one is
  // refused with no_buffer_space.
  if (waitingSends() >= kMaxWaitingSends)
    return reportSendError(std::make_error_code(std::errc::no_buffer_space));
  sendQueue_.push_back(Outgoing{std::vector<std::uint8_t>(data.begin(), data.end()), dest, deadline});
  waitWritable();
}

void AsioUdpSocket::waitWritable() {
  if (writeWaiting_ || closed_ || fd_ < 0) return;
  writeWaiting_ = true;
  poller_->watchWritable(slot_, fd_, true);
}

// Sends from the front until the queue is empty or the kernel's buffer is full again. A full
// buffer leaves the front datagram in place and writeWaiting_ set, so order is kept and the next
// event resumes there.
void AsioUdpSocket::flushQueue() {
  if (!writeWaiting_) return;
  while (!sendQueue_.empty()) {
    Outgoing& out = sendQueue_.front();
    if (out.deadline && Clock::now() > *out.deadline) {
      sendQueue_.pop_front();
      reportSendError(std::make_error_code(std::errc::timed_out));
      continue;
    }
    const ssize_t n = sendNow(out.data, out.dest.len ? &out.dest : nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the next writability event goes on
    // Saved before pop_front(), which frees memory and may change errno.
    const int e = errno;
    sendQueue_.pop_front();
    if (n < 0) reportSendError(sysError(e));
  }
  writeWaiting_ = false;
  // The watch ends once the queue is empty; the next blocked send starts it again through
  // waitWritable().
  if (!closed_ && fd_ >= 0) poller_->watchWritable(slot_, fd_, false);
  finishClosingIfDrained();
}

void AsioUdpSocket::reportSendError(std::error_code ec) {
  // The weak reference lets the socket be destroyed before the report runs. A socket in
  // closeAfterSending() still gets reports until it is really closed.
  asio::post(io_, [weak = weak_from_this(), ec] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (self->callbacks_.onSendError) {
      // While the depth is above zero, a close() made inside the callback leaves callbacks_ alone,
      // so the running function is not destroyed under itself; finishCallback() drops them
      // afterwards.
      ++self->callbackDepth_;
      self->callbacks_.onSendError(*self, ec);
      self->finishCallback();
    }
    // The send consumed the kernel's pending refusal, so the queued receive would never hear of
    // it: it gets the refusal too.
    if (ec == std::errc::connection_refused && self->pending_ && !self->closed_) self->completeWithError(ec);
  });
}

// Sends to a name already being looked up join its entry, so one lookup serves them all. The
// returned reference points into a vector and holds only until resolutions_ next changes.
AsioUdpSocket::Resolution& AsioUdpSocket::resolve(const std::string& host) {
  for (auto& r : resolutions_)
    if (r.host == host) return r;
  resolutions_.push_back(Resolution{host, {}, false, 0});
  if (!resolver_) resolver_ = std::make_unique<udp::resolver>(io_);
  // Only the address is wanted from the lookup; the port comes from each waiting datagram or from
  // connectPort.
  resolver_->async_resolve(host, "0",
                           [weak = weak_from_this(), host](const boost::system::error_code& ec,
                                                           const udp::resolver::results_type& results) {
                             if (auto self = weak.lock()) self->onResolved(host, ec, results);
                           });
  return resolutions_.back();
}

void AsioUdpSocket::sendViaName(std::span<const std::uint8_t> data, const std::string& host,
                                std::uint16_t port, bool toPeer, std::optional<TimePoint> deadline) {
  if (waitingSends() >= kMaxWaitingSends)
    return reportSendError(std::make_error_code(std::errc::no_buffer_space));
  Unresolved u{std::vector<std::uint8_t>(data.begin(), data.end()), port, toPeer, deadline};
  if (toPeer) {
    // The host is empty for a send() to the peer, so the entry is found by connectAfter.
    // peerResolving_ is set only while one entry carries that mark.
    for (auto& r : resolutions_) {
      if (r.connectAfter) {
        r.waiting.push_back(std::move(u));
        return;
      }
    }
    return;
  }
  resolve(host).waiting.push_back(std::move(u));
}

void AsioUdpSocket::onResolved(const std::string& host, const boost::system::error_code& ec,
                               const udp::resolver::results_type& results) {
  if (closed_) return;
  auto it =
      std::find_if(resolutions_.begin(), resolutions_.end(), [&](const auto& r) { return r.host == host; });
  if (it == resolutions_.end()) return;
  // Taken out of the list first: the datagrams stop counting towards the limit, and
  // finishClosingIfDrained() no longer sees this lookup as open.
  Resolution r = std::move(*it);
  resolutions_.erase(it);
  if (r.connectAfter) peerResolving_ = false;

  // The socket's own family when it has one, else IPv4 first.
  std::optional<asio::ip::address> chosen;
  const int want = fd_ >= 0 ? family_ : AF_INET;
  for (const auto& entry : results) {
    const auto a = entry.endpoint().address();
    if ((a.is_v4() ? AF_INET : AF_INET6) == want) {
      chosen = a;
      break;
    }
    if (!chosen && fd_ < 0) chosen = a;
  }
  if (ec || !chosen) {
    const std::error_code failure = ec ? toStd(ec) : std::make_error_code(std::errc::address_not_available);
    // One report for each waiting datagram, as if each had failed by itself.
    for (std::size_t i = 0; i < r.waiting.size(); ++i) reportSendError(failure);
    finishClosingIfDrained();
    return;
  }
  resolvedNames_[host] = *chosen;
  // The connection comes before the loop below, because datagrams with toPeer set are sent without
  // an address.
  if (r.connectAfter) {
    const auto peer = SockAddr::from(*chosen, r.connectPort);
    if (connectTo(peer, chosen->to_string(), r.connectPort)) peer_.reset();
  }
  for (auto& u : r.waiting) {
    if (u.deadline && Clock::now() > *u.deadline) {
      reportSendError(std::make_error_code(std::errc::timed_out));
      continue;
    }
    if (u.toPeer) {
      if (auto e = ensureBound()) {
        reportSendError(e);
        continue;
      }
      transmit(u.data, nullptr, u.deadline);
    } else {
      const auto dest = SockAddr::from(*chosen, u.port);
      if (auto e = ensureOpen(dest.family())) {
        reportSendError(e);
        continue;
      }
      transmit(u.data, &dest, u.deadline);
    }
  }
  finishClosingIfDrained();
}

void AsioUdpSocket::finishClosingIfDrained() {
  // Completes a closeAfterSending(). It is called wherever the queue or the lookups may have run
  // out, and both must be empty, since a finished lookup can still put datagrams into the queue.
  // Datagrams the poller holds need no check, as close() flushes them.
  if (closingAfterSend_ && sendQueue_.empty() && resolutions_.empty()) close();
}

}  // namespace zarn::platform::linux_impl
