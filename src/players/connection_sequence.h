// Where a remote player's RakNet connection has got to, as zarn hears it on its way to the game:
// the highest datagram number and the highest reliable message index of the datagrams that were
// his. Both count from 0 when the game takes a connection (its open-connection reply 2).
//
//   datagram numbers   ... [highest - kBehind ........ highest ........ highest + kAhead] ...
//                               a datagram here is inside the window
//   reliable indexes   ... highest, then highest + 1: the next one expected
//
// Anybody on the network can send a datagram from a player's address and port (his game tells
// them in the discovery pings it broadcasts); only his own game knows where his numbers stand, 24
// bits each. A datagram is his when its number lies inside the window, or when the first reliable
// message in it is the next one expected. One datagram of a sender who does not know them is his
// by chance (kBehind + kAhead + 2) times in 2^24. Only a datagram that was his moves the numbers
// on, so a stranger's datagrams cannot move the window towards his own.
//
// The window is what a connection needs that loses or reorders a burst: a client sends some 20 to
// 40 datagrams a second while playing, so kAhead is two seconds or more of datagrams lost in a
// row. After a longer loss his reliable messages bring the window back: RakNet sends a reliable
// message again, in a datagram of a new number, until the game acknowledges it, and the game never
// got the lost ones, so the next message expected does come, first in its datagram.
//
// A value of fixed size in the record; main queue only.
#pragma once

#include <cstdint>
#include <optional>

namespace zarn::players {

class ConnectionSequence {
 public:
  static constexpr std::uint32_t kAhead = 64;
  static constexpr std::uint32_t kBehind = 64;

  // `datagram` lies inside the window: at most kBehind before the highest number heard, or at
  // most kAhead after it.
  bool inWindow(std::uint32_t datagram) const;
  // `index` is the reliable message index expected next.
  bool nextReliable(std::uint32_t index) const { return index == ((highestReliable_ + 1) & kMask); }
  // A datagram that was his, numbered `datagram`, with `highestReliable` the highest reliable
  // index it carried (none: it carried no reliable message): the numbers move on to them.
  void heard(std::uint32_t datagram, std::optional<std::uint32_t> highestReliable);

  // The later of two 24-bit numbers, as RakNet compares them: `b` is later when it lies less than
  // half the number space after `a`.
  static bool later(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t d = (b - a) & kMask;
    return d != 0 && d < kHalf;
  }

 private:
  static constexpr std::uint32_t kMask = 0xFFFFFF;
  static constexpr std::uint32_t kHalf = 0x800000;

  // Nothing heard yet: the numbers one before 0.
  std::uint32_t highestDatagram_ = kMask;
  std::uint32_t highestReliable_ = kMask;
};

}  // namespace zarn::players
