#include "codec/frame_codec.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "config/builtin_config.h"
#include "config/protocol.h"
#include "platform/settings.h"
#include "players/mc_player.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace zarn::codec {
namespace {

using util::Bytes;

Bytes hex(std::string_view text) {
  return util::dataFromHexString(text);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The built-in entry's table: switches on, wrapper 0x8E, LOGIN 0x8F upward (BATCH 0x92, TEXT 0x93,
// START_GAME 0x95, MOVE_PLAYER 0x9D, FULL_CHUNK_DATA 0xBF).
config::ProtocolPacketIds p43Ids() {
  return config::packetIdsFromEntry(
      config::builtinProtocolConfig(config::loginIdentityFromSettings(platform::Settings{}))["p43"]);
}

const Bytes kFrameHeader = hex("84 0A 0B 0C");

Bytes frame(std::initializer_list<Bytes> inners) {
  Bytes out = kFrameHeader;
  for (const Bytes& i : inners) out.insert(out.end(), i.begin(), i.end());
  return out;
}

Bytes reliabilityHeader(std::uint8_t flags) {
  switch (flags & ~0x10) {
    case 0x40:
      return hex("010000");
    case 0x60:
      return hex("020000 030000 00");
    default:
      return {};
  }
}

Bytes bitLength(std::size_t bits) {
  return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

// One inner packet with the reliability header its flags ask for.
Bytes inner(const Bytes& payload, std::uint8_t flags = 0x60) {
  return cat({{flags}, bitLength(payload.size() * 8), reliabilityHeader(flags), payload});
}

Bytes splitHeader(std::uint32_t count, std::uint16_t id, std::uint32_t index) {
  return util::ByteWriter().u32be(count).u16be(id).u32be(index).take();
}

Bytes splitInner(const Bytes& fragment, std::uint32_t count, std::uint16_t id, std::uint32_t index,
                 std::uint8_t flags = 0x70) {
  return cat({{flags},
              bitLength(fragment.size() * 8),
              reliabilityHeader(flags),
              splitHeader(count, id, index),
              fragment});
}

Bytes entriesOf(const std::vector<Bytes>& packets) {
  util::ByteWriter w;
  for (const Bytes& p : packets) w.u32be(static_cast<std::uint32_t>(p.size())).bytes(p);
  return w.take();
}

// A batch payload: [wrapper] BATCH u32 n, n bytes of zlib.
Bytes batch(const std::vector<Bytes>& packets, bool wrapped = false) {
  const Bytes z = *gzippedData(entriesOf(packets));
  util::ByteWriter w;
  if (wrapped) w.u8(0x8E);
  w.u8(0x92).u32be(static_cast<std::uint32_t>(z.size())).bytes(z);
  return w.take();
}

// Splits an inflated batch back into its entries.
std::vector<Bytes> splitEntries(const Bytes& inflated) {
  std::vector<Bytes> out;
  util::ByteReader r(inflated);
  while (r.remaining() > 0) {
    const auto n = r.u32be();
    const auto b = r.bytes(n);
    if (!r.ok()) break;
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

players::PlayerPtr makePlayer(std::string chp) {
  auto p = std::make_shared<players::MCPlayer>();
  p->chp = std::move(chp);
  return p;
}

struct Seen {
  std::uint8_t id;
  Bytes packet;
  bool wrapped;
  bool batched;
  Direction direction;
  bool rebuildable;
  std::string chp;
};

class FrameCodecTest : public ::testing::Test {
 protected:
  // A rule on `slot` that records what it saw and answers `outcome`; for `changed`, with
  // `replacement` when one is given (else the packet is changed where it stands).
  void onSlot(RuleSlot slot, RuleOutcome outcome, std::optional<Bytes> replacement = {}) {
    codec.rules().setRule(slot, [this, outcome, replacement](PacketUnderRule& p) {
      seen.push_back({p.identifier(), Bytes(p.packet().begin(), p.packet().end()), p.cameWrapped(),
                      p.cameBatched(), p.direction(), p.frameRebuildable(), p.player().chp});
      if (outcome == RuleOutcome::changed) {
        if (replacement) {
          p.setPacket(*replacement);
        } else {
          p.editablePacket().back() ^= 0xFF;
        }
      }
      return outcome;
    });
  }

  DecodedFrame run(const Bytes& f, Direction d = DirectionToClient, const players::PlayerPtr& who = nullptr) {
    return codec.decode84(f, who ? who : alice, d);
  }

  static void expectReceived(const DecodedFrame& r, const Bytes& f) {
    EXPECT_TRUE(r.isReceived());
    EXPECT_EQ(r.bytes().data(), f.data());
    EXPECT_EQ(r.bytes().size(), f.size());
  }

  config::ProtocolPacketIds ids = p43Ids();
  FrameCodec codec{ids};
  players::PlayerPtr alice = makePlayer("WIFI:127.0.0.2:40000");
  players::PlayerPtr bob = makePlayer("WIFI:127.0.0.3:40000");
  std::vector<Seen> seen;
};

const Bytes kText = hex("93 00 01 41");
const Bytes kMove = hex("9D 0000000000000001 3F800000");
const Bytes kNewText = hex("93 00 02 41 42");
const Bytes kPlaceholder = hex("85 03 00 00 00 00");

TEST_F(FrameCodecTest, UnreadableOrUnchangedFramesComeBackAsTheSameObject) {
  onSlot(RuleSlot::text, RuleOutcome::changed, kNewText);
  struct Case {
    const char* name;
    Bytes frame;
    std::size_t rulesRun;
  };
  const Case kCases[] = {
      {"a 4-byte frame", hex("84 00 00 00"), 0},
      {"a header and one byte", hex("84 00 00 00 60"), 0},
      {"only a zero-bit packet", hex("84 00 00 00 00 0000"), 0},
      {"flags 0x20 (unreliable sequenced)", frame({inner(kText, 0x20)}), 0},
      {"flags 0x41", frame({inner(kText, 0x41)}), 0},
      {"payload past the end", cat({kFrameHeader, hex("00 0010 93")}), 0},
      {"reliability header past the end", cat({kFrameHeader, hex("60 0008 0200")}), 0},
      {"split header past the end", cat({kFrameHeader, hex("70 0008 020000 030000 00 00000002 0001")}), 0},
      {"batch data past the packet", frame({inner(hex("92 00000010 78"))}), 0},
      {"flags 0x20 after a changed packet", frame({inner(kText), inner(kText, 0x20)}), 1},
      {"flags 0x41 after a changed packet", frame({inner(kText), inner(kText, 0x41)}), 1},
      {"one stray byte after a changed packet", cat({frame({inner(kText)}), hex("00")}), 1},
      {"two stray bytes after a changed packet", cat({frame({inner(kText)}), hex("60 00")}), 1},
      {"an incomplete split after a changed packet", frame({inner(kText), splitInner(kText, 2, 9, 0)}), 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const auto r = run(c.frame);
    expectReceived(r, c.frame);
    EXPECT_EQ(seen.size(), c.rulesRun);
  }
}

TEST_F(FrameCodecTest, BitLengthGivesWholeBytesOfPayload) {
  onSlot(RuleSlot::text, RuleOutcome::left);
  struct Case {
    const char* bits;
    const char* payload;
    std::size_t length;
  };
  const Case kCases[] = {{"0001", "93", 1}, {"0008", "93", 1}, {"0009", "93 01", 2}, {"0010", "93 01", 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bits);
    seen.clear();
    // The packet, then a second one that must start right behind it.
    const Bytes f = cat({kFrameHeader, hex("00"), hex(c.bits), hex(c.payload), inner(kText, 0x00)});
    expectReceived(run(f, DirectionToFakePlayer), f);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].packet.size(), c.length);
    EXPECT_EQ(seen[1].packet, kText);
    EXPECT_EQ(codec.framePacketIds(), (std::vector<std::string>{"93", "93"}));
  }
}

TEST_F(FrameCodecTest, ChangedAndDroppedPacketsAreReencoded) {
  struct Case {
    const char* name;
    Bytes payload;  // second inner packet's payload, behind an untouched MOVE_PLAYER
    RuleOutcome outcome;
    bool encapOut;
    Bytes expectedInner;
  };
  const Bytes rel = reliabilityHeader(0x60);
  const Case kCases[] = {
      {"changed", kText, RuleOutcome::changed, true, cat({hex("60 0028"), rel, kNewText})},
      {"changed, came wrapped", cat({hex("8E"), kText}), RuleOutcome::changed, true,
       cat({hex("60 0030"), rel, hex("8E"), kNewText})},
      {"changed, came wrapped, wrapper off on output", cat({hex("8E"), kText}), RuleOutcome::changed, false,
       cat({hex("60 0028"), rel, kNewText})},
      {"dropped", kText, RuleOutcome::dropped, true, cat({hex("60 0030"), rel, kPlaceholder})},
      {"dropped, came wrapped", cat({hex("8E"), kText}), RuleOutcome::dropped, true,
       cat({hex("60 0038"), rel, hex("8E"), kPlaceholder})},
      {"dropped, came in a wrapped batch", batch({kText, kMove}, true), RuleOutcome::dropped, true,
       cat({hex("60 0038"), rel, hex("8E"), kPlaceholder})},
      {"dropped, came in a batch", batch({kText, kMove}), RuleOutcome::dropped, true,
       cat({hex("60 0030"), rel, kPlaceholder})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ids.PACKET_ENCAP_OUT_ON = c.encapOut ? 1 : 0;
    onSlot(RuleSlot::text, c.outcome, kNewText);
    const Bytes first = inner(kMove);
    const Bytes f = frame({first, inner(c.payload)});
    const auto r = run(f);
    ASSERT_FALSE(r.isReceived());
    EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), cat({kFrameHeader, first, c.expectedInner}));
  }
}

TEST_F(FrameCodecTest, PacketEditedInPlaceKeepsItsLength) {
  ids.PACKET_ENCAP_OUT_ON = 1;
  onSlot(RuleSlot::text, RuleOutcome::changed);  // flips the last byte
  const Bytes f = frame({inner(cat({hex("8E"), kText}), 0x40), inner(kMove, 0x00)});
  const auto r = run(f);
  EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()),
            frame({inner(hex("8E 93 00 01 BE"), 0x40), inner(kMove, 0x00)}));
}

TEST_F(FrameCodecTest, ChangedBatchKeepsItsOtherEntries) {
  const Bytes kThird = hex("95 01 02 03");
  struct Case {
    const char* name;
    bool wrapped;
    std::vector<Bytes> entries;
    std::vector<Bytes> expectedEntries;
  };
  const Case kCases[] = {
      {"a wrapped batch of one", true, {kText}, {cat({hex("8E"), kNewText})}},
      {"three entries, the first changed", false, {kText, kMove, kThird}, {kNewText, kMove, kThird}},
      {"a wrapped batch of three", true, {kText, kMove, kThird}, {cat({hex("8E"), kNewText}), kMove, kThird}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    onSlot(RuleSlot::text, RuleOutcome::changed, kNewText);
    const Bytes f = frame({inner(batch(c.entries, c.wrapped))});
    const auto r = run(f);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].batched);
    EXPECT_EQ(seen[0].wrapped, c.wrapped);
    EXPECT_EQ(seen[0].packet, kText);  // the first entry alone

    ASSERT_FALSE(r.isReceived());
    util::ByteReader rd(r.bytes());
    const auto head = rd.bytes(4);
    EXPECT_EQ(Bytes(head.begin(), head.end()), kFrameHeader);
    EXPECT_EQ(rd.u8(), 0x60);
    const std::uint16_t bits = rd.u16be();
    rd.skip(7);
    EXPECT_EQ(rd.u8(), 0x92);  // never wrapped on output
    const std::uint32_t n = rd.u32be();
    const auto z = rd.bytes(n);
    ASSERT_TRUE(rd.ok());
    EXPECT_EQ(rd.remaining(), 0u);
    EXPECT_EQ(bits, 40 + 8 * n);
    const auto inflated = gunzippedData(z, std::nullopt);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(splitEntries(*inflated), c.expectedEntries);
  }
}

