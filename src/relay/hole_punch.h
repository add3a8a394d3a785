// NAT hole punching of a relay join as a pure machine on the caller's clock.
//
// The joiner asks the host, through the relay server, to send it a probe (a punch request) every
// 0.25 s: first 23 requests whose address the relay server fills in (the joiner's public address
// as the server sees it), then, while the joiner has a WiFi address, 24 offers of that address and
// the relay socket's port for a host on the same network. When no probe has come by then (or at
// once after the 23 requests without WiFi), punching gives up and the join goes through the relay
// server.
//
// The adapter (RelayServer) calls tick() once at the join and then whenever wakeIn says, sends what
// it answers as a punch request, and on giving up registers with the relay server. A probe ends
// punching in the adapter; this machine only counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_queue.h"
#include "relay/relay_message.h"
#include "util/bytes.h"

namespace zarn::relay {

class HolePunch {
 public:
  static constexpr std::int32_t kServerFilledRequests = 23;
  static constexpr std::int32_t kLastOfferTick = 47;
  static constexpr platform::Duration kTickInterval = std::chrono::milliseconds(250);

  enum class Action {
    request,  // send `payload` as a punch request to the host
    giveUp,   // register with the relay server and keep the registration alive
  };
  struct Step {
    Action action = Action::giveUp;
    util::Bytes payload;
    // When the next tick is due; none once punching has given up.
    std::optional<platform::Duration> wakeIn;
  };

  // A new join: the next tick is tick 1.
  void start() { holePunchCount_ = 0; }
  // The next tick offers the WiFi address: the caller looks it up for that tick only.
  bool nextTickOffers() const {
    return holePunchCount_ >= kServerFilledRequests && holePunchCount_ < kLastOfferTick;
  }
  // Tick n = holePunchCount + 1. `wifiAddress` is the address found for a tick that offers it
  // (none: no WiFi), `localPort` the relay socket's port, offered with it.
  Step tick(const std::optional<std::string>& wifiAddress, std::uint16_t localPort);

  std::int32_t holePunchCount() const { return holePunchCount_; }

 private:
  std::int32_t holePunchCount_ = 0;
};

// The host's side of punching: where a probe may go, and which peers it probed.
//
// A punch request reaches the host through the relay server and names the address to probe: the
// joiner's public address as the server filled it in, or an address the joiner offers. Whoever can
// get a request through the relay server chooses that address, so a probe goes only where one
// joiner can be: not to this machine (its own addresses, 0.0.0.0/8, the game's port), not to many
// hosts at once (the broadcast addresses, 255.255.255.255 and those of this machine's subnets, and
// multicast 224.0.0.0/4), not to the reserved 240.0.0.0/4, and not to loopback, unless the relay
// server itself is on loopback (a relay server on this machine, where every peer is local too).
struct PunchTargetRules {
  std::vector<std::string> ownAddresses;        // this machine's IPv4 addresses
  std::vector<std::string> broadcastAddresses;  // the broadcast addresses of its subnets
  bool relayOnLoopback = false;
  std::string gameHost;
  std::uint16_t gamePort = 0;
};
bool mayProbe(const PunchAddress& target, const PunchTargetRules& rules);

// How many probes punch requests may draw, beyond where they go: a joiner punches with one request
// every 0.25 s, 47 at most (HolePunch), so at most kPerAddressBurst probes go to one address (all
// its ports) at once and kPerAddressPerSecond a second after that, and at most kPerJoinerPerPunch
// to one joiner id within kPunchWindow, the time one punch takes and a little more. What would
// need more is a flood that the relay server passed on, not a joiner. Bounded: at most kMaxEntries
// addresses and ids are remembered (the entries that have run out go first, then the oldest).
class ProbeBudget {
 public:
  static constexpr double kPerAddressPerSecond = 8.0;
  static constexpr double kPerAddressBurst = 8.0;
  static constexpr std::int32_t kPerJoinerPerPunch = HolePunch::kLastOfferTick;
  static constexpr platform::Duration kPunchWindow = std::chrono::seconds(15);
  static constexpr std::size_t kMaxEntries = 4096;

  // True, and the probe counted, when one more probe for `joinerId` to `host` is within bounds.
  bool allow(std::string_view joinerId, std::string_view host, platform::TimePoint now);
  void clear();

 private:
  struct Bucket {
    double tokens = kPerAddressBurst;
    platform::TimePoint at{};
  };
  struct Window {
    platform::TimePoint start{};
    std::int32_t probes = 0;
  };
  std::map<std::string, Bucket, std::less<>> byAddress_;
  std::map<std::string, Window, std::less<>> byJoiner_;
};

// The (sender id, address) pairs the host probed after the relay server forwarded the sender's
// punch request. Only such an address may speak for that id in the direct form until the player's
// record is made; each pair is kept for kHold after its last probe, and at most kMaxPeers pairs
// (the oldest probe makes room).
class ProbedPeers {
 public:
  static constexpr std::size_t kMaxPeers = 1024;
  static constexpr platform::Duration kHold = std::chrono::seconds(60);

  void probed(std::string_view id, const PunchAddress& to, platform::TimePoint now);
  bool wasProbed(std::string_view id, std::string_view host, std::uint16_t port,
                 platform::TimePoint now) const;
  void clear() { at_.clear(); }
  std::size_t size() const { return at_.size(); }

 private:
  struct Key {
    std::string id;
    std::string host;
    std::uint16_t port = 0;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, platform::TimePoint> at_;
};

}  // namespace zarn::relay
