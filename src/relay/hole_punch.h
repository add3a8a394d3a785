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
#include <functional>
#include <optional>
#include <string>

#include "platform/main_queue.h"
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

  // Finds the WiFi address (asked only for the ticks that offer it).
  using WifiAddress = std::function<std::optional<std::string>()>;

  // A new join: the next tick is tick 1.
  void start() { holePunchCount_ = 0; }
  // Tick n = holePunchCount + 1. `localPort` is the relay socket's port, offered with the address.
  Step tick(const WifiAddress& wifiAddress, std::uint16_t localPort);

  std::int32_t holePunchCount() const { return holePunchCount_; }

 private:
  std::int32_t holePunchCount_ = 0;
};

}  // namespace zarn::relay
