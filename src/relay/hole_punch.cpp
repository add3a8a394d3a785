/*
 * Paces a joiner's punch requests and limits the probes a host sends in answer. The joiner's side
 * is a bare tick counter. On the host's side mayProbe() judges the target address without keeping
 * state, while ProbeBudget and ProbedPeers keep time-stamped maps of bounded size. Both maps
 * measure age against the caller's clock and drop entries that ran out only when they are full, so
 * each lookup has to check the age itself.
 */
#include "relay/hole_punch.h"

#include <algorithm>
#include <array>

namespace zarn::relay {

HolePunch::Step HolePunch::tick(const std::optional<std::string>& wifiAddress, std::uint16_t localPort) {
  // Counted from 1: ticks 1 to 23 are filled in by the server, 24 to 47 carry offers, and 48 gives
  // up. An offer tick that finds no WiFi address gives up right there, even after earlier offers.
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
  // The loop below depends on this test: it moves the index at every dot and takes any other
  // character for a digit, so a fourth dot would write past the array.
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
  if ((*to)[0] == 0) return false;    // 0.0.0.0/8 is this machine
  if ((*to)[0] >= 224) return false;  // multicast, reserved and the limited broadcast
  const bool loopback = (*to)[0] == 127;
  if (loopback && !rules.relayOnLoopback) return false;
  // Stands before the loopback return so that the game's own port stays closed to probes there
  // too. A game host that is not a dotted address yields none and so matches no target.
  if (target.port == rules.gamePort && dottedNumbers(rules.gameHost) == to) return false;
  if (loopback) return true;  // a loopback relay server: every peer is on this machine
  const auto is = [&](const std::string& address) { return dottedNumbers(address) == to; };
  return std::none_of(rules.ownAddresses.begin(), rules.ownAddresses.end(), is) &&
         std::none_of(rules.broadcastAddresses.begin(), rules.broadcastAddresses.end(), is);
}

namespace {
// Makes room for one more entry: the entries that ran out first, then the oldest.
template <typename Map, typename Stale, typename Age>
void makeRoom(Map& map, std::size_t max, Stale stale, Age age) {
  if (map.size() < max) return;
  std::erase_if(map, stale);
  if (map.size() < max) return;
  map.erase(std::min_element(map.begin(), map.end(),
                             [&](const auto& a, const auto& b) { return age(a.second) < age(b.second); }));
}
}  // namespace

bool ProbeBudget::allow(std::string_view joinerId, std::string_view host, platform::TimePoint now) {
  auto address = byAddress_.find(host);
  if (address == byAddress_.end()) {
    // One second refills an empty bucket (8 tokens at 8 a second), so forgetting an entry that old
    // loses nothing: a new one starts full as well.
    makeRoom(
        byAddress_, kMaxEntries, [&](const auto& e) { return now - e.second.at >= std::chrono::seconds(1); },
        [](const Bucket& b) { return b.at; });
    address = byAddress_.emplace(std::string(host), Bucket{kPerAddressBurst, now}).first;
  }
  Bucket& bucket = address->second;
  const double seconds = std::chrono::duration<double>(now - bucket.at).count();
  // With 3 tokens left, 0.25 s adds 2 and gives 5. A clock reading before the last one adds
  // nothing instead of taking tokens away.
  bucket.tokens = std::min(kPerAddressBurst, bucket.tokens + std::max(0.0, seconds) * kPerAddressPerSecond);
  // Moved on for a refused request too, since the time up to now has already been credited.
  bucket.at = now;
  if (bucket.tokens < 1.0) return false;

  auto joiner = byJoiner_.find(joinerId);
  if (joiner == byJoiner_.end()) {
    makeRoom(
        byJoiner_, kMaxEntries, [&](const auto& e) { return now - e.second.start >= kPunchWindow; },
        [](const Window& w) { return w.start; });
    joiner = byJoiner_.emplace(std::string(joinerId), Window{now, 0}).first;
  }
  Window& window = joiner->second;
  // The window is fixed, not sliding: it runs from the joiner's first counted request, and the
  // first one 15 s or more later opens a new one.
  if (now - window.start >= kPunchWindow) window = Window{now, 0};
  if (window.probes >= kPerJoinerPerPunch) return false;

  // Both counts change only here, so a request refused for its joiner costs the address no token.
  ++window.probes;
  bucket.tokens -= 1.0;
  return true;
}

void ProbeBudget::clear() {
  byAddress_.clear();
  byJoiner_.clear();
}

void ProbedPeers::probed(std::string_view id, const PunchAddress& to, platform::TimePoint now) {
  Key key{std::string(id), to.host, to.port};
  // A known pair is renewed before any room is made, so a full map loses no entry to a repeated
  // probe.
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
  // At exactly kHold the pair has run out, the same limit by which probed() erases.
  return it != at_.end() && now < it->second + kHold;
}

}  // namespace zarn::relay
