#include "relay/hole_punch.h"

#include <algorithm>
#include <array>

namespace zarn::relay {

HolePunch::Step HolePunch::tick(const std::optional<std::string>& wifiAddress, std::uint16_t localPort) {
  const std::int32_t n = ++holePunchCount_;
  if (n <= kServerFilledRequests) return Step{Action::request, punchRequestForServer(), kTickInterval};
  if (n <= kLastOfferTick && wifiAddress)
    return Step{Action::request, punchOffer(*wifiAddress, localPort), kTickInterval};
  return Step{Action::giveUp, {}, std::nullopt};
}

namespace {
// A dotted address's four numbers (none for any other text), so that "10.0.0.010" and "10.0.0.10"
// are one address.
std::optional<std::array<int, 4>> dottedNumbers(std::string_view text) {
  if (!isDottedIPv4(text)) return std::nullopt;
  std::array<int, 4> n{};
  std::size_t i = 0;
  for (const char c : text) {
    if (c == '.')
      ++i;
    else
      n[i] = n[i] * 10 + (c - '0');
  }
  return n;
}
}  // namespace

bool mayProbe(const PunchAddress& target, const PunchTargetRules& rules) {
  const auto to = dottedNumbers(target.host);
  if (!to || target.port == 0) return false;
  if ((*to)[0] == 0) return false;  // 0.0.0.0/8 is this machine
  const bool loopback = (*to)[0] == 127;
  if (loopback && !rules.relayOnLoopback) return false;
  if (target.port == rules.gamePort && dottedNumbers(rules.gameHost) == to) return false;
  if (loopback) return true;  // a loopback relay server: every peer is on this machine
  return std::none_of(rules.ownAddresses.begin(), rules.ownAddresses.end(),
                      [&](const std::string& own) { return dottedNumbers(own) == to; });
}

void ProbedPeers::probed(std::string_view id, const PunchAddress& to, platform::TimePoint now) {
  Key key{std::string(id), to.host, to.port};
  if (auto it = at_.find(key); it != at_.end()) {
    it->second = now;
    return;
  }
  if (at_.size() >= kMaxPeers) {
    std::erase_if(at_, [&](const auto& kv) { return kv.second + kHold <= now; });
    if (at_.size() >= kMaxPeers)
      at_.erase(std::min_element(at_.begin(), at_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  at_.emplace(std::move(key), now);
}

bool ProbedPeers::wasProbed(std::string_view id, std::string_view host, std::uint16_t port,
                            platform::TimePoint now) const {
  const auto it = at_.find(Key{std::string(id), std::string(host), port});
  return it != at_.end() && now < it->second + kHold;
}

}  // namespace zarn::relay
