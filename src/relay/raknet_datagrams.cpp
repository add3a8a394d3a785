/*
 * Builds and reads small RakNet datagrams, keeping no state between calls. The data-frame readers
 * first ask isDataFrame, and connectionStart sorts a datagram by its id and the offline-message
 * identifier. Input may be cut short anywhere, so lengths are tested up front or the reader's ok()
 * is asked before a result is returned.
 */
#include "relay/raknet_datagrams.h"

#include <algorithm>

#include "util/text.h"

namespace zarn::relay {

bool isDataFrame(util::ByteView datagram) {
  // The size test comes first so that byte 0 exists when it is read. The mask keeps the upper four
  // bits: 0x84 passes, 0xC0 does not.
  return datagram.size() >= 4 && (datagram[0] & 0xF0) == 0x80;
}

std::optional<std::uint32_t> dataFrameSequence(util::ByteView datagram) {
  if (!isDataFrame(datagram)) return std::nullopt;
  util::ByteReader r(datagram.subspan(1, 3));
  return r.u24le();
}

bool isConnectionRefusal(std::uint8_t id) {
  return id == kIdAlreadyConnected || id == kIdNoFreeIncomingConnections || id == kIdConnectionBanned ||
         id == kIdIncompatibleProtocolVersion || id == kIdIpRecentlyConnected;
}

std::optional<std::uint8_t> findInDataFrame(util::ByteView frame, bool (*wanted)(std::uint8_t id)) {
  if (!isDataFrame(frame)) return std::nullopt;
  util::ByteReader r(frame.subspan(4));
  while (r.remaining() > 0) {
    const std::uint8_t flags = r.u8();
    // The length field counts bits and is rounded up to whole bytes: 8 bits give 1 byte, 9 give 2.
    const std::size_t length = (r.u16be() + 7u) / 8u;
    // Flags 0x60 give reliability 3, which skips 3 bytes of message index and 4 of order index and
    // channel. A wrong skip would misplace every later packet in the frame.
    const unsigned reliability = flags >> 5;
    if (reliability == 2 || reliability == 3 || reliability == 4 || reliability == 6 || reliability == 7)
      r.skip(3);
    if (reliability == 1 || reliability == 4) r.skip(3);
    if (reliability == 1 || reliability == 3 || reliability == 4 || reliability == 7) r.skip(4);
    const bool split = (flags & 0x10) != 0;
    if (split) r.skip(10);
    const util::ByteView payload = r.bytes(length);
    // Must precede any use of the payload, and also ends the loop when a length runs past the
    // frame.
    if (!r.ok()) return std::nullopt;
    // A later fragment starts in the middle of a message, so its first byte is no id; fragments
    // are stepped over and the walk goes on.
    if (!split && !payload.empty() && wanted(payload[0])) return payload[0];
  }
  return std::nullopt;
}

util::Bytes AckDatagram::build(std::uint32_t sequence) {
  util::ByteWriter w(7);
  // The field holds 24 bits, so 0x1000005 goes out as 5.
  w.u8(kIdAck).u16be(1).u8(1).u24le(sequence & 0xFFFFFF);
  return w.take();
}

std::optional<AckDatagram> AckDatagram::parse(util::ByteView datagram) {
  if (datagram.size() < 7 || datagram[0] != kIdAck) return std::nullopt;
  util::ByteReader r(datagram.subspan(4));
  AckDatagram ack;
  ack.first = r.u24le();
  ack.last = datagram.size() >= 10 ? r.u24le() : ack.first;
  return ack;
}

util::Bytes UnconnectedPing::build(std::uint8_t identifier, std::uint32_t time) {
  util::ByteWriter w(25);
  // 1 + 4 + 4 + 16 bytes make 25, with the identifier at offset 9, where connectionStart looks for
  // it in a ping.
  w.u8(identifier).u32be(0).u32be(time).bytes(kOfflineMessageMagic);
  return w.take();
}

bool UnconnectedPong::passesTextTest(util::ByteView pong, std::string_view find, std::string_view notFind) {
  // A missing (empty) text sets no condition: an empty `notFind` would otherwise be "found" in
  // every pong and no login could ever get past its first step.
  const bool found = find.empty() || util::containsBytes(pong, util::asBytes(find));
  const bool forbidden = !notFind.empty() && util::containsBytes(pong, util::asBytes(notFind));
  return found && !forbidden;
}

std::optional<std::string> UnconnectedPong::worldName(util::ByteView pong) {
  if (!is(pong)) return std::nullopt;
  util::ByteReader r(pong);
  // Skips 33 bytes, to the text's length field.
  r.skip(1 + 8 + 8 + kOfflineMessageMagic.size());
  const std::uint16_t length = r.u16be();
  const util::ByteView bytes = r.bytes(length);
  if (!r.ok()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  constexpr std::string_view kGame = "MCPE;";
  if (!text.starts_with(kGame)) return std::nullopt;
  const std::string_view rest = text.substr(kGame.size());
  // Without a further semicolon find gives npos and substr takes the whole rest as the name.
  // "MCPE;Home;" gives "Home".
  std::string name(rest.substr(0, rest.find(';')));
  if (name.empty()) return std::nullopt;
  // Shown on the page and in the console: valid text whatever the world's name holds.
  return util::validUtf8(name);
}

ConnectionStart connectionStart(util::ByteView d) {
  // The size is tested before comparing, so a short datagram is never read past its end: offset 9
  // needs 25 bytes, offset 1 needs 17.
  const auto magicAt = [&](std::size_t offset) {
    return d.size() >= offset + kOfflineMessageMagic.size() &&
           std::equal(kOfflineMessageMagic.begin(), kOfflineMessageMagic.end(), d.begin() + offset);
  };
  if (d.empty()) return ConnectionStart::none;
  if ((d[0] == kIdUnconnectedPing || d[0] == kIdUnconnectedPingOpen) && magicAt(9))
    return ConnectionStart::ping;
  // The identifier ends at byte 17, so a request 1 needs at least one byte more, its protocol
  // version.
  if (d[0] == kIdOpenConnectionRequest1 && d.size() > 17 && magicAt(1))
    return ConnectionStart::openConnection;
  if (d[0] == kIdOpenConnectionRequest2 && magicAt(1)) return ConnectionStart::secondRequest;
  return ConnectionStart::none;
}

}  // namespace zarn::relay
