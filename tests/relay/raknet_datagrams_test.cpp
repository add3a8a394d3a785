/*
 * Pins the byte layouts of the RakNet datagrams the relay builds or inspects: data frames,
 * connection openers, acknowledgements, pings and pongs. Most tests run a table of hex or text
 * cases through one function and compare the result with a value or with nullopt for input that
 * does not qualify. Truncated input gets special attention, since these functions read raw
 * datagrams whose length nothing guarantees.
 */
#include "relay/raknet_datagrams.h"

#include <gtest/gtest.h>

#include "fakes/raknet_frames.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using util::Bytes;
using util::ByteView;
using util::dataFromHexString;

// A frame needs its id byte and three sequence bytes, lowest first, so 01 02 03 reads as 0x030201.
// Ids 80, 84 and 8F pass while the neighbours 7F and 90 do not. isDataFrame and dataFrameSequence
// must agree on every input, including a frame too short for its number.
TEST(RaknetDatagrams, DataFrameHeader) {
  struct Case {
    const char* hex;
    std::optional<std::uint32_t> sequence;
  };
  const Case cases[] = {
      {"84 010203", 0x030201},  // little-endian sequence
      {"80 FFFFFF 00", 0xFFFFFF},
      {"8F 000000", 0},
      {"84 0102", std::nullopt},  // too short for the sequence
      {"90 010203", std::nullopt},
      {"7F 010203", std::nullopt},
      {"C0 0001 01 000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes d = dataFromHexString(c.hex);
    EXPECT_EQ(isDataFrame(d), c.sequence.has_value());
    EXPECT_EQ(dataFrameSequence(d), c.sequence);
  }
}

// After the four header bytes each packet starts with a flags byte and a length counted in bits,
// high byte first: 0008 is one byte of body, 0010 two. The flags decide how many index bytes stand
// between the length and the body, and a wrong count would make the search read an index as a
// packet id.
TEST(RaknetDatagrams, TheGamesAnswerToAConnectionRequestInAFrame) {
  // The first whole packet that is the acceptance or a refusal, behind whatever comes before it.
  const auto answer = [](std::uint8_t id) {
    return id == kIdConnectionRequestAccepted || isConnectionRefusal(id);
  };
  struct Case {
    const char* name;
    const char* hex;
    std::optional<std::uint8_t> found;
  };
  // In the case behind a ping, 00 0010 00 01 is a two-byte packet with id 00, which the predicate
  // rejects. The next one, 60 0008, carries three bytes of message index, three of order index and
  // one of channel before its id 12. In the game packet the id is 8E, so the 10 after it is body
  // and must not match.
  const Case cases[] = {
      {"unreliable acceptance", "84 000000 00 0008 10", 0x10},
      {"reliable refusal", "84 010000 40 0008 000000 14", 0x14},
      {"reliable ordered, behind a ping", "84 020000 00 0010 00 01 60 0008 000000 000000 00 12", 0x12},
      {"sequenced (both indexes)", "84 030000 20 0008 000000 000000 00 17", 0x17},
      {"a split fragment is not whole", "84 040000 50 0008 000000 00000002 0001 00000000 10", std::nullopt},
      {"a game packet", "84 050000 40 0010 000000 8E 10", std::nullopt},
      {"cut inside the second packet", "84 060000 00 0008 00 40 0008 0000", std::nullopt},
      {"length past the end", "84 070000 00 0010 10", std::nullopt},
      {"not a frame", "10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = dataFromHexString(c.hex);
    EXPECT_EQ(findInDataFrame(frame, answer), c.found);
  }
  // Cut at every length, a frame holds the answer only whole.
  const Bytes whole = dataFromHexString("84 010000 40 0008 000000 14");
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(findInDataFrame(ByteView(whole).first(n), answer), std::nullopt) << n;

  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  // Checking all 256 values also shows that the acceptance, 0x10, is no refusal, which is why the
  // predicate above asks for both.
  for (int id = 0; id < 256; ++id) {
    const bool refusal = id == 0x12 || id == 0x14 || id == 0x17 || id == 0x19 || id == 0x1A;
    EXPECT_EQ(isConnectionRefusal(static_cast<std::uint8_t>(id)), refusal) << id;
  }
}

TEST(RaknetDatagrams, WhatANewSourceMayStartWith) {
  struct Case {
    const char* name;
    const char* hex;
    ConnectionStart start;
  };
  // The 16 magic bytes follow an eight-byte time in a ping but come directly after the id in the
  // two requests. Request 1 must have at least one more byte behind them, its protocol. Changing
  // the last magic byte from 78 to 79 is enough to turn request 2 into none.
  const Case cases[] = {
      {"ping", "01 0000000000000007 00FFFF00FEFEFEFEFDFDFDFD12345678", ConnectionStart::ping},
      {"open ping", "02 0000000000000007 00FFFF00FEFEFEFEFDFDFDFD12345678", ConnectionStart::ping},
      {"request 1", "05 00FFFF00FEFEFEFEFDFDFDFD12345678 07", ConnectionStart::openConnection},
      {"request 1 without its protocol", "05 00FFFF00FEFEFEFEFDFDFDFD12345678", ConnectionStart::none},
      {"request 2", "07 00FFFF00FEFEFEFEFDFDFDFD12345678 04", ConnectionStart::secondRequest},
      {"request 2 with a wrong magic", "07 00FFFF00FEFEFEFEFDFDFDFD12345679 04", ConnectionStart::none},
      {"bare request 2", "07", ConnectionStart::none},
      {"data frame", "84 000000 00 0008 10", ConnectionStart::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionStart(dataFromHexString(c.hex)), c.start);
  }
}

// The layout is the id, a record count of 1 with its high byte first, the single-number flag 01,
// then the number with its low byte first: 0x123456 travels as 56 34 12.
TEST(RaknetDatagrams, AckAsSentIsSevenBytesWithLittleEndianNumber) {
  EXPECT_EQ(AckDatagram::build(0x123456), dataFromHexString("c0000101 563412"));
  EXPECT_EQ(AckDatagram::build(1), dataFromHexString("C0 0001 01 010000"));
  // Only 24 bits travel.
  EXPECT_EQ(AckDatagram::build(0x01000002), dataFromHexString("C0 0001 01 020000"));
}

// The first number is read at offset 4 and the last at offset 7, the latter only if all ten bytes
// are there; otherwise last equals first. Seven bytes are the minimum. In the case with two
// records, offsets 7 to 9 hold 01 09 00, which read low byte first give 0x000901.
TEST(RaknetDatagrams, AckAsReadTakesOnlyTheFirstRecord) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  };
  const Case cases[] = {
      {"single", "C0 0001 01 050000", std::pair{5u, 5u}},
      {"range", "C0 0001 00 030000 070000", std::pair{3u, 7u}},
      {"count and flag are not read", "C0 FFFF 77 030000 070000", std::pair{3u, 7u}},
      {"nine bytes: last = first", "C0 0001 00 030000 0700", std::pair{3u, 3u}},
      // The single-number flag is not read: a longer datagram still yields "last" at offset 7.
      {"flag not read", "C0 0002 01 010000 01 090000", std::pair{1u, 0x000901u}},
      {"six bytes", "C0 0001 01 0500", std::nullopt},
      {"nak", "A0 0001 01 050000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ack = AckDatagram::parse(dataFromHexString(c.hex));
    ASSERT_EQ(ack.has_value(), c.range.has_value());
    if (ack) {
      EXPECT_EQ(ack->first, c.range->first);
      EXPECT_EQ(ack->last, c.range->second);
    }
  }
  // Both ends belong to the range.
  const AckDatagram r{3, 7};
  EXPECT_FALSE(r.contains(2));
  EXPECT_TRUE(r.contains(3));
  EXPECT_TRUE(r.contains(7));
  EXPECT_FALSE(r.contains(8));
}

// The time fills eight bytes, high byte first, so a 32-bit value leaves the upper four at zero.
// One id byte, eight of time and 16 of magic make the 25.
TEST(RaknetDatagrams, UnconnectedPingLayout) {
  EXPECT_EQ(UnconnectedPing::build(0x01, 0x000C2BB3),
            dataFromHexString("01 00000000 000C2BB3 00FFFF00FEFEFEFEFDFDFDFD12345678"));
  EXPECT_EQ(UnconnectedPing::build(0x02, 0xFFFFFFFE).size(), 25u);
}

TEST(RaknetDatagrams, PongTextTest) {
  struct Case {
    const char* text;
    const char* find;
    const char* notFind;
    bool passes;
  };
  // The first text must occur and the second must not. The second row has an empty world name, so
  // it contains MCPE;; and fails although MCPE is found.
  const Case cases[] = {
      {"MCPE;My world;45;0.14.0;1;4", "MCPE", "MCPE;;", true},
      {"MCPE;;45;0.14.0;0;4", "MCPE", "MCPE;;", false},
      {"MCEE;x", "MCPE", "MCPE;;", false},
      {"anything", "", "", true},  // a missing text sets no condition
      {"MCPE;;", "MCPE", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes p = fakes::buildPong(c.text);
    EXPECT_TRUE(UnconnectedPong::is(p));
    EXPECT_EQ(UnconnectedPong::passesTextTest(p, c.find, c.notFind), c.passes);
  }
  EXPECT_FALSE(UnconnectedPong::is(Bytes{}));
  EXPECT_FALSE(UnconnectedPong::is(Bytes{0x1D}));
}

TEST(RaknetDatagrams, PongWorldName) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // The name is the second field and may run to the end of the text. In the last row FF is
  // replaced by one U+FFFD and the cut sequence E2 82 by one more, two in all, and the semicolon
  // after them still ends the field.
  const Case cases[] = {
      {"MCPE;My world;45;0.14.0;1;4", "My world"},
      {"MCPE;Only a name", "Only a name"},
      {"MCPE;;45;0.14.0;0;4", std::nullopt},  // the game is still loading its world
      {"MCEE;Other;45", std::nullopt},
      {"", std::nullopt},
      {"MCPE;Caf\xC3\xA9;45", "Caf\xC3\xA9"},
      {"MCPE;Bad\xFF\xE2\x82;45", "Bad\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UnconnectedPong::worldName(fakes::buildPong(c.text)), c.name);
  }
  // A pong cut anywhere before the end of its text names nothing.
  const Bytes whole = fakes::buildPong("MCPE;My world;45");
  // Many of these cuts leave the name itself complete, as in "MCPE;My world;4", so finding the
  // name is not enough: the text has to be there in full.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(UnconnectedPong::worldName(ByteView(whole).first(n)), std::nullopt);
  }
}

}  // namespace
}  // namespace zarn::relay
