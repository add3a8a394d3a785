#include "relay/raknet_datagrams.h"

#include <algorithm>

#include "util/text.h"

namespace zarn::relay {

bool isDataFrame(util::ByteView datagram) {
  return datagram.size() >= 4 && (datagram[0] & 0xF0) == 0x80;
}

std::optional<std::uint32_t> dataFrameSequence(util::ByteView datagram) {
  if (!isDataFrame(datagram)) return std::nullopt;
  util::ByteReader r(datagram.subspan(1, 3));
  return r.u24le();
}

util::Bytes AckDatagram::build(std::uint32_t sequence) {
  util::ByteWriter w(7);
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
  r.skip(1 + 8 + 8 + kOfflineMessageMagic.size());
  const std::uint16_t length = r.u16be();
  const util::ByteView bytes = r.bytes(length);
  if (!r.ok()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  constexpr std::string_view kGame = "MCPE;";
  if (!text.starts_with(kGame)) return std::nullopt;
  const std::string_view rest = text.substr(kGame.size());
  std::string name(rest.substr(0, rest.find(';')));
  if (name.empty()) return std::nullopt;
  // Shown on the page and in the console: valid text whatever the world's name holds.
  return util::validUtf8(name);
}

ConnectionStart connectionStart(util::ByteView d) {
  const auto magicAt = [&](std::size_t offset) {
    return d.size() >= offset + kOfflineMessageMagic.size() &&
           std::equal(kOfflineMessageMagic.begin(), kOfflineMessageMagic.end(), d.begin() + offset);
  };
  if (d.empty()) return ConnectionStart::none;
  if ((d[0] == kIdUnconnectedPing || d[0] == kIdUnconnectedPingOpen) && magicAt(9))
    return ConnectionStart::ping;
  if (d[0] == kIdOpenConnectionRequest1 && d.size() > 17 && magicAt(1))
    return ConnectionStart::openConnection;
  return ConnectionStart::none;
}

}  // namespace zarn::relay
