/*
 * Pins the text and byte forms exchanged with the relay server and with directly connected peers:
 * messages, join tickets, listing answers, punch addresses and player information. Messages are
 * built, compared with fixed bytes, and read back either by the receiving parser or by a fake of
 * the server's side that checks the salted digest. The remaining tests cover comma-separated
 * texts, where the parsers differ in whether extra fields are refused or ignored.
 */
#include "relay/relay_message.h"

#include <gtest/gtest.h>

#include "fakes/server_bound.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using fakes::parseServerBound;
using util::Bytes;
using util::dataFromHexString;
using util::stringWithHexFromData;

constexpr std::string_view kSalt = "pepper";
const Bytes kPayload = dataFromHexString("AB CD");

// Digests worked out apart from this code: SHA-256 of the body bytes followed by "pepper".
constexpr const char* kRelayedDigest = "B09905E3E80E6281411430AC96B5C49B1B599B7D2F80330D72C7E596E09EA5E9";
// The control digest covers only the type and the sender, so a new kPayload changes the relayed
// digest but not this one; a new salt changes both.
constexpr const char* kControlDigest = "2149BAC76982F418C6FFC58465CE44D7EC75D007AE6B921A9EF5902CB92006FF";

// A message through the server is the digest, the target, 00, the type, the sender, 01 and the
// payload. In the first case 37 is "7", 0A is type 10 and 3432 is "42". A control message has an
// empty target, so 00 follows the digest at once. A direct message has neither digest nor target
// and starts with its type.
TEST(RelayMessage, SentFormsByteForByte) {
  struct Case {
    const char* name;
    std::optional<Bytes> built;
    std::string hex;
  };
  const Case cases[] = {
      // Target "7", type 10, own id "42", payload AB CD: the type stays 10 through the server.
      {"relayed", relayedMessage("7", 10, "42", kPayload, kSalt),
       std::string(kRelayedDigest) + "37 00 0A 3432 01 ABCD"},
      {"control", controlMessage(10, "42", kSalt), std::string(kControlDigest) + "00 0A 3432 01"},
      // Straight to a punched peer game data goes as 13, without a digest.
      {"direct game data", directMessage(10, "42", kPayload), "0D 3432 01 ABCD"},
      {"direct voice start stays 16", directMessage(16, "42", Bytes{0x00}), "10 3432 01 00"},
      {"direct voice stop stays 17", directMessage(17, "42", Bytes{0x00}), "11 3432 01 00"},
      {"direct probe, no payload", directMessage(12, "42", {}), "0C 3432 01"},
      {"relayed voice start stays 16", relayedMessage("7", 16, "42", {}, kSalt), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.built);
    if (c.hex.empty()) {
      // An empty hex text means that only the type is checked. The target "7" takes one byte after
      // the digest and the 00 another, so the type stands at offset 2; a longer target would move
      // it.
      EXPECT_EQ((*c.built)[kRelayDigestSize + 2], 16);
      continue;
    }
    EXPECT_EQ(stringWithHexFromData(*c.built), stringWithHexFromData(dataFromHexString(c.hex)));
  }
}

TEST(RelayMessage, AReusedBufferHoldsExactlyTheLastMessage) {
  Bytes out;
  // The 300-byte payload makes the buffer longer than any later message needs. A writer that only
  // overwrote the front would leave old bytes behind the six of the direct message, and the exact
  // comparisons would fail.
  ASSERT_TRUE(writeRelayedMessage(out, "7", 10, "42", Bytes(300, 0xEE), kSalt));
  ASSERT_TRUE(writeDirectMessage(out, 10, "42", kPayload));
  EXPECT_EQ(stringWithHexFromData(out), "0D343201ABCD");
  ASSERT_TRUE(writeRelayedMessage(out, "7", 10, "42", kPayload, kSalt));
  EXPECT_EQ(out, *relayedMessage("7", 10, "42", kPayload, kSalt));
  ASSERT_TRUE(writeControlMessage(out, 10, "42", kSalt));
  EXPECT_EQ(stringWithHexFromData(out),
            stringWithHexFromData(dataFromHexString(std::string(kControlDigest) + "00 0A 3432 01")));
}

