#include "codec/frame_codec.h"

#include <cstdio>
#include <limits>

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

// Bytes behind the bit length, by the flags with the split flag cleared; none for a reliability
// this codec cannot read.
std::optional<std::size_t> reliabilityHeaderLength(std::uint8_t flagsWithoutSplit) {
  switch (flagsWithoutSplit) {
    case 0x00:  // unreliable
      return 0;
    case 0x40:  // reliable: message index u24
      return 3;
    case 0x60:  // reliable ordered: message index u24, order index u24, channel u8
      return 7;
    default:
      return std::nullopt;
  }
}

std::uint32_t u32beAt(util::ByteView data) {
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) |
         std::uint32_t{data[3]};
}

}  // namespace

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

bool getAndTestIsEncapCmd(util::ByteView packet, std::uint8_t& cmd, const config::ProtocolPacketIds& ids) {
  if (packet.empty()) return false;
  cmd = packet[0];
  if (packet.size() >= 2 && ids.PACKET_ENCAP_IN_ON != 0 && packet[0] == ids.PACKET_ENCAP_PACKET) {
    cmd = packet[1];
    return true;
  }
  return false;
}

FrameCodec::FrameCodec(const config::ProtocolPacketIds& ids, CodecOptions options)
    : ids_(ids), options_(options), splitFragments_({options.maxSplitFragments, options.maxSplitBytes}) {}

std::vector<std::string> FrameCodec::framePacketIds() const {
  std::vector<std::string> texts;
  texts.reserve(framePacketIds_.size());
  for (std::uint8_t id : framePacketIds_) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", id);
    texts.emplace_back(hex);
  }
  return texts;
}

const PacketRule* FrameCodec::ruleFor(std::uint8_t identifier) {
  const std::uint8_t slot = slotById_[identifier];
  if (slot == 0) return nullptr;
  const PacketRule& rule = rules_.rule(static_cast<RuleSlot>(slot - 1));
  return rule ? &rule : nullptr;
}

