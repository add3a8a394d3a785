#include "players/registry.h"

#include <algorithm>
#include <utility>

#include "util/utf8_case.h"

namespace zarn::players {

namespace {
// The relay key a record is found by, when it has one.
std::optional<RelayKeyView> relayKeyOf(const MCPlayer& record) {
  if (!record.srvClient || !record.pID || !record.clientAddress) return std::nullopt;
  return RelayKeyView{*record.pID, record.clientAddress};
}
}  // namespace

PlayerRegistry::PlayerRegistry() {
  publish();
}

PlayerPtr PlayerRegistry::find(std::string_view key) const {
  auto it = table_->records.find(key);
  return it == table_->records.end() ? nullptr : it->second;
}

void PlayerRegistry::put(const std::string& key, PlayerPtr record) {
  if (record) {
    record->registered = true;
    if (record->peerKey) table_->byPeer[*record->peerKey] = record;
    if (const auto relay = relayKeyOf(*record)) {
      auto& byRelay = table_->byRelay;
      const auto it = byRelay.find(*relay);
      if (it != byRelay.end())
        it->second = record;
      else
        byRelay.emplace(RelayKey{std::string(relay->relayId), relay->address}, record);
    }
  }
  auto [it, inserted] = table_->records.try_emplace(key, record);
  if (!inserted) {
    PlayerPtr old = std::exchange(it->second, std::move(record));
    publish();
    if (old != it->second) released(key, old);
    return;
  }
  publish();
}

const PlayerPtr& PlayerRegistry::findPeer(const PeerKey& key) const {
  static const PlayerPtr none;
  const auto it = table_->byPeer.find(key);
  return it == table_->byPeer.end() ? none : it->second;
}

const PlayerPtr& PlayerRegistry::findRelay(const RelayKeyView& key) const {
  static const PlayerPtr none;
  const auto it = table_->byRelay.find(key);
  return it == table_->byRelay.end() ? none : it->second;
}

PlayerPtr PlayerRegistry::remove(std::string_view key) {
  auto it = table_->records.find(key);
  if (it == table_->records.end()) return nullptr;
  std::string k = it->first;
  PlayerPtr record = std::move(it->second);
  table_->records.erase(it);
  publish();
  released(k, record);
  return record;
}

void PlayerRegistry::lend(RecordTable& table) {
  clear();
  table_.lend(table);
  publish();
}

void PlayerRegistry::giveBack() {
  clear();
  table_.giveBack();
}

void PlayerRegistry::forgetLent() {
  table_.giveBack();
  publish();
}

void PlayerRegistry::clear() {
  Records old = std::exchange(table_->records, {});
  table_->byPeer.clear();
  table_->byRelay.clear();
  publish();
  for (auto& [key, record] : old) released(key, record);
}

void PlayerRegistry::released(const std::string& key, const PlayerPtr& record) {
  if (record) {
    record->registered = false;
    if (record->peerKey) {
      const auto it = table_->byPeer.find(*record->peerKey);
      if (it != table_->byPeer.end() && it->second == record) table_->byPeer.erase(it);
    }
    if (const auto relay = relayKeyOf(*record)) {
      const auto it = table_->byRelay.find(*relay);
      if (it != table_->byRelay.end() && it->second == record) table_->byRelay.erase(it);
    }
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
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace

PlayerPtr PlayerRegistry::getPlayerByNAME(std::optional<std::string_view> text) const {
  if (!text) return nullptr;
  if (allDigits(*text)) {
    const auto number = playerNumber(*text);
    if (!number) return nullptr;
    for (const auto& [key, p] : table_->records)
      if (p->gotInfo && p->playerID == *number) return p;
    return nullptr;
  }
  const std::string upper = upperName(*text);
  for (const auto& [key, p] : table_->records)
    if (p->gotInfo && p->uname == upper) return p;
  return nullptr;
}

PlayerPtr PlayerRegistry::getPlayerByEID(std::uint64_t eid) const {
  for (const auto& [key, p] : table_->records)
    if (p->gotInfo && p->eid == eid) return p;
  return nullptr;
}

PlayerPtr PlayerRegistry::getPlayerBySRVpID(std::string_view relayId) const {
  for (const auto& [key, p] : table_->records)
    if (p->pID && *p->pID == relayId) return p;
  return nullptr;
}

void PlayerRegistry::checkAndUpdateSrvPlayerCount() {
  if (!countReport_ || !countReport_->srvHostingActive()) return;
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
  auto list = std::make_shared<std::vector<PlayerPtr>>();
  list->reserve(table_->records.size());
  for (const auto& [key, p] : table_->records) list->push_back(p);
  Snapshot next = std::move(list);
  {
    std::lock_guard lock(snapshotLock_);
    snapshot_.swap(next);
  }
  // The previous list is released here, outside the lock.
}

std::string upperName(std::string_view name) {
  return util::utf8ToUpper(name);
}

}  // namespace zarn::players
