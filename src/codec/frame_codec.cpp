#include "codec/frame_codec.h"

#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#include "util/hex.h"

namespace zarn::codec {
namespace {

constexpr std::size_t kFrameHeaderLength = 4;  // 0x80..0x8F, sequence number u24le
constexpr std::size_t kInnerHeaderLength = 3;  // flags, bit length u16be
constexpr std::size_t kSplitHeaderLength = 10;
constexpr std::uint8_t kSplitFlag = 0x10;
// A rebuilt inner packet must state its length in bits in 16 bits.
constexpr std::size_t kMaxPayloadBytes = std::numeric_limits<std::uint16_t>::max() / 8;
// A rebuilt batch: identifier and u32 length (40 bits) in front of the compressed entries.
constexpr std::size_t kBatchHeaderBits = 40;
constexpr std::size_t kMaxCompressedBytes =
    (std::numeric_limits<std::uint16_t>::max() - kBatchHeaderBits) / 8;
constexpr std::size_t kEntryLengthBytes = 4;

// The dispatch table is rebuilt when the live table's bytes change.
static_assert(std::has_unique_object_representations_v<config::ProtocolPacketIds>);

// Bytes behind the bit length by the whole flags byte (split flag included): 0x00 unreliable:
// none; 0x40 reliable: message index u24; 0x60 reliable ordered: message index u24, order index
// u24, channel u8. -1 for every other value, which this codec cannot read.
constexpr std::array<std::int8_t, 256> kReliabilityHeaderLength = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::uint8_t split : {0x00, 0x10}) {
    table[0x00 | split] = 0;
    table[0x40 | split] = 3;
    table[0x60 | split] = 7;
  }
  return table;
}();

}  // namespace

namespace detail {

// One inner packet as it lies in the frame, as offsets into it.
struct InnerView {
  std::size_t start;  // the flags byte
  std::uint8_t flags;
  bool split;
  std::size_t reliabilityLength;
  std::size_t headerLength;  // reliability and split headers, behind the bit length
  std::size_t next;          // the following inner packet

  util::ByteView headers(util::ByteView frame) const {
    return frame.subspan(start + kInnerHeaderLength, headerLength);
  }
  util::ByteView payload(util::ByteView frame) const {
    const std::size_t at = start + kInnerHeaderLength + headerLength;
    return frame.subspan(at, next - at);
  }
};

// The output frame, built only from the first change on. It holds the rebuilt frame[0, copiedTo);
// packets left since copiedTo are copied in one go at the next change or at the end.
class LazyFrame {
 public:
  explicit LazyFrame(util::ByteView frame) : frame_(frame) {}

  bool changed() const { return changed_; }
  // The writer for the re-encoded packet that replaces frame[start, next).
  util::ByteWriter& replace(std::size_t start, std::size_t next) {
    if (!changed_) {
      out_ = util::ByteWriter(frame_.size() + 64);
      changed_ = true;
    }
    out_.bytes(frame_.subspan(copiedTo_, start - copiedTo_));
    copiedTo_ = next;
    return out_;
  }
  // The rebuilt frame, with everything after the last change as it came.
  util::Bytes finish() {
    out_.bytes(frame_.subspan(copiedTo_));
    return out_.take();
  }

 private:
  util::ByteView frame_;
  util::ByteWriter out_;
  std::size_t copiedTo_ = 0;
  bool changed_ = false;
};

}  // namespace detail

CodecOptions codecOptionsFromSettings(const platform::Settings& settings) {
  CodecOptions options;
  auto read = [&](std::string_view key, std::size_t& value) {
    const std::int64_t v = settings.getInt(key, 0);
    if (v > 0) value = static_cast<std::size_t>(v);
  };
  read("maxSplitFragments", options.maxSplitFragments);
  read("maxSplitBytes", options.maxSplitBytes);
  read("maxInflatedBytes", options.maxInflatedBytes);
  return options;
}

FrameCodec::FrameCodec(const config::ProtocolPacketIds& ids, CodecOptions options)
    : ids_(ids), options_(options), splitFragments_({options.maxSplitFragments, options.maxSplitBytes}) {}

std::vector<std::string> FrameCodec::framePacketIds() const {
  std::vector<std::string> texts;
  texts.reserve(framePacketIds_.size());
  for (const std::uint8_t& id : framePacketIds_)
    texts.push_back(util::stringWithHexFromData(util::ByteView(&id, 1)));
  return texts;
}

const PacketRule* FrameCodec::ruleFor(std::uint8_t identifier) const {
  const std::uint8_t slot = slotById_[identifier];
  if (slot == 0) return nullptr;
  const PacketRule& rule = rules_.rule(static_cast<RuleSlot>(slot - 1));
  return rule ? &rule : nullptr;
}

