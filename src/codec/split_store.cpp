/*
 * Collects the fragments of split packets per key and split id, and reports when a packet is
 * whole. From the game, store keeps fragments and takeComplete hands out the joined bytes. Towards
 * the game, arriveTowardsGame decides what becomes of each fragment; after judgePrefix the caller
 * must call markJudged, which records the verdict. Both paths go through keep and forget, which
 * move three counts together: the key's bytes, its fragments and the budget's charge.
 */
#include "codec/split_store.h"

namespace zarn::codec {

std::string SplitStore::keyFor(int direction, std::string_view chp) {
  std::string key = std::to_string(direction);
  key += '_';
  key += chp;
  return key;
}

// The source is copied when the key is created and then stays, so that releases credit the address
// that was charged. Callers remove a key left without packets through eraseIfEmpty.
SplitStore::Held& SplitStore::heldFor(const std::string& key, const SplitSource& source) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    it = keys_.emplace(key, Held{}).first;
    it->second.source = std::string(source.address);
  }
  return it->second;
}

// Every bound is tested before anything is stored, so a refusal leaves the packet, the counts and
// the budget as they were.
bool SplitStore::keep(Held& held, Packet& packet, std::uint32_t index, util::ByteView fragment,
                      const SplitSource& source) {
  auto old = packet.fragments.find(index);
  const bool replaces = old != packet.fragments.end();
  const std::size_t replacedBytes = replaces ? old->second.size() : 0;
  if (!replaces && held.fragments >= limits_.maxFragments) {
    refused(util::DropReason::splitBudget);
    return false;
  }
  const std::size_t remaining = held.bytes - replacedBytes;
  if (fragment.size() > limits_.maxBytes || remaining > limits_.maxBytes - fragment.size()) {
    refused(util::DropReason::splitBudget);
    return false;
  }
  // Only the difference is charged: 1000 bytes over 600 reserve 400, and 600 over 1000 release
  // 400.
  if (fragment.size() > replacedBytes) {
    const SplitSource charged{held.source, source.handshakeDone};
    if (!budget_.reserve(charged, fragment.size() - replacedBytes)) {
      refused(util::DropReason::splitBudget);
      return false;
    }
  } else {
    budget_.release(held.source, replacedBytes - fragment.size());
  }
  packet.fragments[index] = util::Bytes(fragment.begin(), fragment.end());
  held.bytes = remaining + fragment.size();
  if (!replaces) ++held.fragments;
  return true;
}

// The emptied record stays in the key's map; the caller erases it, refills it or keeps it as done.
void SplitStore::forget(Held& held, Packet& packet) {
  for (const auto& [index, bytes] : packet.fragments) {
    held.bytes -= bytes.size();
    budget_.release(held.source, bytes.size());
  }
  held.fragments -= packet.fragments.size();
  packet.fragments.clear();
}

util::Bytes SplitStore::join(const Packet& packet, std::optional<util::ByteView> fragment0) const {
  std::size_t total = fragment0 ? fragment0->size() : 0;
  for (const auto& [index, bytes] : packet.fragments) total += bytes.size();
  util::Bytes joined;
  joined.reserve(total);
  if (fragment0) joined.insert(joined.end(), fragment0->begin(), fragment0->end());
  for (const auto& [index, bytes] : packet.fragments) joined.insert(joined.end(), bytes.begin(), bytes.end());
  return joined;
}

void SplitStore::markDone(Held& held, std::uint16_t id, Packet& packet) {
  forget(held, packet);
  packet.done = true;
  held.done.push_back(id);
  // The 33rd done id pushes out the oldest record; a fragment that comes later for that id starts
  // a new packet.
  if (held.done.size() > kDoneHeld) {
    auto oldest = held.packets.find(held.done.front());
    if (oldest != held.packets.end() && oldest->second.done) held.packets.erase(oldest);
    held.done.pop_front();
  }
}

void SplitStore::eraseKey(Keys::iterator it) {
  // The release comes first because the source string lives in the entry. One call is enough, as
  // held.bytes is the sum of the key's fragments.
  budget_.release(it->second.source, it->second.bytes);
  keys_.erase(it);
}

void SplitStore::eraseIfEmpty(Keys::iterator it) {
  // Done records count as packets here, so a key that remembers done ids stays.
  if (it->second.packets.empty()) eraseKey(it);
}

bool SplitStore::store(const std::string& key, std::uint16_t splitId, std::uint32_t index,
                       std::uint32_t count, util::ByteView fragment, const SplitSource& source) {
  if (index >= count) {
    refused(util::DropReason::unreadable);
    return false;
  }
  if (count > limits_.maxFragments) {
    refused(util::DropReason::splitBudget);
    return false;
  }
  Held& held = heldFor(key, source);
  Packet& packet = held.packets[splitId];
  packet.count = count;
  const bool kept = keep(held, packet, index, fragment, source);
  // A refused first fragment leaves the record created above empty; it goes, and then the key if
  // nothing else is in it.
  if (packet.fragments.empty()) held.packets.erase(splitId);
  eraseIfEmpty(keys_.find(key));
  return kept;
}