TEST_F(FrameCodecTest, RebuiltPacketTooLongForItsBitLengthIsLeft) {
  struct Case {
    std::size_t bytes;
    bool rebuilt;
  };
  const Case kCases[] = {{8191, true}, {8192, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    Bytes big(c.bytes, 0x41);
    big[0] = 0x93;
    onSlot(RuleSlot::text, RuleOutcome::changed, big);
    const Bytes f = frame({inner(kText)});
    const auto r = run(f);
    EXPECT_EQ(!r.isReceived(), c.rebuilt);
    if (c.rebuilt) {
      EXPECT_EQ(r.bytes().size(), kFrameHeader.size() + 3 + 7 + c.bytes);
    }
  }
}

TEST_F(FrameCodecTest, FramePacketIdsListTheInnerPacketsInOrder) {
  const Bytes notZlib = hex("92 00000003 010203");
  const Bytes f = frame({inner(hex("8E 95 00")), inner(hex("")), inner(batch({hex("8E 93 00"), kMove})),
                         inner(notZlib), inner(kMove, 0x00)});
  expectReceived(run(f, DirectionToFakePlayer), f);
  EXPECT_EQ(codec.framePacketIds(), (std::vector<std::string>{"95", "8E", "92", "9D"}));

  // A chunk batch ends the frame's processing: nothing behind it is examined or recorded.
  onSlot(RuleSlot::movePlayer, RuleOutcome::changed);
  const Bytes chunk = batch({hex("BF 00000001 00000002"), kText});
  const Bytes g = frame({inner(hex("95 00")), inner(chunk), inner(kMove)});
  expectReceived(run(g, DirectionToFakePlayer), g);
  EXPECT_EQ(codec.framePacketIds(), (std::vector<std::string>{"95"}));
  EXPECT_TRUE(seen.empty());

  // Every call starts afresh.
  const Bytes bare = hex("84 00 00 00");
  expectReceived(run(bare, DirectionToFakePlayer), bare);
  EXPECT_TRUE(codec.framePacketIds().empty());
}

TEST_F(FrameCodecTest, DispatchGoesToTheFirstMatchingSlot) {
  // A configuration that gives TEXT the identifier of LOGIN: the login slot decides.
  ids.TEXT_PACKET = ids.LOGIN_PACKET;
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes f = frame({inner(hex("8F 00"))});
  expectReceived(run(f), f);  // no login rule: left
  EXPECT_TRUE(seen.empty());

  onSlot(RuleSlot::login, RuleOutcome::left);
  run(f);
  ASSERT_EQ(seen.size(), 1u);

  // Back to distinct identifiers: the table follows the live configuration.
  ids.TEXT_PACKET = 0x93;
  seen.clear();
  EXPECT_FALSE(run(frame({inner(kText)})).isReceived());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 0x93);
}

