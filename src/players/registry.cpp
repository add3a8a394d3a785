/*
 * Keeps player records in a map by connection key with hash indexes beside it, and rebuilds the
 * snapshot list when the set of records with gotInfo changes. put, remove and clear change the
 * map, and a record that leaves through them ends in released, which takes it out of the indexes
 * and then tells the listener. The setters for indexed fields pass through changeInWorld, which
 * moves the index entries along with the value. Everything but the snapshot pointer is used
 * without a lock, so it relies on the callers staying on one queue.
 */
#include "players/registry.h"

#include <algorithm>
#include <utility>

#include "util/utf8_case.h"

namespace zarn::players {

namespace {
// Erases the entry of `record` under `key`, if there is one.
template <class Index, class Key>
void eraseEntry(Index& index, const Key& key, const PlayerPtr& record) {
  // Several records may share an index key, so the entry is picked by pointer identity. Finding
  // none is harmless, and unindexInWorld relies on that.
  const auto [first, last] = index.equal_range(key);
  for (auto it = first; it != last; ++it)
    if (it->second == record) {
      index.erase(it);
      return;
    }
}

// Of the records under `key` that `fits`, the first by connection key, as a walk over the records
// in key order would find it (null when none).
template <class Index, class Key, class Fits>
const PlayerPtr* firstByKey(const Index& index, const Key& key, Fits fits) {
  // An unordered_multimap gives equal keys in no useful order, hence the search for the smallest
  // chp. The result points into the index and lasts only until that entry is erased.
  const PlayerPtr* best = nullptr;
  const auto [first, last] = index.equal_range(key);
  for (auto it = first; it != last; ++it)
    if (fits(*it->second) && (!best || it->second->chp < (*best)->chp)) best = &it->second;
  return best;
}
}  // namespace

PlayerRegistry::PlayerRegistry() {
  // Gives snapshot_ an empty list from the start, so snapshot() never returns null.
  publish();
}

PlayerPtr PlayerRegistry::find(std::string_view key) const {
  auto it = table_->records.find(key);
  return it == table_->records.end() ? nullptr : it->second;
}

void PlayerRegistry::put(const std::string& key, PlayerPtr record) {
  auto [it, inserted] = table_->records.try_emplace(key, nullptr);
  // The same record again: its index entries are made afresh from its fields as they are now.
  if (!inserted && it->second == record && record) unindex(record);
  if (record) {
    record->registered = true;
    index(record);
  }
  // The new record is indexed before the old one is released. If both have the same peerKey,
  // byPeer already names the new record, and unindex leaves that entry alone.
  PlayerPtr old = std::exchange(it->second, std::move(record));
  if ((it->second && it->second->gotInfo) || (old && old->gotInfo)) publish();
  if (!inserted && old != it->second) released(key, old);
}

void PlayerRegistry::index(const PlayerPtr& record) {
  // A peer key has a single entry, and the latest record takes it over; the relay index keeps one
  // entry per record.
  if (record->peerKey) table_->byPeer[*record->peerKey] = record;
  if (record->pID) table_->byRelayId.emplace(*record->pID, record);
  if (!record->inBed) ++table_->awake;
  indexInWorld(record);
}

// Must run once for each index() call: the erasures tolerate a missing entry, but the awake count
// would drift.
void PlayerRegistry::unindex(const PlayerPtr& record) {
  if (record->peerKey) {
    const auto it = table_->byPeer.find(*record->peerKey);
    if (it != table_->byPeer.end() && it->second == record) table_->byPeer.erase(it);
  }
  if (record->pID) eraseEntry(table_->byRelayId, *record->pID, record);
  if (!record->inBed) --table_->awake;
  unindexInWorld(record);
}

void PlayerRegistry::indexInWorld(const PlayerPtr& record) {
  // unindexInWorld has no such test, so setGotInfo can go either way: turning it on finds nothing
  // to erase and then adds three entries, turning it off erases them and stops here.
  if (!record->gotInfo) return;
  table_->byEid.emplace(record->eid, record);
  table_->byName.emplace(record->uname, record);
  table_->byNumber.emplace(record->playerID, record);
}

void PlayerRegistry::unindexInWorld(const PlayerPtr& record) {
  eraseEntry(table_->byEid, record->eid, record);
  eraseEntry(table_->byName, record->uname, record);
  eraseEntry(table_->byNumber, record->playerID, record);
}

template <class Change>
void PlayerRegistry::changeInWorld(const PlayerPtr& record, Change change) {
  if (!record) return;
  // A record is registered in at most one table, the one in use (the registry clears the flag of
  // every record that leaves), so `registered` says whether this table indexes it.
  const bool indexed = record->registered;
  // The entries are found by the old field values, so they have to go before the change and come
  // back after it.
  if (indexed) unindexInWorld(record);
  change(*record);
  if (indexed) indexInWorld(record);
}

void PlayerRegistry::setEid(const PlayerPtr& record, std::uint64_t eid) {
  changeInWorld(record, [eid](MCPlayer& r) { r.eid = eid; });
}

void PlayerRegistry::setName(const PlayerPtr& record, std::string name) {
  changeInWorld(record, [&name](MCPlayer& r) {
    // The upper-case form is made first, because the next line moves the text out of name.
    r.uname = upperName(name);
    r.name = std::move(name);
  });
}

void PlayerRegistry::setPlayerNumber(const PlayerPtr& record, std::uint32_t number) {
  changeInWorld(record, [number](MCPlayer& r) { r.playerID = number; });
}

void PlayerRegistry::setGotInfo(const PlayerPtr& record, bool gotInfo) {
  // Read before the change, since afterwards the two values are equal. It is also false for a null
  // record, which protects the dereference below.
  const bool changed = record && record->gotInfo != gotInfo;
  changeInWorld(record, [gotInfo](MCPlayer& r) { r.gotInfo = gotInfo; });
  if (changed && record->registered) publish();
}

void PlayerRegistry::setInBed(const PlayerPtr& record, bool inBed) {
  // Setting the same value again must not touch the count, or awake would no longer match the
  // records.
  if (!record || record->inBed == inBed) return;
  record->inBed = inBed;
  if (!record->registered) return;
  if (inBed)
    --table_->awake;
  else
    ++table_->awake;
}

const PlayerPtr& PlayerRegistry::findPeer(const PeerKey& key) const {
  static const PlayerPtr none;
  const auto it = table_->byPeer.find(key);
  return it == table_->byPeer.end() ? none : it->second;
}

const PlayerPtr& PlayerRegistry::findRelay(const RelayKeyView& key) const {
  static const PlayerPtr none;
  if (!key.address) return none;
  // Records may share a relay identifier, so the address and srvClient decide between them.
  const PlayerPtr* found = firstByKey(table_->byRelayId, key.relayId, [&key](const MCPlayer& r) {
    return r.srvClient && r.pID == key.relayId && r.clientAddress == key.address;
  });
  return found ? *found : none;
}

PlayerPtr PlayerRegistry::remove(std::string_view key) {
  auto it = table_->records.find(key);
  if (it == table_->records.end()) return nullptr;
  // The key is copied because erasing the entry destroys it, and released still needs it for the
  // listener.
  std::string k = it->first;
  PlayerPtr record = std::move(it->second);
  table_->records.erase(it);
  if (record && record->gotInfo) publish();
  released(k, record);
  return record;
}

void PlayerRegistry::lend(RecordTable& table) {
  // Has to come before the switch: released lowers awake and erases entries in whichever table is
  // current.
  clear();
  table_.lend(table);
  publish();
}

void PlayerRegistry::giveBack() {
  // This already publishes an empty list, so none is published after the switch.
  clear();
  table_.giveBack();
}

void PlayerRegistry::forgetLent() {
  table_.giveBack();
  publish();
}

void PlayerRegistry::clear() {
  // The records are moved out and the indexes emptied first, so unindex finds nothing to erase and
  // only lowers awake. With three records, one of them in bed, it goes from 2 to 0. lastPlayerId
  // keeps its value.
  Records old = std::exchange(table_->records, {});
  table_->byPeer.clear();
  table_->byRelayId.clear();
  table_->byEid.clear();
  table_->byName.clear();
  table_->byNumber.clear();
  publish();
  // The count of records out of bed goes down as each is released.
  for (auto& [key, record] : old) released(key, record);
}

// The record's fields must still be as they were indexed. The listener is told last, also when the
// entry held no record; after a replacement by put, the new record is already under the key.
void PlayerRegistry::released(const std::string& key, const PlayerPtr& record) {
  if (record) {
    record->registered = false;
    unindex(record);
    record->removeDeadline.reset();
    record->chatPlayer.reset();
  }
  if (removalListener_) removalListener_(key);
}

void PlayerRegistry::setRemovalListener(std::function<void(const std::string&)> listener) {
  removalListener_ = std::move(listener);
}

std::uint32_t PlayerRegistry::getPlayerCount() const {
  return static_cast<std::uint32_t>(std::count_if(table_->records.begin(), table_->records.end(),
                                                  [](const auto& kv) { return kv.second->gotInfo; }));
}

namespace {
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits' value; a number too large for a player number matches nobody.
std::optional<std::uint32_t> playerNumber(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // "4294967295" is accepted, "4294967296" gives nothing, and "007" gives 7.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace

PlayerPtr PlayerRegistry::getPlayerByNAME(std::optional<std::string_view> text) const {
  if (!text) return nullptr;
  // Text made of digits is never tried as a name, so a player named "123" is found here only by
  // player number.
  if (allDigits(*text)) {
    const auto number = playerNumber(*text);
    if (!number) return nullptr;
    const PlayerPtr* found = firstByKey(
        table_->byNumber, *number, [n = *number](const MCPlayer& r) { return r.gotInfo && r.playerID == n; });
    return found ? *found : nullptr;
  }
  const std::string upper = upperName(*text);
  const PlayerPtr* found = firstByKey(table_->byName, upper,
                                      [&upper](const MCPlayer& r) { return r.gotInfo && r.uname == upper; });
  return found ? *found : nullptr;
}

PlayerPtr PlayerRegistry::getPlayerByEID(std::uint64_t eid) const {
  const PlayerPtr* found =
      firstByKey(table_->byEid, eid, [eid](const MCPlayer& r) { return r.gotInfo && r.eid == eid; });
  return found ? *found : nullptr;
}

PlayerPtr PlayerRegistry::getPlayerBySRVpID(std::string_view relayId) const {
  const PlayerPtr* found =
      firstByKey(table_->byRelayId, relayId, [relayId](const MCPlayer& r) { return r.pID == relayId; });
  return found ? *found : nullptr;
}

void PlayerRegistry::checkAndUpdateSrvPlayerCount() {
  if (!countReport_ || !countReport_->srvHostingActive()) return;
  // Starts at one, then adds to it: with three records, two of them started and one of those
  // kicked, the count is 2.
  std::int32_t count = 1;
  for (const auto& [key, p] : table_->records)
    if (p->gotSocketStart && !p->kicked) ++count;
  if (count == lastReportedPlayerCount) return;
  lastReportedPlayerCount = count;
  if (auto id = countReport_->signedInPersonId()) countReport_->sendNoPlayers(*id, std::to_string(count));
}

PlayerRegistry::Snapshot PlayerRegistry::snapshot() const {
  std::lock_guard lock(snapshotLock_);
  return snapshot_;
}

void PlayerRegistry::publish() {
  // The list is built before the lock is taken, so a reader waits for no more than a pointer swap.
  // Lists already handed out stay unchanged.
  auto list = std::make_shared<std::vector<PlayerPtr>>();
  list->reserve(table_->records.size());
  for (const auto& [key, p] : table_->records)
    if (p && p->gotInfo) list->push_back(p);
  Snapshot next = std::move(list);
  {
    std::lock_guard lock(snapshotLock_);
    snapshot_.swap(next);
  }
  // The previous list is released here, outside the lock.
}

std::string upperName(std::string_view name) {
  // Stored names and searched names both pass through here; converting only one side differently
  // would make lookups miss.
  return util::utf8ToUpper(name);
}

}  // namespace zarn::players
