// The built-in configuration's login script, read back from its bytes.
#include "config/builtin_config.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "config/protocol.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace zarn::config {
namespace {

using util::ByteReader;
using util::Bytes;
using util::ByteView;

// These 16 bytes follow a one-byte id in steps 1 and 2, so the fields after them start at offset
// 17.
const Bytes kMagic = util::dataFromHexString("00FFFF00FEFEFEFEFDFDFDFD12345678");
const Bytes kGameAddress = util::dataFromHexString("0480FFFFFE4ABC");

// One data frame taken apart. The order and split fields keep their zeros when the flags say that
// the datagram does not carry them, so a zero there can also mean absent.
struct Frame {
  std::uint8_t flags = 0;
  std::uint16_t bits = 0;
  std::uint32_t messageIndex = 0;
  std::uint32_t orderIndex = 0;
  std::uint8_t channel = 0;
  std::uint32_t splitCount = 0, splitIndex = 0;
  std::uint16_t splitId = 0;
  Bytes payload;
  std::size_t trailing = 0;  // bytes after the inner packet
};

// Reads a data frame holding one inner packet, independently of the builder.
Frame readFrame(const Bytes& datagram) {
  // The checks in here are non-fatal: a malformed frame records failures but is still returned,
  // and the caller's checks go on. The 24-bit numbers are little-endian, the wider and 16-bit ones
  // big-endian.
  ByteReader r(datagram);
  Frame f;
  EXPECT_EQ(r.u8(), 0x84);
  EXPECT_EQ(r.u24le(), 0u);  // sequence number, written by the sender
  f.flags = r.u8();
  f.bits = r.u16be();
  f.messageIndex = r.u24le();
  // The top three flag bits decide whether order fields follow: 0x40 gives 2 and has none, while
  // 0x60 and 0x70 give 3. Bit 0x10 is tested apart from them and adds ten split bytes, so 0x70 has
  // both.
  if ((f.flags >> 5) == 3) {
    f.orderIndex = r.u24le();
    f.channel = r.u8();
  }
  if (f.flags & 0x10) {
    f.splitCount = r.u32be();
    f.splitId = r.u16be();
    f.splitIndex = r.u32be();
  }
  // The length is counted in bits. A full split frame says 11456, which is 1432 bytes, and its 24
  // header bytes bring the datagram to 1456.
  const ByteView payload = r.bytes(f.bits / 8);
  f.payload.assign(payload.begin(), payload.end());
  f.trailing = r.remaining();
  EXPECT_TRUE(r.ok());
  return f;
}

struct LoginFields {
  std::string name;
  std::uint32_t protocol1 = 0, protocol2 = 0;
  std::uint64_t clientId = 0;
  Bytes uuid;
  std::string address;
  Bytes secret;
  std::string skinName;
  Bytes skin;
  bool ok = false;
};

std::string text16(ByteReader& r) {
  return util::asString(r.bytes(r.u16be()));
}

LoginFields readLogin(const Bytes& packet) {
  ByteReader r(packet);
  LoginFields l;
  EXPECT_EQ(r.u8(), 0x8E);
  EXPECT_EQ(r.u8(), 0x8F);
  l.name = text16(r);
  l.protocol1 = r.u32be();
  l.protocol2 = r.u32be();
  l.clientId = r.u64be();
  const ByteView uuid = r.bytes(16);
  l.uuid.assign(uuid.begin(), uuid.end());
  l.address = text16(r);
  const ByteView secret = r.bytes(r.u16be());
  l.secret.assign(secret.begin(), secret.end());
  l.skinName = text16(r);
  const ByteView skin = r.bytes(r.u16be());
  l.skin.assign(skin.begin(), skin.end());
  // Leftover bytes count as a failure too, so a wrong length prefix anywhere in the packet cannot
  // pass just because the reads stayed in bounds.
  l.ok = r.ok() && r.remaining() == 0;
  return l;
}

Bytes inflate(ByteView stream, std::size_t expected) {
  // The 64 spare bytes let a stream that inflates slightly too long still succeed, so the caller's
  // size check reports the real size. Without them uncompress would fail and the result would be
  // the same empty buffer as for corrupt data.
  Bytes out(expected + 64);
  uLongf size = out.size();
  if (uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

// Builds the configuration afresh for each test from an identity with known values, so that the
// tests can look for those values in the bytes. The entries of data are the decoded bytes of the
// steps at the same positions. The skin is not set here and comes from the defaults.
class BuiltinConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    json = builtinProtocolConfig(identity);
    steps = handshakeStepsFromJson(json["p43"]["handshake"]);
    for (const auto& s : steps) data.push_back(util::dataFromHexString(s.data));
  }

  LoginIdentity identity = loginIdentityFromSettings(
      platform::Settings(nlohmann::json{{"loginClientSecret", "00112233445566778899AABBCCDDEEFF"},
                                        {"loginClientId", 1234567890123},
                                        {"loginClientUuid", "0f0e0d0c0b0a09080706050403020100"},
                                        {"loginLanAddress", "10.20.30.40:019132"}}));
  nlohmann::json json;
  std::vector<HandshakeStep> steps;
  std::vector<Bytes> data;
};

TEST_F(BuiltinConfig, StepSizesAndAwaitedReplies) {
  ASSERT_EQ(steps.size(), 18u);
  // The last step is left out because its size depends on how well the login compresses; the batch
  // test checks it against the length the packet carries.
  const std::size_t sizes[17] = {25,   1464, 34,   28,   120,  1456, 1456, 1456, 1456,
                                 1456, 1456, 1456, 1456, 1456, 1456, 1456, 754};
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(data[i].size(), sizes[i]) << "step " << i;
  const char* waits[18] = {"1C",  "06",  "08",  "10",  "ACK", "ACK", "ACK", "ACK", "ACK",
                           "ACK", "ACK", "ACK", "ACK", "ACK", "ACK", "ACK", "ACK", "95"};
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(steps[i].waitfor, waits[i]) << "step " << i;
    // Only the steps that wait for "10" and "95" have wait84 set. The first three exchange offline
    // packets, and the ones between wait for an ACK.
    EXPECT_EQ(steps[i].wait84, i == 3 || i == 17) << "step " << i;
  }
}

