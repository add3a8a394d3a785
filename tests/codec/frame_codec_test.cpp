/*
 * Checks how FrameCodec reads, judges and rebuilds 0x84 frames, by building frames byte by byte
 * and comparing what decode84 gives back. The helpers nest from the inside out: packets become
 * batch entries, a batch or plain payload becomes an inner packet, and inner packets go behind one
 * fixed frame header. Rules set on the codec's slots record the packets they are shown and return
 * a verdict, and the tests then compare the returned bytes, the list of packet ids, the drop
 * counts and the split fragments still held. Many tests hinge on direction: when part of a frame
 * cannot be read, a frame from the game is handed back as it came, while towards the game the
 * readable part goes on and the rest is cut.
 */
#include "codec/frame_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "config/builtin_config.h"
#include "config/protocol.h"
#include "platform/fake/manual_queue.h"
#include "platform/settings.h"
#include "players/mc_player.h"
#include "util/bytes.h"
#include "util/drop_counts.h"
#include "util/hex.h"

namespace zarn::codec {
namespace {

using util::Bytes;

Bytes hex(std::string_view text) {
  return util::dataFromHexString(text);
}

// Joins the parts in the order given. The expected frames are spelled out with it piece by piece,
// so a wrong byte in a result can be traced to one field.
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

// The type byte 84 and three bytes that differ from each other and from zero, so that a rebuild
// which lost or reordered them would show up. The tests expect all four to be copied unchanged
// into a rebuilt frame.
const Bytes kFrameHeader = hex("84 0A 0B 0C");

// Takes inner packets that are already encoded and adds no length or count of its own: the codec
// finds each packet only by walking the ones before it.
Bytes frame(std::initializer_list<Bytes> inners) {
  Bytes out = kFrameHeader;
  for (const Bytes& i : inners) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// The header behind the bit length for the reliability in bits 5-7 (message index 01, sequencing
// index 04, order index 02 and channel 00, as each reliability has them).
Bytes reliabilityHeader(std::uint8_t flags) {
  // The shift also discards bit 4, the split flag, so 0x70 gets the same seven bytes as 0x60 (3:
  // message index, order index, channel). 0x40 gives 2 and three bytes. Values 0 and 5 fall to the
  // default and have no header at all.
  switch (flags >> 5) {
    case 1:
      return hex("040000 020000 00");
    case 2:
    case 6:
      return hex("010000");
    case 3:
    case 7:
      return hex("010000 020000 00");
    case 4:
      return hex("010000 040000 020000 00");
    default:
      return {};
  }
}

// Big-endian, and cut to 16 bits: 5 bytes are 40 bits, written 00 28. 8191 bytes (65528 bits) is
// the longest whole-byte payload that fits; 8192 bytes would wrap round to 0, so callers must stay
// below that.
Bytes bitLength(std::size_t bits) {
  return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

// One inner packet with the reliability header its flags ask for.
Bytes inner(const Bytes& payload, std::uint8_t flags = 0x60) {
  // The length covers the payload alone, not the flags, the length itself or the reliability
  // header. With the default flags 0x60 a packet is therefore 3 + 7 bytes longer than its payload.
  return cat({{flags}, bitLength(payload.size() * 8), reliabilityHeader(flags), payload});
}

// Ten bytes, all big-endian: how many fragments there are, the id they share, and this fragment's
// place counted from 0.
Bytes splitHeader(std::uint32_t count, std::uint16_t id, std::uint32_t index) {
  return util::ByteWriter().u32be(count).u16be(id).u32be(index).take();
}

// 0x70 is 0x60 with the split bit set, so the split header follows the usual reliability header.
// The bit length again counts only the fragment's own bytes, which is why a rewritten fragment
// needs a new length but can keep its split header.
Bytes splitInner(const Bytes& fragment, std::uint32_t count, std::uint16_t id, std::uint32_t index,
                 std::uint8_t flags = 0x70) {
  return cat({{flags},
              bitLength(fragment.size() * 8),
              reliabilityHeader(flags),
              splitHeader(count, id, index),
              fragment});
}

// Each entry is a u32 length followed by that many bytes, with nothing in front of the first or
// behind the last. kText alone becomes 00000004 93000141, eight bytes.
Bytes entriesOf(const std::vector<Bytes>& packets) {
  util::ByteWriter w;
  for (const Bytes& p : packets) w.u32be(static_cast<std::uint32_t>(p.size())).bytes(p);
  return w.take();
}

// A batch payload: [wrapper] BATCH u32 n, n bytes of zlib.
Bytes batch(const std::vector<Bytes>& packets, bool wrapped = false) {
  // The result is dereferenced unchecked, and gzippedData gives nothing for empty input, so
  // `packets` must hold at least one entry. Expected frames are built here as well and compared
  // byte for byte, so the codec has to deflate to exactly the same bytes as gzippedData does.
  const Bytes z = *gzippedData(entriesOf(packets));
  util::ByteWriter w;
  if (wrapped) w.u8(0x8E);
  w.u8(0x92).u32be(static_cast<std::uint32_t>(z.size())).bytes(z);
  return w.take();
}

// Splits an inflated batch back into its entries.
std::vector<Bytes> splitEntries(const Bytes& inflated) {
  // Reads until the data is used up. A length that runs past the end clears ok(), which ends the
  // loop before the broken entry is added; the entries read before it are kept.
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

// Only `chp` is filled in. It is what the codec tells players apart by here: it is part of the key
// for waiting split fragments and the argument of dropPlayer.
players::PlayerPtr makePlayer(std::string chp) {
  auto p = std::make_shared<players::MCPlayer>();
  p->chp = std::move(chp);
  return p;
}

// What a rule was shown in one call. The packet is a copy, because the rule may go on to edit or
// replace the original. onSlot fills the fields by position, so their order must match its braces.
struct Seen {
  std::uint8_t id;
  Bytes packet;
  bool wrapped;
  bool batched;
  Direction direction;
  bool rebuildable;
  std::string chp;
};

// googletest builds a new fixture for each test, so rules, waiting fragments and `seen` do not
// carry over from one test to the next. Within one test they do, which is why the case loops clear
// `seen` and sometimes the fragments.
class FrameCodecTest : public ::testing::Test {
 protected:
  // A rule on `slot` that records what it saw and answers `outcome`; for `changed`, with
  // `replacement` when one is given (else the packet is changed where it stands).
  void onSlot(RuleSlot slot, RuleOutcome outcome, std::optional<Bytes> replacement = {}) {
    // A second call for the same slot replaces the earlier rule, so a loop can install another
    // outcome per case and still have one rule run per packet. The replacement is captured by
    // value, since the rule runs long after onSlot has returned.
    codec.rules().setRule(slot, [this, outcome, replacement](PacketUnderRule& p) {
      // Recorded before anything is changed, so `packet` holds the bytes as the codec presented
      // them, without the 8E wrapper.
      seen.push_back({p.identifier(), Bytes(p.packet().begin(), p.packet().end()), p.cameWrapped(),
                      p.cameBatched(), p.direction(), p.frameRebuildable(), p.player().chp});
      if (outcome == RuleOutcome::changed) {
        if (replacement) {
          p.setPacket(*replacement);
        } else {
          // Flips the last byte and leaves the length alone: kText's final 41 becomes BE.
          p.editablePacket().back() ^= 0xFF;
        }
      }
      return outcome;
    });
  }

  DecodedFrame run(const Bytes& f, Direction d = DirectionToClient, const players::PlayerPtr& who = nullptr) {
    return codec.decode84(f, who ? who : alice, d);
  }

  // Compares addresses as well as sizes: a frame that is left alone must come back as a view of
  // the caller's own buffer, and an equal copy would fail. `f` therefore has to be the very object
  // given to decode84, and has to outlive the result.
  static void expectReceived(const DecodedFrame& r, const Bytes& f) {
    EXPECT_TRUE(r.isReceived());
    EXPECT_EQ(r.bytes().data(), f.data());
    EXPECT_EQ(r.bytes().size(), f.size());
  }

  // Declared before `codec`, which is built from it. Tests change these ids after the codec exists
  // and expect the next decode84 to follow, so the codec has to keep reading this object and not a
  // snapshot of it.
  config::ProtocolPacketIds ids = p43Ids();
  FrameCodec codec{ids};
  // The player that run() uses when none is named. `bob` differs in `chp` only, which is enough to
  // give him separate split fragments and a separate inflate budget.
  players::PlayerPtr alice = makePlayer("WIFI:127.0.0.2:40000");
  players::PlayerPtr bob = makePlayer("WIFI:127.0.0.3:40000");
  std::vector<Seen> seen;
};

// The sizes explain the lengths spelled out below: kText is 4 bytes (0020 bits), kMove 13 (0068)
// and kNewText 5 (0028), one longer than the packet it replaces, so that a stale length would be
// noticed.
const Bytes kText = hex("93 00 01 41");
const Bytes kMove = hex("9D 0000000000000001 3F800000");
const Bytes kNewText = hex("93 00 02 41 42");
// What the codec puts in place of a dropped packet, so that the inner packet keeps its reliability
// header and its place in the frame. Six bytes give a bit length of 0030, or 0038 with the 8E
// wrapper in front.
const Bytes kPlaceholder = hex("85 03 00 00 00 00");

// Every kind of input the codec does not pass on is counted once, by its reason, in the counts it
// was given; what goes on after all (a frame from the game that is forwarded as it came, a frame
// whose walk a rule stopped, a copy of a fragment the game already has) counts nothing.
TEST_F(FrameCodecTest, EveryDropIsCountedByItsReason) {
  using util::DropReason;
  // A budget of 8 bytes against a fragment of 16, so the very first fragment is already over it
  // and no earlier traffic is needed.
  CodecOptions smallSplits;
  smallSplits.maxSplitBytes = 8;
  const Bytes fragment = Bytes(16, 0x41);
  struct Case {
    const char* name;
    Direction direction;
    RuleOutcome onText;  // MOVE_PLAYER always ends the session
    std::vector<Bytes> frames;
    std::vector<std::pair<DropReason, std::uint64_t>> expected;  // every other reason stays at 0
    CodecOptions options = {};
    Bytes replacement = kNewText;  // for onText == changed
  };
  // The count depends on what finally happens to the frame, not on each verdict as it falls. In
  // the case where kText is dropped and kMove then stops the walk, the received frame goes out
  // whole, text included, so the earlier drop must not be counted. The same holds for a drop in a
  // frame from the game whose rest is unreadable. The 9000-byte replacement would need 72000 bits,
  // more than the length field can hold, and is counted as a rule's verdict.
  const Case kCases[] = {
      {"flags 0x41 towards the game",
       DirectionToServer,
       RuleOutcome::left,
       {frame({inner(kText), inner(kText, 0x41)})},
       {{DropReason::unreadable, 1}}},
      {"a payload past the end towards the game",
       DirectionToServer,
       RuleOutcome::left,
       {cat({kFrameHeader, hex("00 0010 93")})},
       {{DropReason::truncated, 1}}},
      {"stray bytes behind the last packet",
       DirectionToServer,
       RuleOutcome::left,
       {cat({frame({inner(kText)}), hex("60 00")})},
       {{DropReason::truncated, 1}}},
      {"batch data past the packet",
       DirectionToServer,
       RuleOutcome::left,
       {frame({inner(hex("92 00000010 78"))})},
       {{DropReason::truncated, 1}}},
      {"a batch that does not inflate",
       DirectionToServer,
       RuleOutcome::left,
       {frame({inner(hex("92 00000002 0102"))})},
       {{DropReason::unreadable, 1}}},
      {"a batch inside a batch",
       DirectionToServer,
       RuleOutcome::left,
       {frame({inner(batch({kText, batch({kText})}))})},
       {{DropReason::unreadable, 1}}},
      {"a rule drops two packets towards the game",
       DirectionToServer,
       RuleOutcome::dropped,
       {frame({inner(kText), inner(kText)})},
       {{DropReason::ruleVerdict, 2}}},
      {"a rule drops a batch entry",
       DirectionToServer,
       RuleOutcome::dropped,
       {frame({inner(batch({kText, hex("01 02")}))})},
       {{DropReason::ruleVerdict, 1}}},
      {"a change too long to state its length",
       DirectionToServer,
       RuleOutcome::changed,
       {frame({inner(kText)})},
       {{DropReason::ruleVerdict, 1}},
       {},
       Bytes(9000, 0x93)},
      {"a rule drops a packet from the game",
       DirectionToClient,
       RuleOutcome::dropped,
       {frame({inner(kText)})},
       {{DropReason::ruleVerdict, 1}}},
      {"from the game, a frame with an unreadable rest goes on as it came",
       DirectionToClient,
       RuleOutcome::dropped,
       {frame({inner(kText), inner(kText, 0x41)})},
       {}},
      {"a rule ends the session after another dropped a packet",
       DirectionToServer,
       RuleOutcome::dropped,
       {frame({inner(kText), inner(kMove)})},
       {}},
      {"a split count past the limit",
       DirectionToServer,
       RuleOutcome::left,
       {frame({splitInner(kText, 2000, 1, 1)})},
       {{DropReason::splitBudget, 1}}},
      {"a split index past its count",
       DirectionToServer,
       RuleOutcome::left,
       {frame({splitInner(kText, 2, 1, 5)})},
       {{DropReason::unreadable, 1}}},
      {"a split count that contradicts the first",
       DirectionToServer,
       RuleOutcome::left,
       {frame({splitInner(kText, 3, 1, 1)}), frame({splitInner(kText, 4, 1, 2)})},
       {{DropReason::unreadable, 1}}},
      {"a copy of a fragment the game has",
       DirectionToServer,
       RuleOutcome::left,
       {frame({splitInner(kText, 3, 1, 1)}), frame({splitInner(kText, 3, 1, 1)})},
       {}},
      {"fragments past the split budget towards the game",
       DirectionToServer,
       RuleOutcome::left,
       {frame({splitInner(fragment, 3, 1, 1)})},
       {{DropReason::splitBudget, 1}},
       smallSplits},
      {"fragments past the split budget from the game",
       DirectionToClient,
       RuleOutcome::left,
       {frame({splitInner(fragment, 2, 1, 0)})},
       {{DropReason::splitBudget, 1}},
       smallSplits},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    util::DropCounts drops;
    // A new codec for each case, because several cases reuse split id 1 with different counts and
    // would otherwise contradict one another. `drops` is declared first since the codec is given a
    // pointer to it.
    FrameCodec counted(ids, c.options, &drops);
    counted.rules().setRule(RuleSlot::text, [&c](PacketUnderRule& p) {
      if (c.onText == RuleOutcome::changed) p.setPacket(c.replacement);
      return c.onText;
    });
    counted.rules().setRule(RuleSlot::movePlayer, [](PacketUnderRule&) { return RuleOutcome::stop; });
    for (const Bytes& f : c.frames) counted.decode84(f, alice, c.direction);
    // Goes through all the reasons and not just the expected ones, so an input counted twice under
    // two reasons fails as well.
    for (std::size_t i = 0; i < util::kDropReasonCount; ++i) {
      const auto reason = static_cast<DropReason>(i);
      std::uint64_t expected = 0;
      for (const auto& [r, n] : c.expected)
        if (r == reason) expected = n;
      EXPECT_EQ(drops.count(reason), expected) << util::dropReasonKey(reason);
    }
  }
}

TEST_F(FrameCodecTest, UnreadableOrUnchangedFramesComeBackAsTheSameObject) {
  // The rule would change each text packet it gets to see. A frame that still comes back as the
  // same object was therefore either given up before the rule ran, or had its change discarded
  // afterwards; `rulesRun` tells the two apart.
  onSlot(RuleSlot::text, RuleOutcome::changed, kNewText);
  struct Case {
    const char* name;
    Bytes frame;
    std::size_t rulesRun;
  };
  // Each frame breaks off in a different field. Flags 60 ask for 7 header bytes where 2 are
  // present; the split header has 6 of its 10; the batch claims 0x10 bytes of data and holds one.
  // In the last three cases the first packet was already changed when the fault turned up, and
  // because the frame comes from the game that change is thrown away.
  const Case kCases[] = {
      {"a 4-byte frame", hex("84 00 00 00"), 0},
      {"a header and one byte", hex("84 00 00 00 60"), 0},
      {"only a zero-bit packet", hex("84 00 00 00 00 0000"), 0},
      {"flags 0x41", frame({inner(kText, 0x41)}), 0},
      {"payload past the end", cat({kFrameHeader, hex("00 0010 93")}), 0},
      {"reliability header past the end", cat({kFrameHeader, hex("60 0008 0200")}), 0},
      {"split header past the end", cat({kFrameHeader, hex("70 0008 020000 030000 00 00000002 0001")}), 0},
      {"batch data past the packet", frame({inner(hex("92 00000010 78"))}), 0},
      {"flags 0x41 after a changed packet", frame({inner(kText), inner(kText, 0x41)}), 1},
      {"one stray byte after a changed packet", cat({frame({inner(kText)}), hex("00")}), 1},
      {"two stray bytes after a changed packet", cat({frame({inner(kText)}), hex("60 00")}), 1},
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
  // The length is rounded up to whole bytes: 1 and 8 bits take one byte, 9 and 16 take two.
  // Rounding down would turn 9 bits into one byte, and the leftover 01 would then be read as the
  // next packet's flags.
  const Case kCases[] = {{"0001", "93", 1}, {"0008", "93", 1}, {"0009", "93 01", 2}, {"0010", "93 01", 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bits);
    seen.clear();
    // The packet, then a second one that must start right behind it.
    const Bytes f = cat({kFrameHeader, hex("00"), hex(c.bits), hex(c.payload), inner(kText, 0x00)});
    expectReceived(run(f, DirectionToFakePlayer), f);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].packet.size(), c.length);
    // Finding kText intact shows that the walk moved on by exactly the rounded length.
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
  // Lengths follow the new payload: kNewText is 5 bytes (0028), or 6 behind a wrapper (0030). When
  // nothing of a batch survives, the placeholder stands in for the whole batch and takes over its
  // wrapper. When entries remain, they are deflated again into a batch that carries no wrapper,
  // even if the original had one.
  const Case kCases[] = {
      {"changed", kText, RuleOutcome::changed, true, cat({hex("60 0028"), rel, kNewText})},
      {"changed, came wrapped", cat({hex("8E"), kText}), RuleOutcome::changed, true,
       cat({hex("60 0030"), rel, hex("8E"), kNewText})},
      {"changed, came wrapped, wrapper off on output", cat({hex("8E"), kText}), RuleOutcome::changed, false,
       cat({hex("60 0028"), rel, kNewText})},
      {"dropped", kText, RuleOutcome::dropped, true, cat({hex("60 0030"), rel, kPlaceholder})},
      {"dropped, came wrapped", cat({hex("8E"), kText}), RuleOutcome::dropped, true,
       cat({hex("60 0038"), rel, hex("8E"), kPlaceholder})},
      {"dropped alone in a wrapped batch", batch({kText}, true), RuleOutcome::dropped, true,
       cat({hex("60 0038"), rel, hex("8E"), kPlaceholder})},
      {"dropped, came in a batch: the other entries stay", batch({kText, kMove}), RuleOutcome::dropped, true,
       inner(batch({kMove}))},
      {"dropped, came in a wrapped batch: the batch goes out unwrapped", batch({kText, kMove}, true),
       RuleOutcome::dropped, true, inner(batch({kMove}))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set on the fixture's ids with the codec already built, so this also relies on the codec
    // reading the switch at the time of the call. With 0, a packet that came wrapped and was
    // changed goes out without its 8E.
    ids.PACKET_ENCAP_OUT_ON = c.encapOut ? 1 : 0;
    onSlot(RuleSlot::text, c.outcome, kNewText);
    // kMove has no rule, so its bytes must reach the rebuilt frame exactly as they came; only the
    // second packet gets a new length.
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
  // Flags 0x40 bring a three-byte header and 0x00 none, so the packet behind the edited one is
  // found only if each header is sized by its own flags. The wrapper stays in front while the rule
  // edits just the text behind it.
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
  // When the batch came wrapped, the wrapper moves to the replaced entry alone: kNewText gains an
  // 8E inside the batch, while kMove and kThird keep the bytes they came with.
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
    // Takes the rebuilt frame apart field by field: 4 header bytes, the flags, the bit length,
    // then the 7 reliability bytes that flags 0x60 bring, and only then the batch.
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
    // The payload is the id byte, the four length bytes and n bytes of zlib, so (5 + n) * 8 bits.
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
  // The two sides of the 16-bit limit: 8191 bytes are 65528 bits and fit, 8192 bytes are 65536 and
  // do not. Writing the latter would wrap the length to 0, so the frame from the game is handed
  // back as it came.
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
      // 4 header bytes, 3 for flags and length, 7 of reliability header and 8191 of payload: 8205.
      EXPECT_EQ(r.bytes().size(), kFrameHeader.size() + 3 + 7 + c.bytes);
    }
  }
}

TEST_F(FrameCodecTest, FramePacketIdsListTheInnerPacketsInOrder) {
  const Bytes notZlib = hex("92 00000003 010203");
  // Five packets give four ids. The wrapped 95 is listed without its wrapper, and the empty
  // payload is not listed. The batch is listed by the first byte of its first entry, here the 8E
  // itself, and its second entry does not appear. Data that will not inflate is listed as 92.
  const Bytes f = frame({inner(hex("8E 95 00")), inner(hex("")), inner(batch({hex("8E 93 00"), kMove})),
                         inner(notZlib), inner(kMove, 0x00)});
  expectReceived(run(f, DirectionToFakePlayer), f);
  EXPECT_EQ(codec.framePacketIds(), (std::vector<std::string>{"95", "8E", "92", "9D"}));

  // A chunk batch ends the frame's processing: nothing behind it is examined or recorded.
  onSlot(RuleSlot::movePlayer, RuleOutcome::changed);
  // The BF entry comes first and marks this as a chunk batch. Neither the batch itself nor the
  // kMove behind it is listed, and the rule just set on kMove does not run.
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
  // With both ids equal to 8F, the text rule would drop this packet if it were reached. The login
  // slot matches first and has no rule, and the codec does not go on to look for another slot that
  // has one.
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes f = frame({inner(hex("8F 00"))});
  expectReceived(run(f), f);  // no login rule: left
  EXPECT_TRUE(seen.empty());

  onSlot(RuleSlot::login, RuleOutcome::left);
  run(f);
  ASSERT_EQ(seen.size(), 1u);

  // Back to distinct identifiers: the table follows the live configuration.
  ids.TEXT_PACKET = 0x93;
  // The login rule is still in place, so the single record made after this shows that 93 reached
  // the text slot only.
  seen.clear();
  EXPECT_FALSE(run(frame({inner(kText)})).isReceived());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 0x93);
}

// A stop outranks what was decided before it. kMove has already been dropped when 15 stops the
// walk, yet the received frame goes out whole with kMove in it, even towards the game, where a
// drop otherwise stands.
TEST_F(FrameCodecTest, StopReturnsTheReceivedFrameAtOnce) {
  onSlot(RuleSlot::movePlayer, RuleOutcome::dropped);
  onSlot(RuleSlot::disconnectionNotification, RuleOutcome::stop);
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes f = frame({inner(kMove), inner(hex("15")), inner(kText)});
  expectReceived(run(f, DirectionToServer), f);
  ASSERT_EQ(seen.size(), 2u);  // the text behind the stop is never examined
}

TEST_F(FrameCodecTest, SplitLoginIsJudgedOnceOnItsFirstFragment) {
  onSlot(RuleSlot::login, RuleOutcome::changed, hex("8F 0003 616263 FF"));
  // The login states a length of 5 but only two of those bytes are in fragment 0, so the rule is
  // shown a packet that breaks off in the middle: 8F 0005 4A 4F.
  const Bytes part0 = hex("8E 8F 0005 4A 4F");
  const Bytes part1 = hex("48 4E 59 EE");

  // Fragment 0 is rewritten in its own frame: split header as it came, wrapper kept.
  const Bytes f0 = frame({splitInner(part0, 2, 7, 0)});
  const auto r0 = run(f0, DirectionToServer);
  // Fragment 0 grows from 6 bytes to 8 (the wrapper and a 7-byte packet), hence the bit length
  // 0040. Count, id and index stay as they were, so the receiver can still put the fragments
  // together.
  ASSERT_FALSE(r0.isReceived());
  EXPECT_EQ(Bytes(r0.bytes().begin(), r0.bytes().end()),
            cat({kFrameHeader, hex("70 0040"), reliabilityHeader(0x60), splitHeader(2, 7, 0),
                 hex("8E 8F 0003 616263 FF")}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].packet, hex("8F 0005 4A 4F"));
  EXPECT_TRUE(seen[0].wrapped);
  EXPECT_TRUE(seen[0].rebuildable);

  // The last fragment goes on as it came; the verdict is not asked for again.
  const Bytes f1 = frame({splitInner(part1, 2, 7, 1)});
  expectReceived(run(f1, DirectionToServer), f1);
  EXPECT_EQ(seen.size(), 1u);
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
  // All the fragments use split id 5 and count 2. Either of the two middle ones would complete
  // alice's packet with foreign bytes if the store ignored the player or the direction. Only her
  // own fragment 1 may do so.
  const Step kSteps[] = {
      {"to alice, fragment 0", alice, DirectionToClient, a0, 0, false},
      {"to bob, fragment 1", bob, DirectionToClient, hex("42 42 42 42"), 1, false},
      {"to the fake player as alice, fragment 1", alice, DirectionToFakePlayer, hex("43 43 43 43"), 1, false},
      {"to alice, fragment 1", alice, DirectionToClient, a1, 1, true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    seen.clear();
    const Bytes f = frame({splitInner(s.fragment, 2, 5, s.index)});
    expectReceived(run(f, s.direction, s.who), f);
    ASSERT_EQ(seen.size(), s.completes ? 1u : 0u);
  }
  // `seen` is cleared at the start of each step, so this is the record of the last one: 93 00 04
  // from the first step joined to 41 41 41 41.
  EXPECT_EQ(seen[0].packet, cat({a0, a1}));
  EXPECT_EQ(seen[0].chp, alice->chp);
  // Bob's and alice's other-direction fragments are still waiting.
  EXPECT_EQ(codec.splitFragments().keyCount(), 2u);
  codec.dropPlayer(alice->chp);
  EXPECT_EQ(codec.splitFragments().keyCount(), 1u);
  codec.dropPlayer(bob->chp);
  EXPECT_EQ(codec.splitFragments().keyCount(), 0u);
}

// A count of 0 is complete as soon as its first fragment arrives, with an empty packet as the
// result, so nothing is left waiting. It also rules out a rebuild: the text behind it is still
// shown to the rule, with frameRebuildable() false, but the drop has no effect and the frame comes
// back as it came.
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
  // Built the way the store builds it, from direction and `chp`, so that the totals held for this
  // one source can be read.
  const std::string key = SplitStore::keyFor(DirectionToServer, alice->chp);
  const Bytes fragment(1400, 0x41);
  // Distinct split ids, each waiting for a second fragment that never comes.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    const Bytes f = frame({splitInner(fragment, 2, static_cast<std::uint16_t>(i), 1)});
    expectReceived(run(f, DirectionToServer), f);
  }
  EXPECT_LE(codec.splitFragments().fragmentsHeld(key), kDefaultMaxSplitFragments);
  EXPECT_LE(codec.splitFragments().bytesHeld(key), kDefaultMaxSplitBytes);
  // Exactly at the limit, not merely below it: for fragments of this size the number of fragments
  // is what fills up, while the bytes stay within their own cap.
  EXPECT_EQ(codec.splitFragments().fragmentsHeld(key), kDefaultMaxSplitFragments);

  // Refused outright: an index not below its count, a count above the cap.
  const Bytes bad[] = {frame({splitInner(kText, 2, 9000, 2)}), frame({splitInner(kText, 1025, 9001, 0)})};
  for (const Bytes& f : bad) expectReceived(run(f, DirectionToClient), f);
  EXPECT_EQ(codec.splitFragments().fragmentsHeld(SplitStore::keyFor(DirectionToClient, alice->chp)), 0u);
  EXPECT_TRUE(seen.empty());
}

TEST_F(FrameCodecTest, BatchThatInflatesPastTheCapIsLeft) {
  // Shares `ids` with the fixture's codec but has its own rules and store, so the same frame can
  // be run under both caps.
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
  // inner() writes the length in 16 bits, so a payload of 8192 bytes or more would be misstated
  // and the test would exercise something else.
  ASSERT_LT(payload.size(), 8192u);
  const Bytes f = frame({inner(payload)});

  const auto r = small.decode84(f, alice, DirectionToFakePlayer);
  expectReceived(r, f);
  // The batch could not be opened, so it is listed under its own id 92 instead of its first
  // entry's.
  EXPECT_EQ(small.framePacketIds(), (std::vector<std::string>{"92"}));
  EXPECT_TRUE(seen.empty());
  // Under the default cap the same batch is examined.
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  EXPECT_FALSE(codec.decode84(f, alice, DirectionToServer).isReceived());
}

// Towards the game, a drop already made is not undone by whatever follows it.
TEST_F(FrameCodecTest, UnreadableRemainderIsCutTowardsTheGame) {
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes dropped = inner(kText);
  const Bytes placeholder = cat({hex("60 0030"), reliabilityHeader(0x60), kPlaceholder});
  const Bytes chunk = batch({hex("BF 00000001"), kText});
  struct Case {
    const char* name;
    Bytes rest;
    Bytes restToGame;      // what the game gets of it, behind the placeholder
    bool fromGameRebuilt;  // from the game: rebuilt (else the frame goes on as it came)
  };
  // `fromGameRebuilt` is true only for the fragment that still waits for others, because it leaves
  // the frame rebuildable. The other rests are unreadable, complete a split, or are a chunk batch
  // that ends the walk, and each of those makes a frame from the game go back unchanged, the
  // earlier drop included.
  const Case kCases[] = {
      {"one stray byte", hex("00"), {}, false},
      {"two stray bytes", hex("60 00"), {}, false},
      {"flags with a low bit set", inner(kText, 0x41), {}, false},
      {"a payload past the end behind a good packet", cat({inner(kMove), hex("00 0020 93")}), inner(kMove),
       false},
      {"a fragment of an incomplete split", splitInner(kMove, 2, 4, 1), splitInner(kMove, 2, 4, 1), true},
      {"a split of one, judged at once", splitInner(kText, 1, 4, 0), splitInner(kPlaceholder, 1, 4, 0),
       false},
      {"a chunk batch: every entry is read towards the game", inner(chunk),
       inner(batch({hex("BF 00000001")})), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Two cases use split id 4, once with a count of 2 and once with 1. Fragments left over from
    // the first would make the second contradict them.
    codec.clearSplitFragments();
    const Bytes f = cat({frame({dropped}), c.rest});

    const auto toGame = run(f, DirectionToServer);
    ASSERT_FALSE(toGame.isReceived());
    EXPECT_EQ(Bytes(toGame.bytes().begin(), toGame.bytes().end()),
              cat({kFrameHeader, placeholder, c.restToGame}));

    codec.clearSplitFragments();
    const auto fromGame = run(f, DirectionToClient);
    if (c.fromGameRebuilt) {
      EXPECT_EQ(Bytes(fromGame.bytes().begin(), fromGame.bytes().end()),
                cat({kFrameHeader, placeholder, c.rest}));
    } else {
      expectReceived(fromGame, f);
    }
  }
}

TEST_F(FrameCodecTest, FrameCutAtEveryLength) {
  onSlot(RuleSlot::text, RuleOutcome::changed, kNewText);
  const Bytes p1 = inner(kMove), p2 = inner(kText), p3 = inner(kMove, 0x40);
  const Bytes f = frame({p1, p2, p3});
  // The parts take 4, 23, 14 and 19 bytes, so kMove ends at 27, kText at 41 and the frame at 60.
  // `rebuilt2` is 42 bytes, one more than the part it replaces.
  const std::size_t end1 = kFrameHeader.size() + p1.size();
  const std::size_t end2 = end1 + p2.size();
  const Bytes rebuilt2 = cat({kFrameHeader, p1, hex("60 0028"), reliabilityHeader(0x60), kNewText});
  for (std::size_t n = 0; n <= f.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    const auto head = [&](std::size_t k) {
      return Bytes(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(k));
    };

    // From the game: a change goes out only when the whole frame was read.
    const auto fromGame = run(cut, DirectionToClient);
    // Only at 41 and 60 bytes does the cut fall on a packet boundary with the changed text before
    // it. At 27 the cut is clean too, but nothing was changed, so the frame comes back as it is.
    if (n == end2) {
      EXPECT_EQ(Bytes(fromGame.bytes().begin(), fromGame.bytes().end()), rebuilt2);
    } else if (n == f.size()) {
      EXPECT_EQ(Bytes(fromGame.bytes().begin(), fromGame.bytes().end()), cat({rebuilt2, p3}));
    } else {
      expectReceived(fromGame, cut);
    }

    // Towards the game: what was read goes on (changed where a rule changed it), the rest is cut.
    const auto toGame = run(cut, DirectionToServer);
    const Bytes got(toGame.bytes().begin(), toGame.bytes().end());
    // With the lengths above: up to 4 bytes and at exactly 27 there is nothing to cut. From 5 to
    // 26 only the header is left, from 28 to 40 the header and kMove, and from 41 to 59 the
    // changed text as well, with the broken start of p3 removed.
    if (n <= kFrameHeader.size() || n == end1) {
      expectReceived(toGame, cut);
    } else if (n < end1) {
      EXPECT_EQ(got, kFrameHeader);
    } else if (n < end2) {
      EXPECT_EQ(got, head(end1));
    } else if (n < f.size()) {
      EXPECT_EQ(got, rebuilt2);
    } else {
      EXPECT_EQ(got, cat({rebuilt2, p3}));
    }
  }
}

TEST_F(FrameCodecTest, AllEightReliabilitiesAreReadWithTheirHeaders) {
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  for (std::uint8_t reliability = 0; reliability < 8; ++reliability) {
    // Runs from 0x00 to 0xE0 in steps of 0x20. If one header were sized wrongly, the walk would
    // miss the start of the second packet, and the text would not be replaced.
    const auto flags = static_cast<std::uint8_t>(reliability << 5);
    SCOPED_TRACE(static_cast<int>(reliability));
    // A hidden line behind a harmless packet of the same reliability.
    const Bytes f = frame({inner(kMove, flags), inner(kText, flags)});
    // 48 bits are the placeholder's six bytes. The flags and the reliability header are those of
    // the dropped packet.
    const Bytes expected =
        frame({inner(kMove, flags), cat({{flags}, bitLength(48), reliabilityHeader(flags), kPlaceholder})});
    for (Direction d : {DirectionToServer, DirectionToClient}) {
      const auto r = run(f, d);
      EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), expected);
    }
  }
  // Flags with a low bit set are nothing RakNet writes: cut towards the game, passed from it.
  seen.clear();
  const Bytes odd = frame({inner(kMove), inner(kText, 0x61)});
  const auto toGame = run(odd, DirectionToServer);
  EXPECT_EQ(Bytes(toGame.bytes().begin(), toGame.bytes().end()), frame({inner(kMove)}));
  expectReceived(run(odd, DirectionToClient), odd);
  EXPECT_TRUE(seen.empty());
}

TEST_F(FrameCodecTest, EveryBatchEntryIsExaminedAndTheBatchRebuilt) {
  const Bytes kThird = hex("95 01 02 03");
  const Bytes kOther = hex("93 00 01 42");  // a second line, left by the rule below
  // The rule drops "A" lines and rewrites "B" lines into kNewText... of the same sender.
  codec.rules().setRule(RuleSlot::text, [&](PacketUnderRule& p) {
    seen.push_back({p.identifier(), Bytes(p.packet().begin(), p.packet().end()), p.cameWrapped(),
                    p.cameBatched(), p.direction(), p.frameRebuildable(), p.player().chp});
    // The last byte alone decides: kText ends in 41 and is dropped, kOther ends in 42 and is left.
    // kMove and kThird belong to other slots and do not get here, which is why `examined` counts
    // text entries only.
    if (p.packet().back() == 0x41) return RuleOutcome::dropped;
    return RuleOutcome::left;
  });
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Bytes> expected;  // the payload the game gets; none: as it came
    std::size_t examined;
  };
  // Two good entries, then a length of 0x100 with a single byte behind it. The good ones must
  // survive the cut.
  Bytes unreadableTail = entriesOf({kMove, kOther});
  unreadableTail.insert(unreadableTail.end(), {0x00, 0x00, 0x01, 0x00, 0x93});  // claims 256 bytes
  const Bytes unreadableBatch = [&] {
    const Bytes z = *gzippedData(unreadableTail);
    return cat({hex("92"), util::ByteWriter().u32be(static_cast<std::uint32_t>(z.size())).take(), z});
  }();
  // The batches that lose entries are expected back without a wrapper, deflated from the remaining
  // entries in their old order. The nested batch is removed without being opened, so its text is
  // not counted as examined. With nothing left, the payload becomes the placeholder, behind an 8E
  // only if the batch had one.
  const Case kCases[] = {
      {"allowed entries only", batch({kMove, kOther, kThird}), std::nullopt, 1},
      {"the second entry dropped", batch({kMove, kText, kThird}), batch({kMove, kThird}), 1},
      {"the last entry dropped", batch({kOther, kMove, kText}), batch({kOther, kMove}), 2},
      {"every entry dropped", batch({kText, kText}, true), cat({hex("8E"), kPlaceholder}), 2},
      {"a wrapped entry is unwrapped", batch({kMove, cat({hex("8E"), kText})}), batch({kMove}), 1},
      {"a batch inside a batch is not passed on", batch({kMove, batch({kText})}), batch({kMove}), 0},
      {"an unreadable rest is cut", unreadableBatch, batch({kMove, kOther}), 1},
      {"chunk data first hides nothing", batch({hex("BF 00"), kText}), batch({hex("BF 00")}), 1},
      {"data that does not inflate", hex("92 00000003 010203"), kPlaceholder, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const Bytes f = frame({inner(kMove), inner(c.payload)});
    const auto r = run(f, DirectionToServer);
    EXPECT_EQ(seen.size(), c.examined);
    for (const Seen& s : seen) EXPECT_TRUE(s.batched);
    if (!c.expected) {
      expectReceived(r, f);
    } else {
      EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), frame({inner(kMove), inner(*c.expected)}));
    }
  }
}