TEST_F(FrameCodecTest, StopReturnsTheReceivedFrameAtOnce) {
  onSlot(RuleSlot::movePlayer, RuleOutcome::dropped);
  onSlot(RuleSlot::disconnectionNotification, RuleOutcome::stop);
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes f = frame({inner(kMove), inner(hex("15")), inner(kText)});
  expectReceived(run(f, DirectionToServer), f);
  ASSERT_EQ(seen.size(), 2u);  // the text behind the stop is never examined
}

TEST_F(FrameCodecTest, SplitLoginIsExaminedAtItsFirstFragmentAndOnCompletion) {
  onSlot(RuleSlot::login, RuleOutcome::changed, hex("8F 0003 616263 FF"));
  const Bytes part0 = hex("8E 8F 0005 4A 4F");
  const Bytes part1 = hex("48 4E 59 EE");

  // Fragment 0 is rewritten in its own frame: split header as it came, wrapper kept.
  const Bytes f0 = frame({splitInner(part0, 2, 7, 0)});
  const auto r0 = run(f0, DirectionToServer);
  ASSERT_FALSE(r0.isReceived());
  EXPECT_EQ(Bytes(r0.bytes().begin(), r0.bytes().end()),
            cat({kFrameHeader, hex("70 0040"), reliabilityHeader(0x60), splitHeader(2, 7, 0),
                 hex("8E 8F 0003 616263 FF")}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].packet, hex("8F 0005 4A 4F"));
  EXPECT_TRUE(seen[0].wrapped);
  EXPECT_TRUE(seen[0].rebuildable);

  // The completing frame: the joined login is examined again, the frame goes on as it came.
  const Bytes f1 = frame({splitInner(part1, 2, 7, 1)});
  expectReceived(run(f1, DirectionToServer), f1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].packet, hex("8F 0005 4A 4F 48 4E 59 EE"));
  EXPECT_FALSE(seen[1].rebuildable);
  EXPECT_EQ(codec.splitFragments().keyCount(), 0u);
}

