/*
 * Reads a datagram laid out as digest, target, 0x00, type byte, sender id, delimiter and payload,
 * rejecting it unless the salted digest of everything behind the digest matches.
 */
#include "fakes/server_bound.h"

#include <algorithm>

#include "relay/relay_message.h"

namespace zarn::fakes {

std::optional<ServerBoundMessage> parseServerBound(util::ByteView datagram, std::string_view salt) {
  constexpr std::uint8_t kTargetEnd = 0x00;
  if (datagram.size() < relay::kRelayDigestSize) return std::nullopt;
  const util::ByteView body = datagram.subspan(relay::kRelayDigestSize);
  const relay::RelayDigest expected = relay::relayDigest(body, salt);
  if (!std::equal(expected.begin(), expected.end(), datagram.begin())) return std::nullopt;
  const auto targetEnd = std::find(body.begin(), body.end(), kTargetEnd);
  // A type byte must follow the target's end, which keeps the reads at targetEnd + 1 and + 2
  // within the body.
  if (targetEnd == body.end() || targetEnd + 1 == body.end()) return std::nullopt;
  ServerBoundMessage m;
  m.target.assign(body.begin(), targetEnd);
  m.type = *(targetEnd + 1);
  // Only the first delimiter counts, so the payload may contain more.
  const auto separator = std::find(targetEnd + 2, body.end(), relay::kSrvDelimiter);
  if (separator == body.end()) return std::nullopt;
  m.senderId.assign(targetEnd + 2, separator);
  m.payload.assign(separator + 1, body.end());
  if (!relay::isRelayId(m.senderId) || (m.control() && !m.payload.empty())) return std::nullopt;
  return m;
}

}  // namespace zarn::fakes