TEST(RelayMessage, IdsThatWouldBreakTheFormAreRefused) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x012" would
  // be a single escape, not the byte 01 and the digit 2.
  const std::string withSeparator(
      "4\x01"
      "2");
  // Split for the same reason, as "\02" would be one octal escape. The length 3 is needed because
  // construction from a plain C string stops at the zero byte.
  const std::string withZero(
      "4\0"
      "2",
      3);
  // The separators carry no escaping, so an id that contains one would shift the fields: the
  // sender "4", 01, "2" would be read as sender "4" with a payload starting with "2". An empty
  // target would turn a relayed message into the control form.
  for (const std::string& bad : {std::string(), withSeparator, withZero}) {
    SCOPED_TRACE(stringWithHexFromData(util::asBytes(bad)));
    EXPECT_FALSE(relayedMessage(bad, 10, "42", kPayload, kSalt));
    EXPECT_FALSE(relayedMessage("7", 10, bad, kPayload, kSalt));
    EXPECT_FALSE(controlMessage(10, bad, kSalt));
    EXPECT_FALSE(directMessage(10, bad, kPayload));
  }
}

TEST(RelayMessage, ReceivedForm) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<RelayMessage> expected;
  };
  // The received form is type, sender, 01, payload. The search for the separator starts behind the
  // type byte and stops at the first hit, so 0F 37 01 01 01 is sender "7" with payload 01 01.
  // Types 10 to 17 are accepted, with 9 and 18 as the nearest values outside. An empty sender is
  // accepted here, although the builders refuse to send one.
  const Case cases[] = {
      {"game data", "0A 3432 01 ABCD", RelayMessage{10, "42", kPayload}},
      {"empty payload", "0C 3432 01", RelayMessage{12, "42", {}}},
      {"empty sender", "0A 01 AB", RelayMessage{10, "", Bytes{0xAB}}},
      {"payload holds the separator", "0F 37 01 01 01", RelayMessage{15, "7", Bytes{0x01, 0x01}}},
      {"type 17", "11 37 01 00", RelayMessage{17, "7", Bytes{0x00}}},
      {"no separator", "0A 3432 ABCD", std::nullopt},
      {"type byte alone", "0A", std::nullopt},
      {"separator only as the type byte", "01 3432", std::nullopt},
      {"empty", "", std::nullopt},
      {"type 9", "09 37 01 AB", std::nullopt},
      {"type 18", "12 37 01 AB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRelayMessage(dataFromHexString(c.hex)), c.expected);
  }
}

// The salt is not part of the message, so both sides must hold the same one. The empty target is
// what makes control() true.
TEST(RelayMessage, ServerSideReadingChecksTheDigest) {
  const Bytes relayed = *relayedMessage("7", 11, "42", Bytes{0x00}, kSalt);
  const auto read = parseServerBound(relayed, kSalt);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->target, "7");
  EXPECT_EQ(read->type, 11);
  EXPECT_EQ(read->senderId, "42");
  EXPECT_EQ(read->payload, Bytes{0x00});
  EXPECT_FALSE(read->control());

  const auto control = parseServerBound(*controlMessage(10, "42", kSalt), kSalt);
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->control());
  EXPECT_EQ(control->senderId, "42");

  EXPECT_FALSE(parseServerBound(relayed, "other salt"));
  // The last byte is the payload, 00 turned into 01. The form stays readable after that, so only
  // the digest can expose the change.
  Bytes tampered = relayed;
  tampered.back() ^= 1;
  EXPECT_FALSE(parseServerBound(tampered, kSalt));
  // Cut at every length: only the whole message passes.
  for (std::size_t n = 0; n < relayed.size(); ++n)
    EXPECT_FALSE(parseServerBound(util::ByteView(relayed).first(n), kSalt)) << n;
}