TEST_F(FrameCodecTest, BatchesFromAPlayerStayWithinTheirInflateCaps) {
  // Time moves only when the test advances it, so the budget cannot refill while the loop below
  // runs. It is declared before the codec that is given its address.
  platform::fake::ManualQueue clock;
  CodecOptions options;
  // Two separate limits: the size of one batch, and the total per second. `big` is 5000 bytes,
  // which breaks the first while staying within the second.
  options.maxInflatedBytesFromPlayer = 4096;
  options.inflateBytesPerSecond = 10000;
  FrameCodec capped(ids, options);
  capped.setClock(&clock);
  std::size_t examined = 0;
  capped.rules().setRule(RuleSlot::text, [&](PacketUnderRule&) {
    ++examined;
    return RuleOutcome::left;
  });
  Bytes big = entriesOf({kText});
  big.resize(5000, 0);  // inflates past the cap of one batch
  const Bytes bigBatch = [&] {
    const Bytes z = *gzippedData(big);
    return cat({hex("92"), util::ByteWriter().u32be(static_cast<std::uint32_t>(z.size())).take(), z});
  }();
  // A refused batch is not cut out of the frame: the placeholder takes its place, as if a rule had
  // dropped it.
  const Bytes refused = frame({inner(kPlaceholder)});
  const Bytes f = frame({inner(batch({kText}))});
  struct Step {
    const char* name;
    Bytes frame;
    double advance;  // seconds before it
    bool passes;
  };
  const Step kSteps[] = {
      {"past the cap of one batch", frame({inner(bigBatch)}), 0, false},
      {"a small batch within the budget", f, 0, true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const auto r = capped.decode84(s.frame, alice, DirectionToServer);
    EXPECT_EQ(r.isReceived(), s.passes);
    if (!s.passes) {
      EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), refused);
    }
  }
  // Small batches until a second's worth is spent: the rest of that second is refused unread.
  std::size_t passed = 0;
  // Each of these batches inflates to 8 bytes (a length and kText), so 2000 of them come to 16000
  // bytes against a budget of 10000.
  for (int i = 0; i < 2000; ++i) passed += capped.decode84(f, alice, DirectionToServer).isReceived() ? 1 : 0;
  EXPECT_LT(passed, 2000u);
  // The 1 is the small batch that passed in the steps above. Beyond that the rule may not run more
  // often than frames passed, so a refused batch is not shown to it.
  EXPECT_LE(examined, 1 + passed);
  const auto refusedNow = capped.decode84(f, alice, DirectionToServer);
  EXPECT_FALSE(refusedNow.isReceived());
  // Another player has a budget of his own; time refills it.
  EXPECT_TRUE(capped.decode84(f, bob, DirectionToServer).isReceived());
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(capped.decode84(f, alice, DirectionToServer).isReceived());
  // From the game only the per-batch cap of the game applies.
  EXPECT_TRUE(capped.decode84(frame({inner(bigBatch)}), alice, DirectionToClient).isReceived());
}