TEST_F(BuiltinConfig, OfflineSteps) {
  EXPECT_EQ(util::stringWithHexFromData(data[0]), "0100000000000C2BB3" + util::stringWithHexFromData(kMagic));

  EXPECT_EQ(data[1][0], 0x05);
  EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), data[1].begin() + 1));
  EXPECT_EQ(data[1][17], 7) << "RakNet protocol version";
  EXPECT_TRUE(std::all_of(data[1].begin() + 18, data[1].end(), [](auto b) { return b == 0; }));

  // 07 | magic | address | MTU | GUID: the GUID is the last 8 bytes, replaced when sent.
  const Bytes& r2 = data[2];
  EXPECT_EQ(r2[0], 0x07);
  EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), r2.begin() + 1));
  EXPECT_EQ(Bytes(r2.begin() + 17, r2.begin() + 24), kGameAddress);
  EXPECT_EQ(r2[24], 0x05);
  EXPECT_EQ(r2[25], 0xD4);
  EXPECT_EQ(r2.size() - 26, 8u);
}

TEST_F(BuiltinConfig, ConnectionFrames) {
  const Frame request = readFrame(data[3]);
  EXPECT_EQ(request.flags, 0x40);
  EXPECT_EQ(request.bits, 144);
  EXPECT_EQ(request.messageIndex, 0u);
  EXPECT_EQ(util::stringWithHexFromData(request.payload), "09" + std::string(34, '0'));

  const Frame incoming = readFrame(data[4]);
  EXPECT_EQ(incoming.flags, 0x60);
  EXPECT_EQ(incoming.bits, 752);
  EXPECT_EQ(incoming.messageIndex, 1u);
  EXPECT_EQ(incoming.orderIndex, 0u);
  // The 12 zero bytes lie beyond the length that the frame declares: 14 header bytes and 752 / 8 =
  // 94 payload bytes make 108 of the 120. They must stay, since the step's size counts them.
  EXPECT_EQ(incoming.trailing, 12u);
  EXPECT_TRUE(std::all_of(data[4].end() - 12, data[4].end(), [](auto b) { return b == 0; }));
  std::string expected = "13" + util::stringWithHexFromData(kGameAddress);
  // Ten 7-byte entries and 16 zero bytes follow the id and the game address: 1 + 7 + 70 + 16 = 94,
  // the declared payload.
  for (int i = 0; i < 10; ++i) expected += "04FFFFFFFF0000";
  expected += std::string(32, '0');
  EXPECT_EQ(util::stringWithHexFromData(incoming.payload), expected);
}