// A ticket has exactly three fields: relay name, port from 1 to 65535, and a host id that is not
// empty. The name becomes the front of a host name in relayHostName, so a slash, a space, a
// leading hyphen or an empty label between two dots is refused. A listing answer follows the same
// rules without the host id, and a third field makes it invalid.
TEST(RelayMessage, TicketsAndListingAnswers) {
  struct Case {
    const char* text;
    std::optional<RelayEndpoint> relay;
    const char* hostId;
  };
  const Case tickets[] = {
      {"eu1,6000,12345", RelayEndpoint{"eu1", 6000}, "12345"},
      {"relay-2.west,65535,abc", RelayEndpoint{"relay-2.west", 65535}, "abc"},
      {"eu1,6000", std::nullopt, ""},
      {"eu1,6000,12,34", std::nullopt, ""},
      {"eu1,0,12", std::nullopt, ""},
      {"eu1,65536,12", std::nullopt, ""},
      {"eu1,-1,12", std::nullopt, ""},
      {"eu1,60x,12", std::nullopt, ""},
      {"eu1,,12", std::nullopt, ""},
      {"eu1/evil,6000,12", std::nullopt, ""},
      {"eu1 ,6000,12", std::nullopt, ""},
      {"-eu1,6000,12", std::nullopt, ""},
      {"eu1..x,6000,12", std::nullopt, ""},
      {",6000,12", std::nullopt, ""},
      {"eu1,6000,", std::nullopt, ""},
  };
  for (const Case& c : tickets) {
    SCOPED_TRACE(c.text);
    const auto t = parseRelayJoinTicket(c.text);
    ASSERT_EQ(t.has_value(), c.relay.has_value());
    if (!t) continue;
    EXPECT_EQ(t->relay, *c.relay);
    EXPECT_EQ(t->hostId, c.hostId);
  }

  EXPECT_EQ(parseListingAnswer("eu1,6000"), (RelayEndpoint{"eu1", 6000}));
  for (const char* bad : {"eu1", "eu1,6000,7", "eu1,0", "eu1,99999", "eu1:80,6000", "", ","})
    EXPECT_FALSE(parseListingAnswer(bad)) << bad;

  EXPECT_EQ(relayHostName("eu1", "zarn.example.net"), "eu1.zarn.example.net");
  EXPECT_EQ(relayHostName("eu1", "127.0.0.1:8080"), "eu1.127.0.0.1");
}

TEST(RelayMessage, PunchAddressesAreDottedIPv4AndAPort) {
  struct Case {
    const char* text;
    std::optional<PunchAddress> expected;
  };
  const Case cases[] = {
      {"203.0.113.9,40000", PunchAddress{"203.0.113.9", 40000}},
      {"192.168.1.20,50000,", PunchAddress{"192.168.1.20", 50000}},  // the joiner's own offer
      {"127.0.0.1,1,extra,fields", PunchAddress{"127.0.0.1", 1}},
      {"203.0.113.9", std::nullopt},
      {"203.0.113.9,0", std::nullopt},
      {"203.0.113.9,65536", std::nullopt},
      {"example.com,40000", std::nullopt},  // no lookups
      {"256.0.0.1,40000", std::nullopt},
      {"1.2.3,40000", std::nullopt},
      {"1.2.3.4.5,40000", std::nullopt},
      {"::1,40000", std::nullopt},
      {"1.2.3.4, 40000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePunchAddress(util::asBytes(c.text)), c.expected);
  }
  EXPECT_EQ(parsePunchAddress(Bytes{0x00}), std::nullopt);
  EXPECT_EQ(util::asString(punchOffer("192.168.1.20", 50000)), "192.168.1.20,50000,");
}

// A missing value becomes an empty field and the comma stays in place, so the reader can still
// tell the nickname from the session.
TEST(RelayMessage, PlayerInfoNeverCarriesPlaceholderText) {
  EXPECT_EQ(util::asString(playerInfoPayload("Alex", "s1")), "Alex,s1");
  EXPECT_EQ(util::asString(playerInfoPayload(std::nullopt, "s1")), ",s1");
  EXPECT_EQ(util::asString(playerInfoPayload("Alex", std::nullopt)), "Alex,");
  EXPECT_EQ(util::asString(playerInfoPayload(std::nullopt, std::nullopt)), ",");
}

// Both relay paths read a player's information here; what is not UTF-8 in it becomes U+FFFD.
TEST(RelayMessage, PlayerInfoIsReadAsValidText) {
  struct Case {
    const char* name;
    std::string payload;
    std::string nickname;
    std::optional<std::string> session;
  };
  // The text splits at the first comma, and without one there is no session at all. The number of
  // U+FFFD depends on where a sequence breaks: E2 82 is a proper beginning and gives one, whereas
  // ED may not be followed by A0, so each of the three bytes ED A0 80 is replaced separately.
  const Case cases[] = {
      {"plain", "Alex,s1", "Alex", "s1"},
      {"no comma", "Alex", "Alex", std::nullopt},
      {"a third field", "Alex,s1,x", "Alex", "s1"},
      {"two-byte letter", "Zo\xC3\xAB,s", "Zo\xC3\xAB", "s"},
      {"byte FF in the nickname", "bad\xFF,s", "bad\xEF\xBF\xBD", "s"},
      {"surrogate in the session", "A,\xED\xA0\x80", "A", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A cut sequence ends at the comma, which stays the separator.
      {"cut before the comma", "x\xE2\x82,s", "x\xEF\xBF\xBD", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlayerInfoText info = parsePlayerInfo(util::asBytes(c.payload));
    EXPECT_EQ(info.nickname, c.nickname);
    EXPECT_EQ(info.session, c.session);
  }
}

}  // namespace
}  // namespace zarn::relay
