#include "relay/hole_punch.h"

#include "relay/relay_message.h"

namespace zarn::relay {

HolePunch::Step HolePunch::tick(const WifiAddress& wifiAddress, std::uint16_t localPort) {
  const std::int32_t n = ++holePunchCount_;
  if (n <= kServerFilledRequests) return Step{Action::request, punchRequestForServer(), kTickInterval};
  if (n <= kLastOfferTick) {
    if (const auto address = wifiAddress ? wifiAddress() : std::nullopt)
      return Step{Action::request, punchOffer(*address, localPort), kTickInterval};
  }
  return Step{Action::giveUp, {}, std::nullopt};
}

}  // namespace zarn::relay