TEST_F(FrameCodecTest, SplitFragmentsNeverMixAcrossPlayersOrDirections) {
  onSlot(RuleSlot::text, RuleOutcome::left);
  const Bytes a0 = hex("93 00 04"), a1 = hex("41 41 41 41");
  struct Step {
    const char* name;
    players::PlayerPtr who;
    Direction direction;
    Bytes fragment;
    std::uint32_t index;
    bool completes;
  };
  const Step kSteps[] = {
      {"alice to the game, fragment 0", alice, DirectionToServer, a0, 0, false},
      {"bob to the game, fragment 1", bob, DirectionToServer, hex("42 42 42 42"), 1, false},
      {"alice from the game, fragment 1", alice, DirectionToClient, hex("43 43 43 43"), 1, false},
      {"alice to the game, fragment 1", alice, DirectionToServer, a1, 1, true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    seen.clear();
    const Bytes f = frame({splitInner(s.fragment, 2, 5, s.index)});
    expectReceived(run(f, s.direction, s.who), f);
    ASSERT_EQ(seen.size(), s.completes ? 1u : 0u);
  }
  EXPECT_EQ(seen[0].packet, cat({a0, a1}));
  EXPECT_EQ(seen[0].chp, alice->chp);
  // Bob's and alice's other-direction fragments are still waiting.
  EXPECT_EQ(codec.splitFragments().keyCount(), 2u);
  codec.dropPlayer(alice->chp);
  EXPECT_EQ(codec.splitFragments().keyCount(), 1u);
  codec.dropPlayer(bob->chp);
  EXPECT_EQ(codec.splitFragments().keyCount(), 0u);
}

TEST_F(FrameCodecTest, SplitCountOfZeroCompletesAtOnceAndStopsTheRebuild) {
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes f = frame({splitInner(hex("93 00"), 0, 3, 0), inner(kText)});
  expectReceived(run(f), f);
  ASSERT_EQ(seen.size(), 1u);  // the empty packet runs no rule; the text does, unrebuildable
  EXPECT_FALSE(seen[0].rebuildable);
  EXPECT_EQ(codec.splitFragments().keyCount(), 0u);
}

TEST_F(FrameCodecTest, SplitFloodStaysUnderTheCaps) {
  onSlot(RuleSlot::text, RuleOutcome::left);
  const std::string key = SplitStore::keyFor(DirectionToServer, alice->chp);
  const Bytes fragment(1400, 0x41);
  // Distinct split ids, each waiting for a second fragment that never comes.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    const Bytes f = frame({splitInner(fragment, 2, static_cast<std::uint16_t>(i), 1)});
    expectReceived(run(f, DirectionToServer), f);
  }
  EXPECT_LE(codec.splitFragments().fragmentsHeld(key), kDefaultMaxSplitFragments);
  EXPECT_LE(codec.splitFragments().bytesHeld(key), kDefaultMaxSplitBytes);
  EXPECT_EQ(codec.splitFragments().fragmentsHeld(key), kDefaultMaxSplitFragments);

  // Refused outright: an index not below its count, a count above the cap.
  const Bytes bad[] = {frame({splitInner(kText, 2, 9000, 2)}), frame({splitInner(kText, 1025, 9001, 0)})};
  for (const Bytes& f : bad) expectReceived(run(f, DirectionToClient), f);
  EXPECT_EQ(codec.splitFragments().fragmentsHeld(SplitStore::keyFor(DirectionToClient, alice->chp)), 0u);
  EXPECT_TRUE(seen.empty());
}

