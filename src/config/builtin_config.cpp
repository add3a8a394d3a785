/*
 * Assembles one JSON document holding the protocol entry "p43" and the scripted login that goes
 * with it. Settings are first turned into a LoginIdentity whose fields have fixed lengths.
 * handshake() passes it to loginPacket() twice, once for each body, and wraps the bytes in RakNet
 * datagrams written out as hex text; the first packet is cut into plain fragments, the second is
 * deflated into a batch. The fixed lengths matter because the fragment count is a constant, not
 * computed from the packet. No state is kept between calls.
 */
#include "config/builtin_config.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "config/protocol.h"
#include "util/hex.h"

namespace zarn::config {
namespace {

using util::Bytes;
using util::ByteWriter;

constexpr std::string_view kTopNews =
    R"(<span style='color:red;'><div align='center'><b>[Current Configuration: v2.30.0]<br><u>IMPORTANT:</u></b><br>Please make sure to turn on <b>'Multiplayer Game' AND 'Broadcast to LAN'</b> in Minecraft PE settings.<br><i>(Open Minecraft PE, tap the bottom right settings button, tap the first icon on the left and turn on both settings there).</i><br><b><u>NOTE:</u></b><br>Zarn needs Minecraft PE 0.14.0 or above, please upgrade to at least 0.14.0 before proceeding.</div></span>)";

// RakNet's offline-message identifier.
constexpr std::array<std::uint8_t, 16> kOfflineMessageMagic = {
    0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
// 127.0.0.1:19132 as RakNet writes an address: family 4, each octet inverted, port big-endian.
constexpr std::array<std::uint8_t, 7> kGameAddress = {0x04, 0x80, 0xFF, 0xFF, 0xFE, 0x4A, 0xBC};

constexpr std::uint8_t kWrapperByte = 0x8E;
constexpr std::uint8_t kFirstPacketId = 0x8F;  // LOGIN; the others follow by one
// Written out apart from the numbering that starts at kFirstPacketId, where 0x92 is the fourth id;
// a change of that start does not move it.
constexpr std::uint8_t kBatchId = 0x92;
// The login packet must need exactly this many fragments. It has 16482 bytes: eleven fragments of
// 1432 take 15752 and the twelfth holds the remaining 730.
constexpr std::size_t kSplitCount = 12;
constexpr std::size_t kFragmentBytes = 1432;

// hexSetting() decodes a fallback without checking it, so this text and the UUID below must keep
// exactly 32 hex digits.
constexpr std::string_view kDefaultClientSecret = "5a09cf138b38e78fba6090b3608ecec5";
constexpr std::uint64_t kDefaultClientId = 0x2F6B91C04D83E57AULL;
constexpr std::string_view kDefaultClientUuid = "8d41f2a6c03b4e97a5d21c6e9b7f0384";
constexpr std::string_view kDefaultLanAddress = "192.168.1.10:19132";

Bytes hexSetting(const platform::Settings& settings, std::string_view key, std::string_view fallback,
                 std::size_t size) {
  const std::string text = settings.getString(key);
  // Length and digits are both tested before decoding: with size 16 the text must be 32 hex
  // digits, in either case. An empty text fails the length test and so takes the fallback.
  if (text.size() == size * 2 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
    return util::dataFromHexString(text);
  return util::dataFromHexString(fallback);
}

// The default skin: a plain figure in four colours (hair, skin, shirt, trousers), row by row.
Bytes defaultSkin() {
  Bytes skin;
  skin.reserve(kSkinBytes);
  // Rows 0-7 are hair, 8-15 skin, 16-31 shirt and 32-63 trousers. 64 x 64 pixels of 4 bytes give
  // the 16384 bytes that kSkinBytes demands.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      std::array<std::uint8_t, 4> rgba;
      if (y < 8)
        rgba = {0x2B, 0x1E, 0x0D, 0xFF};
      else if (y < 16)
        rgba = {0xB5, 0x80, 0x60, 0xFF};
      else if (y < 32)
        rgba = {0x00, 0xAF, 0xAF, 0xFF};
      else
        rgba = {0x46, 0x3A, 0xA0, 0xFF};
      // Lowers the alpha of eight pixels in each row, shifted one to the left per row: x = 0, 8,
      // 16 in row 0, then x = 7, 15, 23 in row 1. The colour itself stays.
      if ((x + y) % 8 == 0) rgba[3] = 0xF0;
      skin.insert(skin.end(), rgba.begin(), rgba.end());
    }
  }
  return skin;
}

// The prefix has 16 bits, so a field may hold at most 65535 bytes; the skin's 16384 is written as
// 40 00.
ByteWriter& lengthPrefixed(ByteWriter& w, util::ByteView bytes) {
  return w.u16be(static_cast<std::uint16_t>(bytes.size())).bytes(bytes);
}

// A data frame holding one inner packet. Bytes 1-3 (the frame's sequence number) are left zero:
// the sender writes its own count there.
//   84 | seq u24le | flags | bits u16be | message index u24le
//      [ordered: order index u24le, channel] [split: count u32be, id u16be, index u32be] | payload
struct InnerHeader {
  // The callers fill this struct by position, so the order of the fields must stay. orderIndex and
  // splitIndex are ignored unless the flags ask for them.
  std::uint8_t flags;
  std::uint32_t messageIndex;
  std::uint32_t orderIndex;
  std::uint32_t splitIndex;
};

Bytes dataFrame(const InnerHeader& h, util::ByteView payload, std::size_t trailingZeros = 0) {
  // 24 is the longest header: 10 bytes common to every frame, 4 for the order and 10 for the
  // split.
  ByteWriter w(payload.size() + 24 + trailingZeros);
  // The length is counted in bits in a 16-bit field, so a payload must stay below 8192 bytes; a
  // full fragment of 1432 gives 11456. The trailing zeros are not counted, so they lie outside the
  // inner packet.
  w.u8(0x84).u24le(0).u8(h.flags).u16be(static_cast<std::uint16_t>(payload.size() * 8)).u24le(h.messageIndex);
  // The top three bits are RakNet's reliability: 0x40 is reliable, 0x60 reliable and ordered. 0x10
  // marks a fragment, so 0x70 carries both optional parts.
  const bool ordered = (h.flags & 0x60) == 0x60;
  const bool split = (h.flags & 0x10) != 0;
  if (ordered) w.u24le(h.orderIndex).u8(0);
  if (split) w.u32be(kSplitCount).u16be(0).u32be(h.splitIndex);
  w.bytes(payload);
  for (std::size_t i = 0; i < trailingZeros; ++i) w.u8(0);
  return w.take();
}

Bytes deflateBest(util::ByteView in) {
  // compress2() reads size as the room available and overwrites it with the length used, hence the
  // resize afterwards. An empty result means that deflating failed.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

// "wait84" is left out rather than written as false.
nlohmann::json step(const Bytes& datagram, std::string_view waitfor, bool wait84 = false) {
  nlohmann::json s = {{"data", util::stringWithHexFromData(datagram)}, {"waitfor", waitfor}};
  if (wait84) s["wait84"] = true;
  return s;
}

nlohmann::json handshake(const LoginIdentity& identity) {
  nlohmann::json steps = nlohmann::json::array();
  const util::ByteView magic(kOfflineMessageMagic);
  const util::ByteView address(kGameAddress);

  // 0: unconnected ping with a fixed time.
  steps.push_back(step(ByteWriter().u8(0x01).u64be(0x0C2BB3).bytes(magic).take(), "1C"));

  // 1: open connection request 1, protocol version 7, padded with zeros to the MTU it probes.
  ByteWriter r1(1464);
  // 1464 bytes plus 28 for the IPv4 and UDP headers make 1492, the MTU that the next request
  // states.
  r1.u8(0x05).bytes(magic).u8(7);
  while (r1.size() < 1464) r1.u8(0);
  steps.push_back(step(r1.take(), "06"));

  // 2: open connection request 2: server address, MTU 1492, client GUID (replaced when sent).
  steps.push_back(step(ByteWriter().u8(0x07).bytes(magic).bytes(address).u16be(1492).u64be(0).take(), "08"));

  // 3: connection request: GUID 0, time 0, no security.
  const Bytes request = ByteWriter().u8(0x09).u64be(0).u64be(0).u8(0).take();
  steps.push_back(step(dataFrame({0x40, 0, 0, 0}, request), "10", true));

  // 4: new incoming connection: server address, ten internal addresses, two times.
  ByteWriter incoming;
  incoming.u8(0x13).bytes(address);
  for (int i = 0; i < 10; ++i) incoming.u8(0x04).u32be(0xFFFFFFFF).u16be(0);
  incoming.u64be(0).u64be(0);
  steps.push_back(step(dataFrame({0x60, 1, 0, 0}, incoming.data(), 12), "ACK"));

  // 5-16: the first login packet in twelve split fragments.
  const Bytes login = loginPacket(identity, false);
  for (std::size_t i = 0; i < kSplitCount; ++i) {
    const std::size_t begin = i * kFragmentBytes;
    // The subtraction relies on the packet being longer than 15752 bytes, where the last fragment
    // begins; beyond 17184 bytes the tail would be left out.
    const std::size_t size = std::min(kFragmentBytes, login.size() - begin);
    const util::ByteView fragment(login.data() + begin, size);
    const auto index = static_cast<std::uint32_t>(i);
    // Each fragment has a message index of its own, 2 to 13, but they share order index 1 because
    // together they are a single ordered message.
    steps.push_back(step(dataFrame({0x70, 2 + index, 1, index}, fragment), "ACK"));
  }

  // 17: the second login packet in a batch: u32be length, then the game packet, deflated.
  const Bytes second = loginPacket(identity, true);
  // The length counts the game packet alone, so 16482 bytes become 16486 before deflating.
  const Bytes inflated = ByteWriter().u32be(static_cast<std::uint32_t>(second.size())).bytes(second).take();
  const Bytes stream = deflateBest(inflated);
  const Bytes batch =
      ByteWriter().u8(kBatchId).u32be(static_cast<std::uint32_t>(stream.size())).bytes(stream).take();
  steps.push_back(step(dataFrame({0x60, 2, 1, 0}, batch), "95", true));
  return steps;
}

}  // namespace

LoginIdentity loginIdentityFromSettings(const platform::Settings& settings) {
  LoginIdentity id;
  id.clientSecret = hexSetting(settings, "loginClientSecret", kDefaultClientSecret, 16);
  const std::int64_t clientId = settings.getInt("loginClientId", 0);
  // 0 stands for "not set", so it cannot be chosen as an id. A negative setting keeps its 64 bits
  // in the cast.
  id.clientId = clientId != 0 ? static_cast<std::uint64_t>(clientId) : kDefaultClientId;
  id.clientUuid = hexSetting(settings, "loginClientUuid", kDefaultClientUuid, 16);
  id.lanAddress = settings.getString("loginLanAddress", kDefaultLanAddress);
  if (id.lanAddress.size() != kLanAddressLength) id.lanAddress = kDefaultLanAddress;
  const std::string skin = settings.getString("loginSkin");
  id.skin = skin.size() == kSkinBytes * 2 ? util::dataFromHexString(skin) : defaultSkin();
  // The test above looks at the text's length alone; this one catches a text that did not decode
  // to the full size.
  if (id.skin.size() != kSkinBytes) id.skin = defaultSkin();
  return id;
}

util::Bytes loginPacket(const LoginIdentity& identity, bool secondBody) {
  static constexpr std::string_view kName = "ZarnPE";
  static constexpr std::string_view kSkinName = "Standard_Steve";
  static constexpr std::uint32_t kProtocol = 45;
  // The exact size of either body: both write 24 bytes for id and UUID and 18 characters of
  // address.
  ByteWriter w(16482);
  w.u8(kWrapperByte).u8(kFirstPacketId);
  lengthPrefixed(w, util::asBytes(kName));
  w.u32be(kProtocol).u32be(kProtocol);
  if (secondBody) {
    w.u64be(identity.clientId).bytes(identity.clientUuid);
    lengthPrefixed(w, util::asBytes(identity.lanAddress));
  } else {
    w.u64be(0);
    for (int i = 0; i < 16; ++i) w.u8(0);
    // The explicit length keeps the three NULs; a view made from the literal alone would end after
    // 15 characters.
    lengthPrefixed(w, util::asBytes(std::string_view("127.0.0.1:19132\0\0\0", kLanAddressLength)));
  }
  lengthPrefixed(w, identity.clientSecret);
  lengthPrefixed(w, util::asBytes(kSkinName));
  lengthPrefixed(w, identity.skin);
  return w.take();
}

nlohmann::json builtinProtocolConfig(const LoginIdentity& identity) {
  nlohmann::json entry = nlohmann::json::object();
  entry["PACKET_ENCAP_IN_ON"] = 1;
  entry["PACKET_ENCAP_OUT_ON"] = 1;
  entry["ADVENTUREMODE_BY_PACKET"] = 1;
  entry["ADVENTUREMODE_BY_CUSTOM"] = 1;
  entry["PACKET_ENCAP_PACKET"] = kWrapperByte;
  // Ids are handed out in the order of packetIdFields(), starting at 143 (0x8F), so reordering
  // that list renumbers the packets. Flags and the wrapper byte are skipped without using up a
  // number.
  int id = kFirstPacketId;
  for (const PacketIdField& f : packetIdFields())
    if (!f.isFlag && f.key != "PACKET_ENCAP_PACKET") entry[std::string(f.key)] = id++;
  entry["handshake"] = handshake(identity);
  entry["other"] = {
      {"pingFind", "MCPE"},
      {"pingNotFind", "MCPE;;"},
      {"version", "[Zarn v2.30.0]"},
      {"welcome1", "Type .h for a command list."},
      {"welcome2", "Use ? for cmd help, eg : .in ?"},
      {"welcome3", ""},
      {"welcome4", ""},
      {"startTitle", ""},
      {"startDescription", ""},
      {"outdatedC",
       "Zarn needs an update to work with this version of Minecraft. Autoupdating when available."},
      {"outdatedS", "Please upgrade Minecraft to version 0.14.0 to use Zarn P E"},
      {"PEVersion", "MCPE 0.14.0"},
      {"oldPEVersion", "UNKNOWN (OLD)"},
      {"newPEVersion", "UNKNOWN (NEW)"},
      {"disabledCommands", ""},
      {"disableReason", "Sorry, this commands needs updating to work on Minecraft 0.14.0"},
  };
  // The braces around the single "p43" make an array of one name; the member of the same name
  // holds the entry.
  return {{"protocols", {"p43"}}, {"TOPNEWS", kTopNews}, {"p43", std::move(entry)}};
}

}  // namespace zarn::config
