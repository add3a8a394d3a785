#include "players/connection_sequence.h"

namespace zarn::players {

bool ConnectionSequence::inWindow(std::uint32_t datagram) const {
  const std::uint32_t ahead = (datagram - highestDatagram_) & kMask;
  const std::uint32_t behind = (highestDatagram_ - datagram) & kMask;
  return (ahead != 0 && ahead <= kAhead) || behind <= kBehind;
}

void ConnectionSequence::heard(std::uint32_t datagram, std::optional<std::uint32_t> highestReliable) {
  if (later(highestDatagram_, datagram)) highestDatagram_ = datagram & kMask;
  if (highestReliable && later(highestReliable_, *highestReliable))
    highestReliable_ = *highestReliable & kMask;
}

}  // namespace zarn::players
