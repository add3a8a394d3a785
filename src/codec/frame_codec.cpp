#include "codec/frame_codec.h"

#include <algorithm>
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
constexpr std::size_t kEntryLengthBytes = 4;

// The dispatch table is rebuilt when the live table's bytes change.
static_assert(std::has_unique_object_representations_v<config::ProtocolPacketIds>);

// Bytes behind the bit length by the whole flags byte (split flag included), for the eight
// reliabilities in bits 5-7: a message index for the reliable ones, a sequencing index for the
// sequenced ones, an order index and channel for the ordered and sequenced ones. -1 when any of
// bits 0-3 is set, which this codec does not read.
constexpr std::array<std::int8_t, 256> kReliabilityHeaderLength = [] {
  constexpr std::array<std::int8_t, 8> kByReliability = {
      0,      // unreliable
      3 + 4,  // unreliable sequenced
      3,      // reliable
      3 + 4,  // reliable ordered
      10,     // reliable sequenced: message, sequencing, order index and channel
      0,      // unreliable with ack receipt
      3,      // reliable with ack receipt
      3 + 4,  // reliable ordered with ack receipt
  };
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t reliability = 0; reliability < 8; ++reliability) {
    for (std::uint8_t split : {0x00, 0x10}) {
      table[(reliability << 5) | split] = kByReliability[reliability];
    }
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
  // The writer for what replaces frame[start, next) (nothing written: the bytes are cut).
  util::ByteWriter& replace(std::size_t start, std::size_t next) {
    if (!changed_) {
      out_ = util::ByteWriter(frame_.size() + 64);
      changed_ = true;
    }
    out_.bytes(frame_.subspan(copiedTo_, start - copiedTo_));
    copiedTo_ = next;
    return out_;
  }
  // The inner packet with a new payload behind its headers as they came.
  void replacePayload(util::ByteView frame, const InnerView& inner, util::ByteView payload) {
    util::ByteWriter& w = replace(inner.start, inner.next);
    w.u8(inner.flags).u16be(static_cast<std::uint16_t>(payload.size() * 8)).bytes(inner.headers(frame));
    w.bytes(payload);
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

// One frame's walk: the frame, its output and what carries from one inner packet to the next.
struct FrameWalk {
  util::ByteView frame;
  Direction direction;
  const players::PlayerPtr& player;
  LazyFrame out;
  bool toGame;
  bool recordIds;       // towards the fake player: the identifiers are noted
  bool rebuild = true;  // from the game: cleared by a split packet completing in this frame
  // The frame's datagram number (its sender's numbering).
  std::uint32_t datagram = 0;
};

// Reads the header of the inner packet at `offset` into `inner`: none when it reads, else why not
// (unknown flags, or headers or payload past the frame's end).
static std::optional<util::DropReason> readInnerHeader(const std::uint8_t* bytes, std::size_t end,
                                                       std::size_t offset, InnerView& inner) {
  inner.start = offset;
  inner.flags = bytes[offset];
  const std::int8_t reliabilityLength = kReliabilityHeaderLength[inner.flags];
  if (reliabilityLength < 0) return util::DropReason::unreadable;
  inner.split = (inner.flags & kSplitFlag) != 0;
  inner.reliabilityLength = static_cast<std::size_t>(reliabilityLength);
  inner.headerLength = inner.reliabilityLength + (inner.split ? kSplitHeaderLength : 0);
  const std::size_t bits = (std::size_t{bytes[offset + 1]} << 8) | bytes[offset + 2];
  const std::size_t payloadLength = (bits + 7) / 8;
  std::size_t pos = offset + kInnerHeaderLength;
  if (inner.headerLength > end - pos) return util::DropReason::truncated;
  pos += inner.headerLength;
  if (payloadLength > end - pos) return util::DropReason::truncated;
  inner.next = pos + payloadLength;
  return std::nullopt;
}

// A batch's entries written anew from the first change on: `rebuilt` holds inflated[0, copiedTo)
// as it is to go out; entries since copiedTo are copied in one go at the next change or the end.
struct BatchRewrite {
  explicit BatchRewrite(const util::Bytes& entries) : inflated(entries) {}

  // The writer for what replaces inflated[entryStart, entryEnd) (nothing written: the entry is cut).
  util::ByteWriter& rewrite(std::size_t entryStart, std::size_t entryEnd) {
    if (!changed) rebuilt = util::ByteWriter(inflated.size() + 16);
    changed = true;
    rebuilt.bytes(util::ByteView(inflated).subspan(copiedTo, entryStart - copiedTo));
    copiedTo = entryEnd;
    return rebuilt;
  }

  const util::Bytes& inflated;
  util::ByteWriter rebuilt;
  std::size_t copiedTo = 0;
  bool changed = false;
  std::size_t kept = 0;  // entries that go on
};

}  // namespace detail

CodecOptions codecOptionsFromSettings(const platform::Settings& settings) {
  CodecOptions o;
  o.maxSplitFragments = settings.getCount("maxSplitFragments", o.maxSplitFragments);
  o.maxSplitBytes = settings.getCount("maxSplitBytes", o.maxSplitBytes);
  o.maxInflatedBytes = settings.getCount("maxInflatedBytes", o.maxInflatedBytes);
  o.maxInflatedBytesFromPlayer =
      settings.getCount("maxInflatedBytesFromPlayer", o.maxInflatedBytesFromPlayer);
  o.inflateBytesPerSecond = settings.getCount("inflateBytesPerSecond", o.inflateBytesPerSecond);
  o.maxSplitBytesTotal = settings.getCount("maxSplitBytesTotal", o.maxSplitBytesTotal);
  o.maxSplitBytesPerSource = settings.getCount("maxSplitBytesPerSource", o.maxSplitBytesPerSource);
  o.maxSplitBytesPending = settings.getCount("maxSplitBytesPending", o.maxSplitBytesPending);
  return o;
}

FrameCodec::FrameCodec(const config::ProtocolPacketIds& ids, CodecOptions options, util::DropCounts* drops)
    : ids_(ids),
      options_(options),
      splitFragments_(makeSplitStore(options)),
      drops_(drops != nullptr ? drops : &ownDrops_) {
  splitFragments_->countDropsIn(drops_);
}

SplitStore makeSplitStore(const CodecOptions& options) {
  return SplitStore(
      {options.maxSplitFragments, options.maxSplitBytes},
      {options.maxSplitBytesTotal, options.maxSplitBytesPerSource, options.maxSplitBytesPending});
}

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

util::Bytes FrameCodec::wrap(util::ByteView packet, bool wrapped) const {
  const bool writeWrapper = wrapped && ids_.PACKET_ENCAP_OUT_ON != 0;
  util::ByteWriter w(packet.size() + 1);
  if (writeWrapper) w.u8(ids_.PACKET_ENCAP_PACKET);
  w.bytes(packet);
  return w.take();
}

util::Bytes FrameCodec::placeholder(bool wrapped) const {
  return wrap(dropPlaceholder, wrapped);
}

void FrameCodec::refreshSlotTable() {
  // Later slots first, so that the first slot in dispatch order owns a shared identifier.
  slotById_.fill(0);
  for (std::size_t i = kRuleSlotCount; i-- > 0;) {
    slotById_[slotIdentifier(static_cast<RuleSlot>(i), ids_)] = static_cast<std::uint8_t>(i + 1);
  }
  slotTableIds_ = ids_;
  slotTableBuilt_ = true;
}

// `unreadableFrom`: where reading stopped (the frame's end when all of it was read), and why.
inline DecodedFrame FrameCodec::finishFrame(detail::FrameWalk& w, std::size_t unreadableFrom,
                                            util::DropReason why) {
  const std::size_t end = w.frame.size();
  if (w.toGame) {
    if (unreadableFrom < end) {
      w.out.replace(unreadableFrom, end);  // not for the game
      drops_->add(why);
    }
    if (!w.out.changed()) return DecodedFrame(w.frame);
    if (frameDropped_) drops_->add(frameDrops_);
    return DecodedFrame(w.out.finish());
  }
  if (w.out.changed() && unreadableFrom == end && w.rebuild) {
    if (frameDropped_) drops_->add(frameDrops_);
    return DecodedFrame(w.out.finish());
  }
  return DecodedFrame(w.frame);
}

DecodedFrame FrameCodec::decode84(util::ByteView frame, const players::PlayerPtr& player,
                                  Direction direction) {
  framePacketIds_.clear();
  if (frameDropped_) {
    frameDrops_ = {};
    frameDropped_ = false;
  }
  if (frame.size() < kFrameHeaderLength + 1 || !player) return DecodedFrame(frame);
  if (!slotTableBuilt_ || std::memcmp(&slotTableIds_, &ids_, sizeof ids_) != 0) refreshSlotTable();

  detail::FrameWalk walk{frame,
                         direction,
                         player,
                         detail::LazyFrame(frame),
                         direction == DirectionToServer,
                         direction == DirectionToFakePlayer};
  walk.datagram = util::ByteReader(frame.subspan(1, 3)).u24le();
  const bool recordIds = walk.recordIds;
  util::Bytes replacement;  // a replaced payload's new bytes
  const std::size_t end = frame.size();
  std::size_t offset = kFrameHeaderLength;
  // The walk indexes the frame directly (it runs for every relayed frame); every length read
  // from the frame is compared with what is left of it before it is added to an offset.
  while (end - offset >= kInnerHeaderLength) {
    detail::InnerView inner;
    if (const auto why = readInnerHeader(frame.data(), end, offset, inner))
      return finishFrame(walk, offset, *why);
    Verdict verdict = Verdict::left;  // nothing reads most packets: the common case, kept out of examine()
    const util::ByteView payload = inner.payload(frame);
    if (inner.split) {
      verdict = judgeSplit(walk, inner, replacement);
    } else if (!payload.empty() && (recordIds || ruled(payload.data(), payload.size()))) {
      verdict = examine(payload, Walk{direction, player, walk.rebuild, false, walk.datagram}, replacement);
    }
    switch (verdict) {
      case Verdict::left:
      case Verdict::deferred:  // only for fragment 0, which splitTowardsGame has answered
        break;
      case Verdict::replaced:
        putReplacement(walk, inner, replacement);
        break;
      case Verdict::unreadable:
        return finishFrame(walk, inner.start, util::DropReason::unreadable);
      case Verdict::stop:
        return DecodedFrame(frame);
    }
    offset = inner.next;
    if (offset >= end) break;
  }
  // One or two stray bytes behind the last inner packet are not a clean end.
  return finishFrame(walk, offset, util::DropReason::truncated);
}

FrameCodec::Verdict FrameCodec::judgeSplit(detail::FrameWalk& w, const detail::InnerView& inner,
                                           util::Bytes& replacement) {
  const Walk walk{w.direction, w.player, true, false, w.datagram};
  if (!w.toGame) return splitFromGame(w.frame, inner, walk, w.rebuild);
  bool cut = false;
  const Verdict verdict = splitTowardsGame(w.frame, inner, walk, cut, replacement);
  if (cut) w.out.replace(inner.start, inner.next);
  return verdict;
}

void FrameCodec::putReplacement(detail::FrameWalk& w, const detail::InnerView& inner,
                                const util::Bytes& replacement) {
  if (replacement.size() <= kMaxPayloadBytes) {
    w.out.replacePayload(w.frame, inner, replacement);
  } else if (w.toGame) {
    // Too long to state its length: refused rather than passed unjudged.
    dropInFrame(util::DropReason::ruleVerdict);
    std::uint8_t id = 0;
    w.out.replacePayload(w.frame, inner, placeholder(getAndTestIsEncapCmd(inner.payload(w.frame), id, ids_)));
  }
}

bool FrameCodec::ruled(const std::uint8_t* payload, std::size_t length) const {
  const bool wrapped = ids_.PACKET_ENCAP_IN_ON != 0 && length >= 2 && payload[0] == ids_.PACKET_ENCAP_PACKET;
  const std::uint8_t identifier = payload[wrapped ? 1 : 0];
  return identifier == ids_.BATCH_PACKET || slotById_[identifier] != 0;
}

FrameCodec::Verdict FrameCodec::examine(util::ByteView payload, const Walk& walk, util::Bytes& replacement) {
  if (payload.empty()) return walk.partial ? Verdict::deferred : Verdict::left;
  std::uint8_t identifier = 0;
  const bool wrapped = getAndTestIsEncapCmd(payload, identifier, ids_);
  // One byte that may be the wrapper: the identifier is still to come.
  if (walk.partial && payload.size() == 1 && ids_.PACKET_ENCAP_IN_ON != 0 &&
      payload[0] == ids_.PACKET_ENCAP_PACKET) {
    return Verdict::deferred;
  }
  const util::ByteView packet = wrapped ? payload.subspan(1) : payload;
  if (identifier == ids_.BATCH_PACKET) {
    // The entries of a batch lie behind the whole of its compressed data.
    if (walk.partial) return Verdict::deferred;
    return examineBatch(packet, wrapped, walk, replacement);
  }
  if (walk.direction == DirectionToFakePlayer) framePacketIds_.push_back(identifier);

  const PacketRule* rule = ruleFor(identifier);
  if (rule == nullptr) return Verdict::left;
  PacketUnderRule underRule(packet, identifier, wrapped, false, walk.direction, walk.player, walk.rebuildable,
                            walk.partial, walk.datagram);
  const RuleOutcome outcome = (*rule)(underRule);
  if (outcome == RuleOutcome::stop) return Verdict::stop;
  if (walk.partial && underRule.wantsWhole()) return Verdict::deferred;
  if (!walk.rebuildable) return Verdict::left;
  switch (outcome) {
    case RuleOutcome::changed:
      replacement = wrap(underRule.packet(), wrapped);
      return Verdict::replaced;
    case RuleOutcome::dropped:
      dropInFrame(underRule.dropReason());
      replacement = placeholder(wrapped);
      return Verdict::replaced;
    default:
      return Verdict::left;
  }
}

FrameCodec::Verdict FrameCodec::examineBatch(util::ByteView packet, bool wrapped, const Walk& walk,
                                             util::Bytes& replacement) {
  const bool toGame = walk.direction == DirectionToServer;
  util::ByteReader r(packet);
  r.u8();
  const std::uint32_t compressedLength = r.u32be();
  const util::ByteView compressed = r.bytes(compressedLength);
  if (!r.ok()) return refuseBatch(wrapped, walk, util::DropReason::truncated, replacement);
  if (compressed.empty()) {
    // Nothing in it to read or to hide.
    if (walk.direction == DirectionToFakePlayer) framePacketIds_.push_back(ids_.BATCH_PACKET);
    return Verdict::left;
  }

  std::optional<util::Bytes> data = inflateBatch(compressed, walk);
  if (toGame && !data) return refuseBatch(wrapped, walk, util::DropReason::unreadable, replacement);
  const bool hasEntry = data && data->size() > kEntryLengthBytes;
  if (!toGame && hasEntry && (*data)[kEntryLengthBytes] == ids_.FULL_CHUNK_DATA_PACKET)
    return Verdict::unreadable;  // chunk batches are never examined nor recompressed
  if (walk.direction == DirectionToFakePlayer) {
    // The batch's own identifier when it holds no entry, else its first entry's first byte.
    framePacketIds_.push_back(hasEntry ? (*data)[kEntryLengthBytes] : ids_.BATCH_PACKET);
  }
  if (!hasEntry) return Verdict::left;  // no entry: left as it came

  const util::Bytes inflated = std::move(*data);
  detail::BatchRewrite batch(inflated);
  if (judgeEntries(batch, wrapped, walk) == Verdict::stop) return Verdict::stop;
  if (!batch.changed || !walk.rebuildable) return Verdict::left;
  return rebuiltBatch(batch, wrapped, walk, replacement);
}

// Towards the game nothing unread goes on: a batch that cannot be read whole is refused.
FrameCodec::Verdict FrameCodec::refuseBatch(bool wrapped, const Walk& walk, util::DropReason why,
                                            util::Bytes& replacement) {
  if (walk.direction != DirectionToServer) return Verdict::unreadable;
  if (walk.rebuildable) dropInFrame(why);
  replacement = placeholder(wrapped);
  return Verdict::replaced;
}

std::optional<util::Bytes> FrameCodec::inflateBatch(util::ByteView compressed, const Walk& walk) {
  if (walk.direction != DirectionToServer)
    return gunzippedData(compressed, ids_.FULL_CHUNK_DATA_PACKET, options_.maxInflatedBytes);
  // A player's batches: every entry is read (chunk data first proves nothing), within a cap per
  // batch and a budget per second.
  std::size_t cap = options_.maxInflatedBytesFromPlayer;
  if (clock_ != nullptr)
    cap = std::min(cap, walk.player->inflateBudget.available(options_.inflateBytesPerSecond, clock_->now()));
  std::optional<util::Bytes> data;
  if (cap > 0) data = gunzippedData(compressed, std::nullopt, cap);
  if (clock_ != nullptr) {
    if (data) {
      walk.player->inflateBudget.spend(data->size());
    } else if (cap > 0) {
      walk.player->inflateBudget.spend(cap);
    }
  }
  return data;
}

// Every entry is a packet under rule. The entries are written anew only once one of them has
// changed, been dropped or failed to read; an entry that will not reach the game is counted when
// the rebuilt batch can go out.
FrameCodec::Verdict FrameCodec::judgeEntries(detail::BatchRewrite& batch, bool wrapped, const Walk& walk) {
  const bool toGame = walk.direction == DirectionToServer;
  const auto entryDropped = [&](util::DropReason why) {
    if (walk.rebuildable) dropInFrame(why);
  };
  util::ByteReader entries(batch.inflated);
  while (entries.remaining() > 0) {
    const std::size_t entryStart = entries.offset();
    const std::uint32_t length = entries.u32be();
    const util::ByteView entry = entries.bytes(length);
    if (!entries.ok()) {
      if (!toGame) break;                                // from the game: the rest goes on as it came
      batch.rewrite(entryStart, batch.inflated.size());  // towards the game an unreadable rest is cut
      entryDropped(util::DropReason::truncated);
      break;
    }
    ++batch.kept;
    if (entry.empty()) continue;
    std::uint8_t identifier = 0;
    const bool entryWrapped = getAndTestIsEncapCmd(entry, identifier, ids_);
    if (identifier == ids_.BATCH_PACKET) {
      if (!toGame) continue;
      // A batch inside a batch is nothing a client sends: it is not passed on unread.
      --batch.kept;
      batch.rewrite(entryStart, entries.offset());
      entryDropped(util::DropReason::unreadable);
      continue;
    }
    const PacketRule* rule = ruleFor(identifier);
    if (rule == nullptr) continue;
    PacketUnderRule underRule(entryWrapped ? entry.subspan(1) : entry, identifier, wrapped || entryWrapped,
                              true, walk.direction, walk.player, walk.rebuildable, false, walk.datagram);
    const RuleOutcome outcome = (*rule)(underRule);
    if (outcome == RuleOutcome::stop) return Verdict::stop;
    if (outcome == RuleOutcome::dropped) {
      --batch.kept;
      batch.rewrite(entryStart, entries.offset());
      entryDropped(underRule.dropReason());
    } else if (outcome == RuleOutcome::changed) {
      const util::Bytes bytes = wrap(underRule.packet(), wrapped || entryWrapped);
      batch.rewrite(entryStart, entries.offset())
          .u32be(static_cast<std::uint32_t>(bytes.size()))
          .bytes(bytes);
    }
  }
  return Verdict::left;
}

// A changed batch: the placeholder when no entry is left, else its entries compressed anew.
FrameCodec::Verdict FrameCodec::rebuiltBatch(detail::BatchRewrite& batch, bool wrapped, const Walk& walk,
                                             util::Bytes& replacement) {
  if (batch.kept == 0) {
    replacement = placeholder(wrapped);
    return Verdict::replaced;
  }
  batch.rebuilt.bytes(util::ByteView(batch.inflated).subspan(batch.copiedTo));
  const auto z = gzippedData(batch.rebuilt.data());
  // The rebuilt batch goes out unwrapped: identifier, u32 length, the compressed entries.
  if (!z || z->size() + 5 > kMaxPayloadBytes) {
    return walk.direction == DirectionToServer
               ? refuseBatch(wrapped, walk, util::DropReason::ruleVerdict, replacement)
               : Verdict::left;
  }
  util::ByteWriter w(z->size() + 5);
  w.u8(ids_.BATCH_PACKET).u32be(static_cast<std::uint32_t>(z->size())).bytes(*z);
  replacement = w.take();
  return Verdict::replaced;
}

FrameCodec::Verdict FrameCodec::splitTowardsGame(util::ByteView frame, const detail::InnerView& inner,
                                                 const Walk& walk, bool& cut, util::Bytes& replacement) {
  util::ByteReader r(inner.headers(frame).subspan(inner.reliabilityLength));
  SplitHeader header;
  header.count = r.u32be();
  header.id = r.u16be();
  header.index = r.u32be();
  const util::ByteView fragment = inner.payload(frame);
  const std::string key = SplitStore::keyFor(walk.direction, walk.player->chp);
  const std::string address = players::sourceAddress(*walk.player);
  const SplitSource source{address, walk.player->handshakeDone};
  // The session's store, held for the call: a rule may end the session, which gives it back.
  SplitStore& store = *splitFragments_;
  SplitStore::ArrivalResult arrival = store.arriveTowardsGame(key, header, fragment, source);

  std::uint8_t id = 0;
  const bool wrapped = getAndTestIsEncapCmd(fragment, id, ids_);
  switch (arrival.action) {
    case SplitStore::Arrival::cut:
      cut = true;
      if (arrival.cutFor) dropInFrame(*arrival.cutFor);
      return Verdict::left;
    case SplitStore::Arrival::forward:
      return Verdict::left;
    case SplitStore::Arrival::completionRun: {
      util::Bytes unused;
      const Verdict effects =
          examine(arrival.joined, Walk{walk.direction, walk.player, false, false, walk.datagram}, unused);
      return effects == Verdict::stop ? effects : Verdict::left;
    }
    case SplitStore::Arrival::judgeWhole: {
      const std::uint64_t dropsBefore = frameDrops_.total();
      const Verdict verdict = examine(arrival.joined, walk, replacement);
      if (verdict != Verdict::replaced) return verdict;
      // Fragment 0 carries the change when the rest of the packet is left as the game has it.
      const util::ByteView tail = util::ByteView(arrival.joined).subspan(fragment.size());
      const util::ByteView changed(replacement);
      if (changed.size() >= tail.size() && changed.size() - tail.size() <= kMaxPayloadBytes &&
          std::equal(tail.begin(), tail.end(), changed.end() - static_cast<std::ptrdiff_t>(tail.size()))) {
        replacement.resize(changed.size() - tail.size());
        return verdict;
      }
      // A change that fragment 0 cannot carry refuses the packet (a drop is counted already).
      if (frameDrops_.total() == dropsBefore) dropInFrame(util::DropReason::ruleVerdict);
      replacement = placeholder(wrapped);
      return Verdict::replaced;
    }
    case SplitStore::Arrival::judgePrefix: {
      const Verdict verdict =
          examine(fragment, Walk{walk.direction, walk.player, true, true, walk.datagram}, replacement);
      const bool deferred = verdict == Verdict::deferred;
      if (verdict != Verdict::stop) store.markJudged(key, header, fragment, deferred, source);
      if (!deferred) return verdict;
      // Held back until the whole packet can be judged: the game never gets this one.
      dropInFrame(util::DropReason::ruleVerdict);
      replacement = placeholder(wrapped);
      return Verdict::replaced;
    }
  }
  return Verdict::left;
}

FrameCodec::Verdict FrameCodec::splitFromGame(util::ByteView frame, const detail::InnerView& inner,
                                              const Walk& walk, bool& rebuild) {
  util::ByteReader r(inner.headers(frame).subspan(inner.reliabilityLength));
  const std::uint32_t count = r.u32be();
  const std::uint16_t splitId = r.u16be();
  const std::uint32_t index = r.u32be();
  const std::string key = SplitStore::keyFor(walk.direction, walk.player->chp);
  SplitStore& store = *splitFragments_;
  store.store(key, splitId, index, count, inner.payload(frame));
  auto whole = store.takeComplete(key, splitId, count);
  if (!whole) return Verdict::left;  // still incomplete: the fragment waits, the walk goes on
  // The frame goes out as it came: the rules see the joined packet, its change is not applied.
  rebuild = false;
  const util::Bytes joined = std::move(*whole);
  util::Bytes unused;
  const Verdict verdict = examine(joined, Walk{walk.direction, walk.player, false, false}, unused);
  return verdict == Verdict::replaced ? Verdict::left : verdict;
}

}  // namespace zarn::codec