TEST_F(FrameCodecTest, ReadingGoesOnPastSplitFragments) {
  onSlot(RuleSlot::text, RuleOutcome::dropped);
  const Bytes placeholder = cat({hex("60 0030"), reliabilityHeader(0x60), kPlaceholder});
  // Fragment 1 of 3 with no others present: there is nothing to judge yet, so it must be copied
  // out untouched, while the walk carries on to the text behind it.
  const Bytes fragment = splitInner(hex("9D 00 00"), 3, 11, 1);  // waits for the rest
  const Bytes f = frame({fragment, inner(kText)});
  const auto r = run(f, DirectionToServer);
  EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), frame({fragment, placeholder}));
  EXPECT_EQ(seen.size(), 1u);
}

// Towards the game a split packet is judged once, and fragment 0 carries the verdict, in whatever
// order the fragments come and however often they are sent.
TEST_F(FrameCodecTest, SplitVerdictTowardsTheGameIsCarriedByFragmentZero) {
  // A rule that reads 4 bytes, drops lines ending in "A", and otherwise changes byte 3 or the
  // last byte as asked. Its effects are counted once per decision.
  enum class Change { none, inFragment0, atTheEnd };
  Change change = Change::none;
  int decisions = 0;
  codec.rules().setRule(RuleSlot::text, [&](PacketUnderRule& p) {
    // Returns before the counter, so a fragment too short to judge is not taken for a decision.
    // The verdict then comes from tooShort().
    if (p.length() < 4) return p.tooShort();
    ++decisions;
    // On fragment 0 alone, the last byte at hand is not the end of the line, so this test has to
    // wait for the whole packet. Byte 3 lies inside fragment 0 and can be judged either way.
    if (p.packet().back() == 0x41 && !p.partial()) return RuleOutcome::dropped;
    if (p.packet()[3] == 0x41) return RuleOutcome::dropped;
    if (change == Change::inFragment0) p.editablePacket()[1] = 0x7F;
    if (change == Change::atTheEnd) p.editablePacket().back() = 0x7F;
    return change == Change::none ? RuleOutcome::left : RuleOutcome::changed;
  });
  const Bytes ok0 = hex("93 01 00 42"), ok1 = hex("43 44"), bad1 = hex("43 41");
  const Bytes hid0 = hex("93 01 00 41");  // decides on fragment 0 alone
  const Bytes one0 = hex("93");           // decides on nothing alone
  const Bytes placeholder0 = kPlaceholder;
  // `out` holds just the fragment's bytes. The test puts the split header back around them, since
  // it must not change.
  struct Step {
    Bytes fragment;
    std::uint32_t index;
    std::optional<Bytes> out;  // the fragment the game gets; none: cut
  };
  struct Case {
    const char* name;
    Change change;
    std::vector<Step> steps;
    int decisions;
  };
  // Fragments other than 0 go on as they came on first sight, even bad1, whose 41 ends a forbidden
  // line. That line (93 01 00 42 43 41) is refused by putting the placeholder into fragment 0,
  // without which the other bytes do not make up the packet. For the same reason a change to the
  // last byte cannot be delivered, as it sits in a fragment already sent, and becomes a refusal.
  // Repeats of a fragment are cut, whether or not they are identical.
  const Case kCases[] = {
      {"in order, allowed: byte for byte", Change::none, {{ok0, 0, ok0}, {ok1, 1, ok1}}, 1},
      {"in order, refused on fragment 0 alone", Change::none, {{hid0, 0, placeholder0}, {ok1, 1, ok1}}, 1},
      {"a one-byte fragment 0 first: refused, judged whole for its effects",
       Change::none,
       {{one0, 0, placeholder0}, {hex("01 00 42 43 41"), 1, hex("01 00 42 43 41")}},
       1},
      {"fragment 0 last completes it: judged whole",
       Change::none,
       {{bad1, 1, bad1}, {ok0, 0, placeholder0}},
       1},
      {"fragment 0 last, allowed", Change::none, {{ok1, 1, ok1}, {ok0, 0, ok0}}, 1},
      {"a change within fragment 0 goes out in it",
       Change::inFragment0,
       {{ok1, 1, ok1}, {ok0, 0, hex("93 7F 00 42")}},
       1},
      {"a change past fragment 0 cannot be re-split: refused",
       Change::atTheEnd,
       {{ok1, 1, ok1}, {ok0, 0, placeholder0}},
       1},
      {"resent after it was judged: never again",
       Change::none,
       {{bad1, 1, bad1}, {ok0, 0, placeholder0}, {ok0, 0, std::nullopt}, {bad1, 1, std::nullopt}},
       1},
      {"fragment 0 resent before the rest",
       Change::none,
       {{hid0, 0, placeholder0}, {ok0, 0, std::nullopt}, {ok1, 1, ok1}},
       1},
      {"a second, different copy of a fragment",
       Change::none,
       {{ok1, 1, ok1}, {bad1, 1, std::nullopt}, {ok0, 0, ok0}},
       1},
      {"a split of one", Change::none, {{cat({ok0, bad1}), 0, placeholder0}}, 1},
  };
  // A new id for each case, because the codec remembers splits it has judged and would cut the
  // next case's fragments as repeats.
  std::uint16_t splitId = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    change = c.change;
    decisions = 0;
    ++splitId;
    // The highest index plus one: steps with the indexes 1, 0, 0, 1 give a count of 2, and the
    // single step of the last case gives 1.
    const std::uint32_t count = static_cast<std::uint32_t>(
        std::max_element(c.steps.begin(), c.steps.end(),
                         [](const Step& a, const Step& b) { return a.index < b.index; })
            ->index +
        1);
    for (const Step& s : c.steps) {
      // The kMove behind the fragment keeps the frame from being empty when the fragment is cut,
      // and shows that the packets after it are still read.
      const Bytes f = frame({splitInner(s.fragment, count, splitId, s.index), inner(kMove)});
      const auto r = run(f, DirectionToServer);
      const Bytes expected =
          s.out ? frame({splitInner(*s.out, count, splitId, s.index), inner(kMove)}) : frame({inner(kMove)});
      EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), expected);
    }
    EXPECT_EQ(decisions, c.decisions);
  }
}