TEST_F(FrameCodecTest, BatchThatInflatesPastTheCapIsLeft) {
  FrameCodec small(ids, CodecOptions{.maxInflatedBytes = 64 * 1024});
  small.rules().setRule(RuleSlot::text, [this](PacketUnderRule&) {
    seen.push_back({});
    return RuleOutcome::dropped;
  });
  Bytes entries = entriesOf({kText});
  entries.resize(1u << 20, 0);  // a text entry followed by a megabyte of zeros
  const Bytes z = *gzippedData(entries);
  const Bytes payload =
      cat({hex("92"), util::ByteWriter().u32be(static_cast<std::uint32_t>(z.size())).take(), z});
  ASSERT_LT(payload.size(), 8192u);
  const Bytes f = frame({inner(payload)});

  const auto r = small.decode84(f, alice, DirectionToFakePlayer);
  expectReceived(r, f);
  EXPECT_EQ(small.framePacketIds(), (std::vector<std::string>{"92"}));
  EXPECT_TRUE(seen.empty());
  // Under the default cap the same batch is examined.
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  EXPECT_FALSE(codec.decode84(f, alice, DirectionToServer).isReceived());
}

// Towards the game, a drop already made is not undone by whatever follows it.
TEST_F(FrameCodecTest, UnreadableRemainderCannotUndoAChangeTowardsTheGame) {
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes dropped = inner(kText);
  const Bytes placeholder = cat({hex("60 0030"), reliabilityHeader(0x60), kPlaceholder});
  const Bytes chunk = batch({hex("BF 00000001"), kText});
  const Bytes kRemainders[] = {
      hex("00"),
      hex("60 00"),
      inner(kText, 0x20),
      inner(kText, 0x41),
      splitInner(kText, 2, 4, 1),
      splitInner(kText, 1, 4, 0),  // completes: the rest goes on as it came
      cat({inner(kMove), hex("00 0020 93")}),
      inner(chunk),
  };
  for (const Bytes& rest : kRemainders) {
    SCOPED_TRACE(util::stringWithHexFromData(rest));
    codec.clearSplitFragments();
    const Bytes f = cat({frame({dropped}), rest});

    const auto toGame = run(f, DirectionToServer);
    ASSERT_FALSE(toGame.isReceived());
    EXPECT_EQ(Bytes(toGame.bytes().begin(), toGame.bytes().end()), cat({kFrameHeader, placeholder, rest}));

    expectReceived(run(f, DirectionToClient), f);
  }
}