DecodedFrame FrameCodec::decode84(util::ByteView frame, const players::PlayerPtr& player,
                                  Direction direction) {
  framePacketIds_.clear();
  if (frame.size() < kFrameHeaderLength + 1 || !player) return DecodedFrame(frame);

  if (!slotTableBuilt_ || std::memcmp(&slotTableIds_, &ids_, sizeof ids_) != 0) {
    // Later slots first, so that the first slot in dispatch order owns a shared identifier.
    slotById_.fill(0);
    for (std::size_t i = kRuleSlotCount; i-- > 0;) {
      slotById_[slotIdentifier(static_cast<RuleSlot>(i), ids_)] = static_cast<std::uint8_t>(i + 1);
    }
    slotTableIds_ = ids_;
    slotTableBuilt_ = true;
  }

  const std::size_t end = frame.size();
  const std::uint8_t* const bytes = frame.data();
  detail::LazyFrame out(frame);
  bool rebuild = true;  // cleared by a split packet completing in this frame

  // Towards the game a change already made stays whatever follows it: an unreadable remainder
  // goes on as it came behind the rebuilt packets, so that a trailing byte cannot undo a drop.
  auto finish = [&](bool reachedEnd) {
    if (out.changed() && (direction == DirectionToServer || (reachedEnd && rebuild))) {
      return DecodedFrame(out.finish());
    }
    return DecodedFrame(frame);
  };

  // Only the fake player's login reads the identifiers of a frame.
  const bool recordIds = direction == DirectionToFakePlayer;
  util::Bytes joined;    // a split packet completed by this frame
  util::Bytes inflated;  // the entries of a batch
  std::size_t offset = kFrameHeaderLength;
  // The walk indexes the frame directly (it runs for every relayed frame); every length read
  // from the frame is compared with what is left of it before it is added to an offset.
  while (end - offset >= kInnerHeaderLength) {
    detail::InnerView inner;
    inner.start = offset;
    inner.flags = bytes[offset];
    const std::int8_t reliabilityLength = kReliabilityHeaderLength[inner.flags];
    if (reliabilityLength < 0) return finish(false);
    inner.split = (inner.flags & kSplitFlag) != 0;
    inner.reliabilityLength = static_cast<std::size_t>(reliabilityLength);
    inner.headerLength = inner.reliabilityLength + (inner.split ? kSplitHeaderLength : 0);
    const std::size_t bits = (std::size_t{bytes[offset + 1]} << 8) | bytes[offset + 2];
    const std::size_t payloadLength = (bits + 7) / 8;
    std::size_t pos = offset + kInnerHeaderLength;
    if (inner.headerLength > end - pos) return finish(false);
    pos += inner.headerLength;
    if (payloadLength > end - pos) return finish(false);
    inner.next = pos + payloadLength;
    util::ByteView payload(bytes + pos, payloadLength);

    if (inner.split) {
      switch (takeSplit(frame, inner, direction, player->chp, joined)) {
        case SplitStep::unreadable:
          return finish(false);
        case SplitStep::examineFragment:
          break;
        case SplitStep::joined:
          payload = joined;
          rebuild = false;
          break;
      }
    }

    if (!payload.empty()) {
      std::uint8_t identifier = 0;
      const bool wrapped = getAndTestIsEncapCmd(payload, identifier, ids_);
      util::ByteView packet = wrapped ? payload.subspan(1) : payload;
      util::ByteView batchRest;  // of a batch, the entries behind the first
      bool batched = false;
      bool examine = true;
      if (identifier == ids_.BATCH_PACKET) {
        const OpenedBatch batch = openBatch(packet, inflated);
        switch (batch.step) {
          case BatchStep::unreadable:
          case BatchStep::chunk:  // chunk batches are never examined nor recompressed
            return finish(false);
          case BatchStep::notInflated:
            examine = false;  // recorded as the batch, left as it came
            break;
          case BatchStep::opened:
            packet = batch.packet;
            batchRest = batch.rest;
            identifier = batch.identifier;
            batched = true;
            break;
        }
      }
      if (recordIds) framePacketIds_.push_back(identifier);

      const PacketRule* rule = examine ? ruleFor(identifier) : nullptr;
      if (rule != nullptr) {
        PacketUnderRule underRule(packet, identifier, wrapped, batched, direction, player, rebuild);
        const RuleOutcome outcome = (*rule)(underRule);
        if (outcome == RuleOutcome::stop) return DecodedFrame(frame);
        if (rebuild && (outcome == RuleOutcome::changed || outcome == RuleOutcome::dropped)) {
          reencode(out, frame, inner, outcome, underRule.packet(), wrapped, batched, batchRest);
        }
      }
    }

    offset = inner.next;
    if (offset >= end) break;
  }
  // Leaving with one or two stray bytes behind the last inner packet is not a clean end.
  return finish(offset == end);
}