TEST(CodecOptions, CapsComeFromTheSettingsWhenPositive) {
  struct Case {
    const char* name;
    nlohmann::json values;
    CodecOptions expected;
  };
  // The designated initialisers below leave the other members at these same defaults, so each case
  // also checks that a setting which is absent does not disturb its option.
  const CodecOptions defaults;
  // A value counts only if it is a positive integer. Zero, -1, the string "65536" and 2.5 are
  // passed over without an error, and the default stays.
  const Case kCases[] = {
      {"none set", nlohmann::json::object(), defaults},
      {"all three",
       {{"maxSplitFragments", 8}, {"maxSplitBytes", 4096}, {"maxInflatedBytes", 65536}},
       {.maxSplitFragments = 8, .maxSplitBytes = 4096, .maxInflatedBytes = 65536}},
      {"zero, negative and mistyped keep the defaults",
       {{"maxSplitFragments", 0}, {"maxSplitBytes", -1}, {"maxInflatedBytes", "65536"}},
       defaults},
      {"fractions are not integers", {{"maxSplitFragments", 2.5}}, defaults},
      {"the bounds across players",
       {{"maxInflatedBytesFromPlayer", 1000},
        {"inflateBytesPerSecond", 2000},
        {"maxSplitBytesTotal", 3000},
        {"maxSplitBytesPerSource", 4000},
        {"maxSplitBytesPending", 5000}},
       {.maxInflatedBytesFromPlayer = 1000,
        .inflateBytesPerSecond = 2000,
        .maxSplitBytesTotal = 3000,
        .maxSplitBytesPerSource = 4000,
        .maxSplitBytesPending = 5000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CodecOptions o = codecOptionsFromSettings(platform::Settings{c.values});
    // Compared member by member, so an option added to CodecOptions is not covered until it gets a
    // line here.
    EXPECT_EQ(o.maxSplitFragments, c.expected.maxSplitFragments);
    EXPECT_EQ(o.maxSplitBytes, c.expected.maxSplitBytes);
    EXPECT_EQ(o.maxInflatedBytes, c.expected.maxInflatedBytes);
    EXPECT_EQ(o.maxInflatedBytesFromPlayer, c.expected.maxInflatedBytesFromPlayer);
    EXPECT_EQ(o.inflateBytesPerSecond, c.expected.inflateBytesPerSecond);
    EXPECT_EQ(o.maxSplitBytesTotal, c.expected.maxSplitBytesTotal);
    EXPECT_EQ(o.maxSplitBytesPerSource, c.expected.maxSplitBytesPerSource);
    EXPECT_EQ(o.maxSplitBytesPending, c.expected.maxSplitBytesPending);
  }
}

}  // namespace
}  // namespace zarn::codec