TEST_F(FrameCodecTest, FrameCutAtEveryLength) {
  onSlot(RuleSlot::text, RuleOutcome::changed, kNewText);
  const Bytes p1 = inner(kMove), p2 = inner(kText), p3 = inner(kMove, 0x40);
  const Bytes f = frame({p1, p2, p3});
  const std::size_t end2 = kFrameHeader.size() + p1.size() + p2.size();
  const Bytes rebuilt2 = cat({kFrameHeader, p1, hex("60 0028"), reliabilityHeader(0x60), kNewText});
  for (std::size_t n = 0; n <= f.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    for (Direction d : {DirectionToClient, DirectionToServer}) {
      const auto r = run(cut, d);
      const Bytes tail(cut.begin() + static_cast<std::ptrdiff_t>(std::min(n, end2)), cut.end());
      if (n < end2 || (d == DirectionToClient && n != end2 && n != f.size())) {
        expectReceived(r, cut);
      } else {
        EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), cat({rebuilt2, tail}));
      }
    }
  }
}

TEST(CodecOptions, CapsComeFromTheSettingsWhenPositive) {
  struct Case {
    const char* name;
    nlohmann::json values;
    CodecOptions expected;
  };
  const CodecOptions defaults;
  const Case kCases[] = {
      {"none set", nlohmann::json::object(), defaults},
      {"all three",
       {{"maxSplitFragments", 8}, {"maxSplitBytes", 4096}, {"maxInflatedBytes", 65536}},
       {.maxSplitFragments = 8, .maxSplitBytes = 4096, .maxInflatedBytes = 65536}},
      {"zero, negative and mistyped keep the defaults",
       {{"maxSplitFragments", 0}, {"maxSplitBytes", -1}, {"maxInflatedBytes", "65536"}},
       defaults},
      {"fractions are not integers", {{"maxSplitFragments", 2.5}}, defaults},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CodecOptions o = codecOptionsFromSettings(platform::Settings{c.values});
    EXPECT_EQ(o.maxSplitFragments, c.expected.maxSplitFragments);
    EXPECT_EQ(o.maxSplitBytes, c.expected.maxSplitBytes);
    EXPECT_EQ(o.maxInflatedBytes, c.expected.maxInflatedBytes);
  }
}

}  // namespace
}  // namespace zarn::codec