FrameCodec::SplitStep FrameCodec::takeSplit(util::ByteView frame, const detail::InnerView& inner,
                                            Direction direction, const std::string& chp,
                                            util::Bytes& joined) {
  util::ByteReader r(inner.headers(frame).subspan(inner.reliabilityLength));
  const std::uint32_t count = r.u32be();
  const std::uint16_t splitId = r.u16be();
  const std::uint32_t index = r.u32be();
  const util::ByteView fragment = inner.payload(frame);
  const std::string key = SplitStore::keyFor(direction, chp);
  const bool stored = splitFragments_.store(key, splitId, index, count, fragment);
  // A refused fragment leaves the frame as it came; a count of 0 completes at once.
  if (!stored && count != 0) return SplitStep::unreadable;
  if (stored && index == 0 && !fragment.empty()) {
    // The first fragment of a login is examined at once, before the rest arrives.
    std::uint8_t fragmentId = 0;
    getAndTestIsEncapCmd(fragment, fragmentId, ids_);
    if (fragmentId == ids_.LOGIN_PACKET) return SplitStep::examineFragment;
  }
  auto whole = splitFragments_.takeComplete(key, splitId, count);
  if (!whole) return SplitStep::unreadable;  // still incomplete: the fragment waits
  joined = std::move(*whole);
  return SplitStep::joined;
}

FrameCodec::OpenedBatch FrameCodec::openBatch(util::ByteView packet, util::Bytes& inflated) const {
  util::ByteReader r(packet);
  r.u8();
  const std::uint32_t compressedLength = r.u32be();
  const util::ByteView compressed = r.bytes(compressedLength);
  if (!r.ok()) return {BatchStep::unreadable};
  auto data = gunzippedData(compressed, ids_.FULL_CHUNK_DATA_PACKET, options_.maxInflatedBytes);
  if (!data || data->size() <= kEntryLengthBytes) return {BatchStep::notInflated};
  if ((*data)[kEntryLengthBytes] == ids_.FULL_CHUNK_DATA_PACKET) return {BatchStep::chunk};

  inflated = std::move(*data);
  const util::ByteView entries(inflated);
  OpenedBatch opened{BatchStep::opened};
  const std::uint32_t firstLength = util::ByteReader(entries).u32be();
  const std::size_t available = entries.size() - kEntryLengthBytes;
  if (firstLength == 0 || firstLength > available) {
    // No usable entry length: everything behind it is the packet.
    opened.packet = entries.subspan(kEntryLengthBytes);
  } else {
    opened.packet = entries.subspan(kEntryLengthBytes, firstLength);
    opened.rest = entries.subspan(kEntryLengthBytes + firstLength);
  }
  opened.identifier = entries[kEntryLengthBytes];
  return opened;
}

void FrameCodec::reencode(detail::LazyFrame& out, util::ByteView frame, const detail::InnerView& inner,
                          RuleOutcome outcome, util::ByteView packet, bool wrapped, bool batched,
                          util::ByteView batchRest) const {
  const bool writeWrapper = wrapped && ids_.PACKET_ENCAP_OUT_ON != 0;
  const std::uint8_t wrapper = ids_.PACKET_ENCAP_PACKET;
  if (outcome == RuleOutcome::dropped || !batched) {
    const util::ByteView body = outcome == RuleOutcome::dropped ? util::ByteView(dropPlaceholder) : packet;
    const std::size_t bytes = body.size() + (writeWrapper ? 1 : 0);
    if (bytes > kMaxPayloadBytes) return;  // left as it came
    util::ByteWriter& w = out.replace(inner.start, inner.next);
    w.u8(inner.flags).u16be(static_cast<std::uint16_t>(bytes * 8)).bytes(inner.headers(frame));
    if (writeWrapper) w.u8(wrapper);
    w.bytes(body);
    return;
  }
  // The first entry with its new length, then the batch's other entries as they came.
  const std::size_t entryLength = packet.size() + (writeWrapper ? 1 : 0);
  util::ByteWriter entries(kEntryLengthBytes + entryLength + batchRest.size());
  entries.u32be(static_cast<std::uint32_t>(entryLength));
  if (writeWrapper) entries.u8(wrapper);
  entries.bytes(packet).bytes(batchRest);
  const auto z = gzippedData(entries.data());
  if (!z || z->size() > kMaxCompressedBytes) return;  // left as it came
  util::ByteWriter& w = out.replace(inner.start, inner.next);
  w.u8(inner.flags)
      .u16be(static_cast<std::uint16_t>(kBatchHeaderBits + 8 * z->size()))
      .bytes(inner.headers(frame));
  w.u8(ids_.BATCH_PACKET).u32be(static_cast<std::uint32_t>(z->size())).bytes(*z);
}

}  // namespace zarn::codec
