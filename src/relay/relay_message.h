// Relay-server messages: the forms a datagram to or from the relay server (or a hole-punched peer)
// takes, their signing, and the small texts that name relay servers and punched addresses.
// Pure functions over bytes and text; the relay server client (relay_server.h) owns the socket.
//
// Forms (ids are UTF-8 text without 0x00 or 0x01 bytes; the type is one raw byte):
//
//   received  | type | sender id | 01 | payload ...            what arrives from the server or a peer
//   relayed   | digest (32) | target id | 00 | type | own id | 01 | payload ...
//   control   | digest (32) | 00 | type | own id | 01            to the server itself (no payload)
//   direct    | type (10 sent as 13) | own id | 01 | payload ... straight to a punched peer
//
// The digest of the relayed and control forms is SHA-256 over the body (everything after the
// digest) followed by the digest salt; the salt itself never travels. The salt is a secret: nothing
// here writes it anywhere else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zarn::relay {

// RelayMessageType
inline constexpr std::uint8_t kSrvGameData = 10;  // game datagram; as control: registration
inline constexpr std::uint8_t kSrvPunchRequest = 11;
inline constexpr std::uint8_t kSrvPunchProbe = 12;
inline constexpr std::uint8_t kSrvHoleData = 13;  // type 10 sent over a punched path
inline constexpr std::uint8_t kSrvPlayerInfo = 14;
inline constexpr std::uint8_t kSrvVoiceFrame = 15;
inline constexpr std::uint8_t kSrvVoiceStart = 16;
inline constexpr std::uint8_t kSrvVoiceStop = 17;
inline constexpr std::uint8_t kFirstRelayType = 10;
inline constexpr std::uint8_t kLastRelayType = 17;

// srvDelimiter: ends the sender id.
inline constexpr std::uint8_t kSrvDelimiter = 0x01;
inline constexpr std::size_t kRelayDigestSize = 32;

using RelayDigest = std::array<std::uint8_t, kRelayDigestSize>;

struct RelayMessage {
  std::uint8_t type = 0;
  std::string senderId;
  util::Bytes payload;
  bool operator==(const RelayMessage&) const = default;
};

// A text that can stand as an id in a message: no 0x00 and no 0x01 byte. The empty text is not an
// id (a target or own id that is empty names nobody).
bool isRelayId(std::string_view id);

// The received form read in place: the sender id and the payload are views of the datagram.
struct RelayMessageView {
  std::uint8_t type = 0;
  std::string_view senderId;
  util::ByteView payload;
};

// The received form. None without a separator after the first byte, or with a type outside 10..17.
std::optional<RelayMessageView> readRelayMessage(util::ByteView datagram);
std::optional<RelayMessage> parseRelayMessage(util::ByteView datagram);

// SHA-256 of body followed by salt.
RelayDigest relayDigest(util::ByteView body, std::string_view salt);

// The relayed form; none when an id is not a relay id.
std::optional<util::Bytes> relayedMessage(std::string_view target, std::uint8_t type, std::string_view ownId,
                                          util::ByteView payload, std::string_view salt);
// The control form (no target, no payload); none when the own id is not a relay id.
std::optional<util::Bytes> controlMessage(std::uint8_t type, std::string_view ownId, std::string_view salt);
// The direct form: type 10 goes as 13, every other type as it is; none for a bad own id.
std::optional<util::Bytes> directMessage(std::uint8_t type, std::string_view ownId, util::ByteView payload);
// The same three written into `out`, whose capacity is reused (so that sending allocates nothing
// once it has grown); false, with `out` undefined, where the above give none.
bool writeRelayedMessage(util::Bytes& out, std::string_view target, std::uint8_t type, std::string_view ownId,
                         util::ByteView payload, std::string_view salt);
bool writeControlMessage(util::Bytes& out, std::uint8_t type, std::string_view ownId, std::string_view salt);
bool writeDirectMessage(util::Bytes& out, std::uint8_t type, std::string_view ownId, util::ByteView payload);
// The received form as a server or a peer writes it (type unchanged).
util::Bytes receivedForm(std::uint8_t type, std::string_view senderId, util::ByteView payload);

// --- Names, ports and addresses from outside ------------------------------------------------------

// A port written as decimal digits only, from 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);
// Host-name characters only: letters, digits, '-' and '.', 1 to 253 characters, no empty label and
// no label that begins or ends with '-'.
bool isHostName(std::string_view text);
// A dotted IPv4 address: four decimal numbers 0..255 (at most three digits each).
bool isDottedIPv4(std::string_view text);

struct RelayEndpoint {
  std::string name;  // relay name, to be followed by "." and the web service's host
  std::uint16_t port = 0;
  bool operator==(const RelayEndpoint&) const = default;
};

// RelayJoinTicket "name,port,hostId": exactly three fields, a host name, a port and a relay id.
struct RelayJoinTicket {
  RelayEndpoint relay;
  std::string hostId;
};
std::optional<RelayJoinTicket> parseRelayJoinTicket(std::string_view ticket);
// The listing answer "name,port": exactly two fields, a host name and a port.
std::optional<RelayEndpoint> parseListingAnswer(std::string_view data);
// "%@.%@": the relay name, a dot and the web service's host name (a ":port" on it is left off).
std::string relayHostName(std::string_view relayName, std::string_view webServiceHost);

// The address named in a punch request: the text split at ",", at least two fields, the first a
// dotted IPv4 address and the second a port. Names and other texts give none.
struct PunchAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const PunchAddress&) const = default;
};
std::optional<PunchAddress> parsePunchAddress(util::ByteView payload);
// The joiner's offer for a host on its own network: "%@,%d," (address, port, trailing comma).
util::Bytes punchOffer(std::string_view wifiAddress, std::uint16_t port);
// The request whose address the relay server fills in: one 0x00 byte.
util::Bytes punchRequestForServer();

// srvPlayerInfo: "%@,%@" of the nickname and the web session, each empty when absent.
util::Bytes playerInfoPayload(const std::optional<std::string>& nickname,
                              const std::optional<std::string>& session);

// Its reading at the host: the nickname up to the first comma, the session up to the next one
// (none without a comma: such a text changes only the nickname).
struct PlayerInfoText {
  std::string nickname;
  std::optional<std::string> session;
};
PlayerInfoText parsePlayerInfo(util::ByteView payload);

}  // namespace zarn::relay