std::optional<util::Bytes> SplitStore::takeComplete(const std::string& key, std::uint16_t splitId,
                                                    std::uint32_t count) {
  if (count == 0) return util::Bytes{};
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  Held& held = it->second;
  auto p = held.packets.find(splitId);
  // Indices are distinct, so a size of `count` and a last index of count - 1 together prove there
  // is no gap: 0, 1 and 4 are three fragments but fail for a count of 3.
  if (p == held.packets.end() || p->second.fragments.size() != count) return std::nullopt;
  // Indices are below the count they were stored with; a later count may differ.
  if (p->second.fragments.rbegin()->first != count - 1) return std::nullopt;
  util::Bytes joined = join(p->second);
  // Erasing the record alone would leave its bytes charged to the key and the budget.
  forget(held, p->second);
  held.packets.erase(p);
  eraseIfEmpty(it);
  return joined;
}

SplitStore::ArrivalResult SplitStore::arriveTowardsGame(const std::string& key, const SplitHeader& header,
                                                        util::ByteView fragment, const SplitSource& source) {
  // What the game cannot assemble, or what we could never judge, does not go to it.
  if (header.count == 0 || header.index >= header.count) return cut(util::DropReason::unreadable);
  if (header.count > limits_.maxFragments) return cut(util::DropReason::splitBudget);
  Held& held = heldFor(key, source);
  auto [at, fresh] = held.packets.try_emplace(header.id);
  Packet& packet = at->second;
  if (fresh) packet.count = header.count;
  // A packet already assembled, a count that contradicts the first one, and a second copy of a
  // fragment the game already has (whatever its bytes) stay away from the game.
  const bool duplicate = packet.fragments.contains(header.index) || (header.index == 0 && packet.judged);
  // A record created just above passes both checks, so a cut here leaves no empty record behind.
  if (packet.count != header.count) return cut(util::DropReason::unreadable);
  if (packet.done || duplicate) return cut(std::nullopt);

  ArrivalResult result;
  if (header.index == 0) {
    // Fragment 0 is not stored before it is judged, hence the + 1: with a count of 3, holding 1
    // and 2 is enough.
    if (packet.fragments.size() + 1 == header.count) {
      result.action = Arrival::judgeWhole;
      result.joined = join(packet, fragment);
      markDone(held, header.id, packet);
    } else {
      result.action = Arrival::judgePrefix;  // markJudged follows
      // Nothing is held for a packet whose fragment 0 came first; markJudged creates the record,
      // and if need be the key, again.
      if (packet.fragments.empty()) held.packets.erase(at);
      eraseIfEmpty(keys_.find(key));
    }
    return result;
  }

  result.action = Arrival::forward;
  // A decided packet needs only to know when it is complete; an open or deferred one its bytes.
  const bool needBytes = !packet.judged || packet.deferred;
  if (!keep(held, packet, header.index, needBytes ? fragment : util::ByteView{}, source)) {
    // Out of room: this packet can no longer be joined here. Its fragment 0, when it comes, is
    // judged alone; until then nothing of it is held.
    forget(held, packet);
    held.packets.erase(at);
    eraseIfEmpty(keys_.find(key));
    return result;
  }
  // All indices may be complete only once fragment 0 is judged, because markJudged is what stores
  // index 0. With a count of 3, fragments 1 and 2 alone wait here.
  if (packet.judged && packet.fragments.size() == packet.count) {
    if (packet.deferred) {
      result.action = Arrival::completionRun;
      result.joined = join(packet);
    }
    markDone(held, header.id, packet);
  }
  return result;
}

void SplitStore::markJudged(const std::string& key, const SplitHeader& header, util::ByteView fragment0,
                            bool deferred, const SplitSource& source) {
  Held& held = heldFor(key, source);
  Packet& packet = held.packets[header.id];
  packet.count = header.count;
  packet.judged = true;
  packet.deferred = deferred;
  if (!deferred) {
    // Only the indices matter from now on.
    std::map<std::uint32_t, util::Bytes> indices;
    for (const auto& [index, bytes] : packet.fragments) indices.emplace(index, util::Bytes{});
    forget(held, packet);
    packet.fragments = std::move(indices);
    // forget took these fragments off the count. They return without bytes, so held.bytes and the
    // budget need no change.
    held.fragments += packet.fragments.size();
  }
  if (!keep(held, packet, 0, deferred ? fragment0 : util::ByteView{}, source)) {
    // Nothing more can be kept for it: a resent fragment 0 will be judged again.
    forget(held, packet);
    held.packets.erase(header.id);
  }
  eraseIfEmpty(keys_.find(key));
}

void SplitStore::dropPlayer(std::string_view chp) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    const std::string& key = it->first;
    // The first underscore ends the direction, so a connection key with underscores of its own is
    // compared whole: "2_a_b" gives "a_b".
    const auto underscore = key.find('_');
    // Taken before eraseKey invalidates `it`.
    const auto next = std::next(it);
    if (underscore != std::string::npos && std::string_view(key).substr(underscore + 1) == chp) eraseKey(it);
    it = next;
  }
}

void SplitStore::clear() {
  keys_.clear();
  budget_.clear();
}

std::size_t SplitStore::bytesHeld(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.bytes;
}

std::size_t SplitStore::fragmentsHeld(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.fragments;
}

}  // namespace zarn::codec
