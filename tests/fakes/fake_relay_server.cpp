/*
 * Handles each incoming datagram in onDatagram(): parse and check it, then either register the
 * sender or forward the payload to the registered target. The maps and counters are shared with
 * the test's queries under one mutex.
 */
#include "fakes/fake_relay_server.h"

#include "fakes/server_bound.h"
#include "relay/relay_message.h"

namespace zarn::fakes {

FakeRelayServer::FakeRelayServer(const std::string& address, std::string salt)
    : UdpPeer(address, 0), salt_(std::move(salt)) {}

// Stops the peer while the maps and mutex used by onDatagram() still exist; they are destroyed
// before the base destructor runs.
FakeRelayServer::~FakeRelayServer() {
  stop();
}

std::optional<FakeRelayServer::Endpoint> FakeRelayServer::registered(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = registered_.find(id);
  if (it == registered_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeRelayServer::controlsFrom(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = controls_.find(id);
  return it == controls_.end() ? 0 : it->second;
}

std::size_t FakeRelayServer::forwarded(std::uint8_t type) const {
  std::lock_guard lock(mutex_);
  const auto it = forwarded_.find(type);
  return it == forwarded_.end() ? 0 : it->second;
}

std::size_t FakeRelayServer::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void FakeRelayServer::onDatagram(const SeenDatagram& d) {
  const auto message = parseServerBound(d.data, salt_);
  std::unique_lock lock(mutex_);
  if (!message) {
    ++refused_;
    return;
  }
  if (message->control()) {
    // A later control message replaces the address, so forwarding follows the sender's latest
    // port.
    registered_[message->senderId] = {d.host, d.port};
    ++controls_[message->senderId];
    return;
  }
  if (message->type == relay::kSrvPunchRequest && dropPunchRequests_) return;
  const auto target = registered_.find(message->target);
  // Messages to an unknown target vanish without counting as refused or forwarded.
  if (target == registered_.end()) return;
  // Copied so that the address can be used after unlocking, when the map may change.
  const Endpoint to = target->second;
  ++forwarded_[message->type];
  lock.unlock();

  util::Bytes payload = message->payload;
  if (message->type == relay::kSrvPunchRequest && payload == util::Bytes{0x00})
    payload = util::toBytes(d.host + "," + std::to_string(d.port));
  sendTo(relay::receivedForm(message->type, message->senderId, payload), to.host, to.port);
}

}  // namespace zarn::fakes