DecodedFrame FrameCodec::decode84(util::ByteView frame, const players::PlayerPtr& player,
                                  Direction direction) {
  framePacketIds_.clear();
  if (frame.size() < kFrameHeaderLength + 1 || !player) return DecodedFrame(frame);

  if (!slotTableBuilt_ || !(slotTableIds_ == ids_)) {
    // Later slots first, so that the first slot in dispatch order owns a shared identifier.
    slotById_.fill(0);
    for (std::size_t i = kRuleSlotCount; i-- > 0;) {
      slotById_[slotIdentifier(static_cast<RuleSlot>(i), ids_)] = static_cast<std::uint8_t>(i + 1);
    }
    slotTableIds_ = ids_;
    slotTableBuilt_ = true;
  }

  const std::size_t end = frame.size();
  // The output is built only from the first change on: it then holds the rebuilt frame[0, copiedTo),
  // and what was left since copiedTo is copied in one go when the next change (or the end) comes.
  util::ByteWriter out;
  std::size_t copiedTo = 0;
  bool changed = false;  // a rule changed or dropped a packet that went into the output
  bool rebuild = true;   // cleared by a split packet completing in this frame

  auto beginRebuilt = [&](std::size_t packetStart) {
    if (!changed) out = util::ByteWriter(end + 64);
    out.bytes(frame.subspan(copiedTo, packetStart - copiedTo));
  };
  // Towards the game a change already made stays whatever follows it: an unreadable remainder
  // goes on as it came behind the rebuilt packets, so that a trailing byte cannot undo a drop.
  auto finish = [&](bool reachedEnd) {
    if (changed && (direction == DirectionToServer || (reachedEnd && rebuild))) {
      out.bytes(frame.subspan(copiedTo));
      return DecodedFrame(out.take());
    }
    return DecodedFrame(frame);
  };

  std::size_t offset = kFrameHeaderLength;
  while (offset + kInnerHeaderLength <= end) {
    const std::size_t start = offset;
    util::ByteReader r(frame.subspan(start));
    const std::uint8_t flags = r.u8();
    const std::uint16_t bits = r.u16be();
    const std::size_t payloadLength = (std::size_t{bits} + 7) / 8;
    const bool split = (flags & kSplitFlag) != 0;
    const auto reliabilityLength = reliabilityHeaderLength(flags & ~kSplitFlag);
    if (!reliabilityLength) return finish(false);
    r.skip(*reliabilityLength);

    util::ByteView payload;
    util::Bytes joined;
    if (!split) {
      payload = r.bytes(payloadLength);
      if (!r.ok()) return finish(false);
    } else {
      const std::uint32_t count = r.u32be();
      const std::uint16_t splitId = r.u16be();
      const std::uint32_t index = r.u32be();
      const util::ByteView fragment = r.bytes(payloadLength);
      if (!r.ok()) return finish(false);
      const std::string key = SplitStore::keyFor(direction, player->chp);
      const bool stored = splitFragments_.store(key, splitId, index, count, fragment);
      // A refused fragment leaves the frame as it came; a count of 0 completes at once.
      if (!stored && count != 0) return finish(false);
      bool loginStart = false;
      if (stored && index == 0 && !fragment.empty()) {
        std::uint8_t fragmentId = 0;
        getAndTestIsEncapCmd(fragment, fragmentId, ids_);
        loginStart = fragmentId == ids_.LOGIN_PACKET;
      }
      if (loginStart) {
        // The first fragment of a login is examined at once, before the rest arrives.
        payload = fragment;
      } else {
        auto whole = splitFragments_.takeComplete(key, splitId, count);
        if (!whole) return finish(false);
        joined = std::move(*whole);
        payload = joined;
        rebuild = false;
      }
    }
    const std::size_t next = start + r.offset();
    // Reliability and split headers, re-emitted as they came.
    const util::ByteView headers =
        frame.subspan(start + kInnerHeaderLength, *reliabilityLength + (split ? kSplitHeaderLength : 0));

    if (!payload.empty()) {
      std::uint8_t identifier = 0;
      const bool wrapped = getAndTestIsEncapCmd(payload, identifier, ids_);
      util::ByteView packet = wrapped ? payload.subspan(1) : payload;
      std::optional<util::Bytes> inflated;
      util::ByteView batchRest;  // entries behind the first one
      bool batched = false;
      bool examine = true;
      if (identifier == ids_.BATCH_PACKET) {
        util::ByteReader br(packet);
        br.u8();
        const std::uint32_t compressedLength = br.u32be();
        const util::ByteView compressed = br.bytes(compressedLength);
        if (!br.ok()) return finish(false);
        inflated = gunzippedData(compressed, ids_.FULL_CHUNK_DATA_PACKET, options_.maxInflatedBytes);
        if (inflated && inflated->size() > kEntryLengthBytes &&
            (*inflated)[kEntryLengthBytes] == ids_.FULL_CHUNK_DATA_PACKET) {
          // Chunk batches are never examined nor recompressed.
          return finish(false);
        }
        if (!inflated || inflated->size() <= kEntryLengthBytes) {
          examine = false;  // recorded as the batch, left as it came
        } else {
          const util::ByteView data(*inflated);
          const std::uint32_t firstLength = u32beAt(data);
          const std::size_t available = data.size() - kEntryLengthBytes;
          if (firstLength == 0 || firstLength > available) {
            packet = data.subspan(kEntryLengthBytes);  // no usable entry length: everything is the packet
          } else {
            packet = data.subspan(kEntryLengthBytes, firstLength);
            batchRest = data.subspan(kEntryLengthBytes + firstLength);
          }
          identifier = data[kEntryLengthBytes];
          batched = true;
        }
      }
      framePacketIds_.push_back(identifier);

      const PacketRule* rule = examine ? ruleFor(identifier) : nullptr;
      if (rule != nullptr) {
        PacketUnderRule underRule(packet, identifier, wrapped, batched, direction, player, rebuild);
        const RuleOutcome outcome = (*rule)(underRule);
        if (outcome == RuleOutcome::stop) return DecodedFrame(frame);
        if (rebuild && (outcome == RuleOutcome::changed || outcome == RuleOutcome::dropped)) {
          const bool writeWrapper = wrapped && ids_.PACKET_ENCAP_OUT_ON != 0;
          const std::uint8_t wrapper = ids_.PACKET_ENCAP_PACKET;
          if (outcome == RuleOutcome::dropped || !batched) {
            const util::ByteView body =
                outcome == RuleOutcome::dropped ? util::ByteView(dropPlaceholder) : underRule.packet();
            const std::size_t bytes = body.size() + (writeWrapper ? 1 : 0);
            if (bytes <= kMaxPayloadBytes) {  // else left as it came
              beginRebuilt(start);
              out.u8(flags).u16be(static_cast<std::uint16_t>(bytes * 8)).bytes(headers);
              if (writeWrapper) out.u8(wrapper);
              out.bytes(body);
              copiedTo = next;
              changed = true;
            }
          } else {
            // The first entry with its new length, then the batch's other entries as they came.
            const util::ByteView body = underRule.packet();
            const std::size_t entryLength = body.size() + (writeWrapper ? 1 : 0);
            util::ByteWriter entries(kEntryLengthBytes + entryLength + batchRest.size());
            entries.u32be(static_cast<std::uint32_t>(entryLength));
            if (writeWrapper) entries.u8(wrapper);
            entries.bytes(body).bytes(batchRest);
            const auto z = gzippedData(entries.data());
            if (z && z->size() <= kMaxCompressedBytes) {  // else left as it came
              beginRebuilt(start);
              out.u8(flags)
                  .u16be(static_cast<std::uint16_t>(kBatchHeaderBits + 8 * z->size()))
                  .bytes(headers);
              out.u8(ids_.BATCH_PACKET).u32be(static_cast<std::uint32_t>(z->size())).bytes(*z);
              copiedTo = next;
              changed = true;
            }
          }
        }
      }
    }

    offset = next;
    if (offset >= end) break;
  }
  // Leaving with one or two stray bytes behind the last inner packet is not a clean end.
  return finish(offset == end);
}

}  // namespace zarn::codec
