// A relay server of our own for loopback tests, behaving as the system expects the real one to:
// it takes relayed and control messages, checks their digest (SHA-256 of the body and the salt),
// registers the sender's address under the own id of a control message, and passes a relayed
// message to the address registered under its target in the received form (type, sender id, 01,
// payload). A punch request whose payload is the single 00 byte reaches the target with the
// requester's address as this server sees it ("host,port"). It can drop punch requests, which
// forces joiners onto the relayed path.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/udp_peer.h"

namespace zarn::fakes {

class FakeRelayServer : public UdpPeer {
 public:
  FakeRelayServer(const std::string& address, std::string salt);
  ~FakeRelayServer() override;

  void setDropPunchRequests(bool drop) { dropPunchRequests_ = drop; }

  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
  };
  // The address registered under `id`, if any.
  std::optional<Endpoint> registered(const std::string& id) const;
  // Control messages (registrations and keep-alives) from `id` so far.
  std::size_t controlsFrom(const std::string& id) const;
  // Messages of `type` passed on so far.
  std::size_t forwarded(std::uint8_t type) const;
  // Datagrams refused for a bad digest or form.
  std::size_t refused() const;

 protected:
  void onDatagram(const SeenDatagram& d) override;

 private:
  std::string salt_;
  std::atomic<bool> dropPunchRequests_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Endpoint> registered_;
  std::map<std::string, std::size_t> controls_;
  std::map<std::uint8_t, std::size_t> forwarded_;
  std::size_t refused_ = 0;
};

}  // namespace zarn::fakes