TEST_F(BuiltinConfig, SplitLoginJoinsIntoFirstBody) {
  Bytes joined;
  // The twelve fragments are steps 5 to 16. Each has a message index of its own, from 2 to 13, but
  // they share one order index and one split id because they are parts of a single ordered
  // message. Joining them in step order works only because splitIndex rises with the step.
  for (std::uint32_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const Frame f = readFrame(data[5 + i]);
    EXPECT_EQ(f.flags, 0x70);
    EXPECT_EQ(f.bits, i < 11 ? 11456 : 5840);
    EXPECT_EQ(f.messageIndex, 2 + i);
    EXPECT_EQ(f.orderIndex, 1u);
    EXPECT_EQ(f.channel, 0);
    EXPECT_EQ(f.splitCount, 12u);
    EXPECT_EQ(f.splitId, 0);
    EXPECT_EQ(f.splitIndex, i);
    EXPECT_EQ(f.trailing, 0u);
    joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  }
  // Eleven fragments of 1432 bytes and a last one of 730 make 16482.
  ASSERT_EQ(joined.size(), 16482u);
  EXPECT_EQ(util::stringWithHexFromData(ByteView(joined).first(10)), "8E8F00065A61726E5045");  // "ZarnPE"

  const LoginFields l = readLogin(joined);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.protocol1, 45u);
  EXPECT_EQ(l.protocol2, 45u);
  // Of the identity's values checked here, only the secret reaches this first body. The client id,
  // UUID and address are fixed ones that differ from the fixture's; the second body carries the
  // fixture's own.
  EXPECT_EQ(l.clientId, 0u);
  EXPECT_EQ(l.uuid, Bytes(16, 0));
  // The explicit length keeps the three trailing NULs, which a plain literal would lose. They pad
  // 15 characters to 18, the same length as the address in the second body, so both logins have
  // the same size.
  EXPECT_EQ(l.address, std::string("127.0.0.1:19132\0\0\0", 18));
  EXPECT_EQ(util::stringWithHexFromData(l.secret), "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(l.skinName, "Standard_Steve");
  EXPECT_EQ(l.skin.size(), 64u * 64u * 4u);
}

TEST_F(BuiltinConfig, BatchInflatesToSecondBody) {
  const Frame f = readFrame(data[17]);
  EXPECT_EQ(f.flags, 0x60);
  // Message index 2 and order index 1 are also those of the first split fragment, so the batch
  // does not continue the numbering of the fragments before it.
  EXPECT_EQ(f.messageIndex, 2u);
  EXPECT_EQ(f.orderIndex, 1u);
  ByteReader r(f.payload);
  EXPECT_EQ(r.u8(), 0x92);
  const std::uint32_t length = r.u32be();
  const ByteView stream = r.bytes(length);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  // The 19 bytes are 14 of frame header, the batch id and the 4-byte length. Because the frame's
  // bit count has only 16 bits, the stream can be at most 8186 bytes long.
  EXPECT_EQ(data[17].size(), 19u + length);
  EXPECT_EQ(f.bits, 8u * (5u + length));
  EXPECT_EQ(stream[0], 0x78);
  // This pins the compression level as well as the format: zlib's default level would write 0x9C
  // here.
  EXPECT_EQ(stream[1], 0xDA) << "best-compression header";

  const Bytes inflated = inflate(stream, 16486);
  ASSERT_EQ(inflated.size(), 16486u);
  // A big-endian length comes before the login: 0x4062 is 16482, the size of the body that
  // follows, and with these 4 bytes the total is 16486.
  EXPECT_EQ(util::stringWithHexFromData(ByteView(inflated).first(4)), "00004062");
  const LoginFields l = readLogin(Bytes(inflated.begin() + 4, inflated.end()));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.name, "ZarnPE");
  EXPECT_EQ(l.clientId, 1234567890123u);
  EXPECT_EQ(util::stringWithHexFromData(l.uuid), "0F0E0D0C0B0A09080706050403020100");
  EXPECT_EQ(l.address, "10.20.30.40:019132");
  EXPECT_EQ(util::stringWithHexFromData(l.secret), "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(l.skin, identity.skin);
}

