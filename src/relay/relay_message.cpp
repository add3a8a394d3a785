/*
 * Builds, signs and reads the relay datagrams, and parses the short comma-separated texts that
 * travel beside them. The write functions check the ids, fill a buffer supplied by the caller and,
 * for the relayed and control forms, sign it last; the functions returning an optional run the
 * same writers on a fresh buffer. Reading goes through readRelayMessage, which only points into
 * the datagram, while parseRelayMessage copies its result. The text parsers cut with split and
 * then check each field by itself. No state is kept between calls.
 */
#include "relay/relay_message.h"

#include <openssl/sha.h>

#include <algorithm>

#include "util/text.h"

namespace zarn::relay {

namespace {

constexpr std::uint8_t kTargetEnd = 0x00;

bool validType(std::uint8_t type) {
  return type >= kFirstRelayType && type <= kLastRelayType;
}

void append(util::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void append(util::Bytes& out, util::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// `out` holds room for the digest followed by the body: the digest of the body and the salt is
// written into that room. The salt is put after the body only while the digest is taken.
void signInPlace(util::Bytes& out, std::string_view salt) {
  const std::size_t end = out.size();
  append(out, salt);
  // The pointers are taken after the salt is appended, because that insert may move the buffer.
  // The input starts right behind the digest's room, so the result does not overwrite what is
  // being hashed.
  SHA256(out.data() + kRelayDigestSize, out.size() - kRelayDigestSize, out.data());
  // Shrinking alone would leave the salt bytes in the capacity that the caller keeps for its next
  // message, so they are overwritten first.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(end), out.end(), 0);
  out.resize(end);
}

// type, sender id, delimiter, payload.
void appendReceivedForm(util::Bytes& out, std::uint8_t type, std::string_view senderId,
                        util::ByteView payload) {
  out.push_back(type);
  append(out, senderId);
  out.push_back(kSrvDelimiter);
  append(out, payload);
}

// Empties `out` (keeping its capacity) and leaves room for the digest.
void startSigned(util::Bytes& out) {
  out.clear();
  out.resize(kRelayDigestSize);
}

// Turns a writer that reports success as a bool into an optional result, so both families of
// functions share one set of checks and one layout.
template <typename Write>
std::optional<util::Bytes> built(Write write) {
  util::Bytes out;
  if (!write(out)) return std::nullopt;
  return out;
}

// Compares with the ASCII digits directly, so the locale plays no part and bytes above 0x7F are
// simply not digits.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Keeps empty fields and returns at least one: "a,,b" gives three, "a," gives "a" and "", and an
// empty text gives one empty field. The fields are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    fields.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return fields;
}

}  // namespace

// The two excluded bytes end the target and the sender id, so an id holding one would be cut short
// and the rest read as other fields.
bool isRelayId(std::string_view id) {
  return !id.empty() && id.find('\0') == std::string_view::npos &&
         id.find(static_cast<char>(kSrvDelimiter)) == std::string_view::npos;
}

std::optional<RelayMessageView> readRelayMessage(util::ByteView datagram) {
  if (datagram.empty()) return std::nullopt;
  // The search starts behind the type byte, so a type of 0x01 is not taken for the delimiter. The
  // check for an empty datagram must come first, or begin() + 1 would be out of range.
  const auto separator = std::find(datagram.begin() + 1, datagram.end(), kSrvDelimiter);
  if (separator == datagram.end()) return std::nullopt;
  if (!validType(datagram[0])) return std::nullopt;
  // For 0A 61 62 01 FF the delimiter is at index 3, so the id is 2 bytes long and the payload
  // starts at index 4. With the delimiter last, the payload is empty.
  const auto idLength = static_cast<std::size_t>(separator - datagram.begin()) - 1;
  return RelayMessageView{datagram[0],
                          std::string_view(reinterpret_cast<const char*>(datagram.data()) + 1, idLength),
                          datagram.subspan(idLength + 2)};
}

std::optional<RelayMessage> parseRelayMessage(util::ByteView datagram) {
  const auto view = readRelayMessage(datagram);
  if (!view) return std::nullopt;
  return RelayMessage{view->type, std::string(view->senderId),
                      util::Bytes(view->payload.begin(), view->payload.end())};
}

RelayDigest relayDigest(util::ByteView body, std::string_view salt) {
  util::Bytes input;
  input.reserve(body.size() + salt.size());
  append(input, body);
  append(input, salt);
  RelayDigest digest{};
  SHA256(input.data(), input.size(), digest.data());
  return digest;
}

bool writeRelayedMessage(util::Bytes& out, std::string_view target, std::uint8_t type, std::string_view ownId,
                         util::ByteView payload, std::string_view salt) {
  // Both ids are checked before the buffer is touched. The payload must not be a view of `out`,
  // which is emptied before the payload is copied.
  if (!isRelayId(target) || !isRelayId(ownId)) return false;
  startSigned(out);
  append(out, target);
  out.push_back(kTargetEnd);
  out.push_back(type);
  append(out, ownId);
  out.push_back(kSrvDelimiter);
  append(out, payload);
  signInPlace(out, salt);
  return true;
}

bool writeControlMessage(util::Bytes& out, std::uint8_t type, std::string_view ownId, std::string_view salt) {
  if (!isRelayId(ownId)) return false;
  startSigned(out);
  // A body that opens with this byte has an empty target. A relayed body cannot open so, since
  // isRelayId refuses an empty target and one containing 0x00.
  out.push_back(kTargetEnd);
  out.push_back(type);
  append(out, ownId);
  out.push_back(kSrvDelimiter);
  signInPlace(out, salt);
  return true;
}

bool writeDirectMessage(util::Bytes& out, std::uint8_t type, std::string_view ownId, util::ByteView payload) {
  if (!isRelayId(ownId)) return false;
  out.clear();
  // The changed type lets the receiving host tell the paths apart: it takes type 10 only through
  // the relay server and type 13 only from a punched peer.
  appendReceivedForm(out, type == kSrvGameData ? kSrvHoleData : type, ownId, payload);
  return true;
}

std::optional<util::Bytes> relayedMessage(std::string_view target, std::uint8_t type, std::string_view ownId,
                                          util::ByteView payload, std::string_view salt) {
  return built(
      [&](util::Bytes& out) { return writeRelayedMessage(out, target, type, ownId, payload, salt); });
}

std::optional<util::Bytes> controlMessage(std::uint8_t type, std::string_view ownId, std::string_view salt) {
  return built([&](util::Bytes& out) { return writeControlMessage(out, type, ownId, salt); });
}

std::optional<util::Bytes> directMessage(std::uint8_t type, std::string_view ownId, util::ByteView payload) {
  return built([&](util::Bytes& out) { return writeDirectMessage(out, type, ownId, payload); });
}

util::Bytes receivedForm(std::uint8_t type, std::string_view senderId, util::ByteView payload) {
  util::Bytes out;
  out.reserve(senderId.size() + payload.size() + 2);
  appendReceivedForm(out, type, senderId, payload);
  return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (const std::string_view label : split(text, '.')) {
    // Testing for an empty label first makes front() and back() valid. It also refuses "a..b" and
    // a name with a trailing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

bool isDottedIPv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (const std::string_view part : parts) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
    int value = 0;
    for (const char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
  }
  return true;
}

std::optional<RelayJoinTicket> parseRelayJoinTicket(std::string_view ticket) {
  const auto fields = split(ticket, ',');
  // A host id containing a comma makes a fourth field, so the ticket is refused rather than cut.
  if (fields.size() != 3) return std::nullopt;
  const auto port = parsePort(fields[1]);
  if (!isHostName(fields[0]) || !port || !isRelayId(fields[2])) return std::nullopt;
  return RelayJoinTicket{{std::string(fields[0]), *port}, std::string(fields[2])};
}

std::optional<RelayEndpoint> parseListingAnswer(std::string_view data) {
  const auto fields = split(data, ',');
  if (fields.size() != 2) return std::nullopt;
  const auto port = parsePort(fields[1]);
  if (!isHostName(fields[0]) || !port) return std::nullopt;
  return RelayEndpoint{std::string(fields[0]), *port};
}

std::string relayHostName(std::string_view relayName, std::string_view webServiceHost) {
  std::string_view host = webServiceHost;
  if (!host.empty() && host.front() == '[') {
    // A bracketed host is kept up to its "]", as the colons inside are part of the address:
    // "[::1]:80" becomes "[::1]".
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name(relayName);
  name += '.';
  name += host;
  return name;
}

std::optional<PunchAddress> parsePunchAddress(util::ByteView payload) {
  const std::string text = util::asString(payload);
  const auto fields = split(text, ',');
  if (fields.size() < 2) return std::nullopt;
  const auto port = parsePort(fields[1]);
  if (!isDottedIPv4(fields[0]) || !port) return std::nullopt;
  return PunchAddress{std::string(fields[0]), *port};
}

util::Bytes punchOffer(std::string_view wifiAddress, std::uint16_t port) {
  return util::toBytes(std::string(wifiAddress) + "," + std::to_string(port) + ",");
}

util::Bytes punchRequestForServer() {
  return util::Bytes{0x00};
}

util::Bytes playerInfoPayload(const std::optional<std::string>& nickname,
                              const std::optional<std::string>& session) {
  // The comma is written even without a session, so "Ann," is read back as an empty session, not
  // as none, and the host then overwrites the session it had stored.
  return util::toBytes(nickname.value_or("") + "," + session.value_or(""));
}

PlayerInfoText parsePlayerInfo(util::ByteView payload) {
  // Both fields are shown and sent on as text, so they are read as valid UTF-8.
  const std::string valid = util::validUtf8(util::asString(payload));
  const std::string_view text(valid);
  const auto comma = text.find(',');
  PlayerInfoText info{std::string(text.substr(0, comma)), std::nullopt};
  if (comma != std::string_view::npos) {
    const auto next = text.find(',', comma + 1);
    // In "Ann,s1,x" the commas are at 3 and 6, so the session is the 6 - 3 - 1 = 2 characters "s1"
    // and the rest is ignored.
    info.session = std::string(
        text.substr(comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1));
  }
  return info;
}

}  // namespace zarn::relay
