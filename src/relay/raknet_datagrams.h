// The small RakNet datagrams the relay deals in directly: the start of a data frame, the
// acknowledgement, the unconnected ping and pong. Pure functions over bytes; everything else in a
// data frame belongs to the frame codec.
//
// Multi-byte fields are big-endian unless said otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zarn::relay {

// RakNet's 16-byte offline-message identifier, carried by every unconnected datagram.
inline constexpr std::array<std::uint8_t, 16> kOfflineMessageMagic = {
    0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

inline constexpr std::uint8_t kIdConnectedPing = 0x00;
inline constexpr std::uint8_t kIdUnconnectedPing = 0x01;
inline constexpr std::uint8_t kIdUnconnectedPingOpen = 0x02;
inline constexpr std::uint8_t kIdOpenConnectionRequest1 = 0x05;
inline constexpr std::uint8_t kIdOpenConnectionReply1 = 0x06;
inline constexpr std::uint8_t kIdOpenConnectionRequest2 = 0x07;
inline constexpr std::uint8_t kIdOpenConnectionReply2 = 0x08;
inline constexpr std::uint8_t kIdConnectionRequest = 0x09;
inline constexpr std::uint8_t kIdConnectionRequestAccepted = 0x10;
// The game's refusals of a connection attempt, each the whole answer to an open-connection
// request (unconnected) or to a connection request (in a data frame); the connection ends there.
inline constexpr std::uint8_t kIdAlreadyConnected = 0x12;
inline constexpr std::uint8_t kIdNoFreeIncomingConnections = 0x14;
inline constexpr std::uint8_t kIdConnectionBanned = 0x17;
// The game's answer to an open-connection request 1 of another RakNet protocol version.
inline constexpr std::uint8_t kIdIncompatibleProtocolVersion = 0x19;
inline constexpr std::uint8_t kIdIpRecentlyConnected = 0x1A;
inline constexpr std::uint8_t kIdUnconnectedPong = 0x1C;
inline constexpr std::uint8_t kIdAck = 0xC0;

// DataFrame header:
//   0      1..3
//   +------+---------------------+-------------------
//   | 0x8X | sequence (u24 LE)   | inner packets ...
//   +------+---------------------+-------------------
// A datagram counts as a data frame when it has at least 4 bytes and byte 0 is 0x80..0x8F.
bool isDataFrame(util::ByteView datagram);
// The frame's sequence number, or none when the datagram is not a data frame.
std::optional<std::uint32_t> dataFrameSequence(util::ByteView datagram);

// Whether `id` is one of the game's refusals above.
bool isConnectionRefusal(std::uint8_t id);

// The first byte of the frame's first inner packet, whole (not a split fragment), that `wanted`
// picks by its first byte; none when there is none:
//   inner packet: flags u8 | bits u16be | message index u24 (reliable: 2, 3, 4, 6, 7) |
//                 sequencing index u24 (1, 4) | order index u24, channel u8 (1, 3, 4, 7) |
//                 split count u32, id u16, index u32 (flag 0x10) | payload ceil(bits / 8)
// with the reliability in the flags' bits 5-7. The walk stops at the first packet it cannot read.
std::optional<std::uint8_t> findInDataFrame(util::ByteView frame, bool (*wanted)(std::uint8_t id));

// Acknowledgement datagram.
//   As sent (7 bytes): C0 | 00 01 (one record) | 01 (single number) | sequence (u24 LE).
//   As read: byte 0 is 0xC0 and at least 7 bytes; first = u24 LE at offset 4; last = u24 LE at
//   offset 7 when the datagram has at least 10 bytes, else first. Only the first record counts and
//   the count and single-number flag are not looked at.
struct AckDatagram {
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  static util::Bytes build(std::uint32_t sequence);
  static std::optional<AckDatagram> parse(util::ByteView datagram);
  bool contains(std::uint32_t sequence) const { return first <= sequence && sequence <= last; }
};

// Unconnected ping (25 bytes): identifier (0x01 or 0x02), u64 time whose upper four bytes are
// zero, then the offline-message identifier.
struct UnconnectedPing {
  static util::Bytes build(std::uint8_t identifier, std::uint32_t time);
};

// What a new source's first datagram must be before it is given a record, a socket towards the
// game and a place among the connections in progress:
//   unconnected ping         0x01|0x02, time (8), magic (16), ...     -> ping
//   open connection request 1  0x05, magic (16), protocol (1), padding -> openConnection
//   open connection request 2  0x07, magic (16), ...                   -> secondRequest
// each known by the offline-message identifier at its place; anything else is none. A second
// request starts a record only where it answers a reply 1 that went to its sender (the admission
// remembers which).
enum class ConnectionStart : std::uint8_t { none, ping, openConnection, secondRequest };
ConnectionStart connectionStart(util::ByteView datagram);

// Unconnected pong: byte 0 is 0x1C. A pong passes the login's text test when its bytes hold
// `find` and do not hold `notFind` (the texts of the active protocol entry); an empty text sets no
// condition.
struct UnconnectedPong {
  static bool is(util::ByteView datagram) { return !datagram.empty() && datagram[0] == kIdUnconnectedPong; }
  static bool passesTextTest(util::ByteView pong, std::string_view find, std::string_view notFind);
  // The world's name a game's pong announces:
  //   1C | time (u64) | server GUID (u64) | offline-message identifier (16) | length (u16) | text
  // with the text "MCPE;<world name>;<protocol>;<version>;<players>;<limit>". None when the pong is
  // cut short, its text is not the game's or names no world (a game still loading sends "MCPE;;").
  static std::optional<std::string> worldName(util::ByteView pong);
};

}  // namespace zarn::relay