TEST_F(BuiltinConfig, EntryTablesAndTexts) {
  const ProtocolPacketIds ids = packetIdsFromEntry(json["p43"]);
  EXPECT_EQ(ids.PACKET_ENCAP_IN_ON, 1);
  EXPECT_EQ(ids.ADVENTUREMODE_BY_CUSTOM, 1);
  EXPECT_EQ(ids.PACKET_ENCAP_PACKET, 0x8E);
  EXPECT_EQ(ids.LOGIN_PACKET, 0x8F);
  EXPECT_EQ(ids.BATCH_PACKET, 0x92);
  EXPECT_EQ(ids.TEXT_PACKET, 0x93);
  EXPECT_EQ(ids.START_GAME_PACKET, 0x95);
  EXPECT_EQ(ids.PLAYER_LIST_PACKET, 0xC3);
  EXPECT_EQ(ids.TELEMETRY_EVENT_PACKET, 0xC4);
  // The identifiers run up by one in the table's order: the ones the packet rules and the relay
  // read, each at its place in that order.
  const std::pair<std::uint8_t ProtocolPacketIds::*, std::uint8_t> placed[] = {
      {&ProtocolPacketIds::PLAY_STATUS_PACKET, 0x90},
      {&ProtocolPacketIds::DISCONNECT_PACKET, 0x91},
      {&ProtocolPacketIds::ADD_PLAYER_PACKET, 0x96},
      {&ProtocolPacketIds::REMOVE_PLAYER_PACKET, 0x97},
      {&ProtocolPacketIds::MOVE_PLAYER_PACKET, 0x9D},
      {&ProtocolPacketIds::REMOVE_BLOCK_PACKET, 0x9E},
      {&ProtocolPacketIds::UPDATE_BLOCK_PACKET, 0x9F},
      {&ProtocolPacketIds::ENTITY_EVENT_PACKET, 0xA4},
      {&ProtocolPacketIds::USE_ITEM_PACKET, 0xAA},
      {&ProtocolPacketIds::PLAYER_ACTION_PACKET, 0xAB},
      {&ProtocolPacketIds::SET_ENTITY_DATA_PACKET, 0xAD},
      {&ProtocolPacketIds::DROP_ITEM_PACKET, 0xB4},
      {&ProtocolPacketIds::ADVENTURE_SETTINGS_PACKET, 0xBC},
      {&ProtocolPacketIds::FULL_CHUNK_DATA_PACKET, 0xBF},
  };
  // Each row pairs a pointer to a member with its expected value, so a mismatch names the
  // identifier. An entry missing from the table would shift all that come after it by one. The
  // cast to int makes the message print a number instead of a character.
  for (const auto& [field, id] : placed) EXPECT_EQ(ids.*field, id) << std::hex << int(id);
  EXPECT_EQ(json["protocols"], nlohmann::json::array({"p43"}));
  EXPECT_EQ(json["p43"]["other"]["version"], "[Zarn v2.30.0]");
  EXPECT_EQ(json["p43"]["other"]["PEVersion"], "MCPE 0.14.0");
  const std::string news = json["TOPNEWS"];
  EXPECT_TRUE(
      news.starts_with("<span style='color:red;'><div align='center'><b>[Current Configuration: v2.30.0]"));
  EXPECT_TRUE(news.ends_with("please upgrade to at least 0.14.0 before proceeding.</div></span>"));
}

// Each entry is wrong in its own way: three hex digits where 16 bytes are needed, a number instead
// of a string, an address of 9 characters instead of 18, and a one-byte skin. The lengths matter
// because the login's fields are laid into frames of fixed sizes. The defaults come from a
// separate call, so they also have to be the same each time.
TEST(LoginIdentity, SettingsOfTheWrongShapeGiveTheDefaults) {
  const LoginIdentity defaults = loginIdentityFromSettings(platform::Settings());
  const LoginIdentity odd =
      loginIdentityFromSettings(platform::Settings(nlohmann::json{{"loginClientSecret", "abc"},
                                                                  {"loginClientUuid", 7},
                                                                  {"loginLanAddress", "1.2.3.4:5"},
                                                                  {"loginSkin", "00"}}));
  EXPECT_EQ(odd.clientSecret, defaults.clientSecret);
  EXPECT_EQ(odd.clientUuid, defaults.clientUuid);
  EXPECT_EQ(odd.lanAddress, defaults.lanAddress);
  EXPECT_EQ(odd.skin, defaults.skin);
  EXPECT_EQ(defaults.clientSecret.size(), 16u);
  EXPECT_EQ(defaults.lanAddress.size(), 18u);
  EXPECT_NE(defaults.clientId, 0u);
}

}  // namespace
}  // namespace zarn::config
