/*
 * Decides which connections get a record, which record yields its place, and when one must leave.
 * records_ owns the keys and the state; byAge_, byAcceptance_, deadlines_ and bySource_ hold only
 * views of those keys, so they must change in step with it. A new source goes through mayAdmit(),
 * then removed() for a record that yields, then admitted(); the later steps of the handshake move
 * the record between kinds and deadlines. expired() drains the deadlines that have passed, and
 * nextDeadline() gives the time to call it again.
 */
#include "players/record_admission.h"

#include <algorithm>

namespace zarn::players {

AdmissionLimits admissionLimitsFromSettings(const platform::Settings& settings) {
  AdmissionLimits limits;
  limits.maxPlayers = settings.getCount("maxPlayers", limits.maxPlayers);
  limits.handshakeMargin = settings.getCount("handshakeMargin", limits.handshakeMargin);
  limits.maxRecordsPerSource = settings.getCount("maxRecordsPerSource", limits.maxRecordsPerSource);
  // 0 stands for no value here, so the default timeout survives. holdBack and loginTime are not
  // read from the settings.
  const std::size_t seconds = settings.getCount("handshakeTimeoutSeconds", 0);
  if (seconds > 0) limits.handshakeTimeout = std::chrono::seconds(seconds);
  return limits;
}

std::string giveWayText(GiveWay why, const AdmissionLimits& limits) {
  // Whole seconds, cut and not rounded: 5900 ms reads "5 s".
  const auto secs = [](platform::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  };
  switch (why) {
    case GiveWay::pingerLeft:
      return "it only pinged, and was silent for " + secs(limits.handshakeTimeout);
    case GiveWay::handshakeTimedOut:
      return "its handshake did not finish within " + secs(limits.handshakeTimeout);
    case GiveWay::refusedByGame:
      return "the game refused its connection";
    case GiveWay::notInWorld:
      return "it was not in the world " + secs(limits.loginTime) + " after the game accepted its connection";
    case GiveWay::newcomer:
      return "every place was taken, and a newcomer has its place";
    case GiveWay::sourceShare:
      return "its address had its share of places (maxRecordsPerSource), and a newcomer from there has its "
             "place";
    case GiveWay::gameFull:
      return "the game had no room for a newcomer, and it was not in the world";
  }
  return {};
}

// An unset limit and one of 0 or less both fall back to maxPlayers. With the default limits that
// is 32 + 224 = 256 records; a player limit of 10 gives 234.
std::size_t RecordAdmission::maxRecords() const {
  const std::int32_t limit = playerLimit_ ? *playerLimit_ : 0;
  const std::size_t players = limit > 0 ? static_cast<std::size_t>(limit) : limits_.maxPlayers;
  return players + limits_.handshakeMargin;
}

std::size_t RecordAdmission::recordsOf(std::string_view source) const {
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second.size();
}

bool RecordAdmission::heldBack(std::string_view key, platform::TimePoint now) const {
  return heldBack_.contains(key, now);
}

bool RecordAdmission::proved(std::string_view key) const {
  auto it = records_.find(key);
  return it != records_.end() && it->second.proved;
}

bool RecordAdmission::accepted(std::string_view key) const {
  auto it = records_.find(key);
  return it != records_.end() && it->second.accepted;
}

bool RecordAdmission::connecting(std::string_view key) const {
  auto it = records_.find(key);
  return it != records_.end() && it->second.connecting;
}

// Must be given the key stored in records_, not a caller's copy: the indexes keep views of it,
// which would dangle once a copy is gone.
void RecordAdmission::index(const std::string& key, const Record& record) {
  const std::string_view view = key;  // the map's own copy of the key, stable while it lives
  byAge_[record.kind()].emplace(record.order, view);
  if (record.accepted) byAcceptance_.emplace(record.acceptedOrder, view);
  if (record.deadline) deadlines_.emplace(*record.deadline, view, false);
  if (record.loginDeadline) deadlines_.emplace(*record.loginDeadline, view, true);
}

// Finds the entries by the record's present kind, order and deadlines, so it has to run before any
// of these change. After a change it would miss the old entry and leave a stale view behind.
void RecordAdmission::unindex(const std::string& key, const Record& record) {
  const std::string_view view = key;
  byAge_[record.kind()].erase(record.order);
  if (record.accepted) byAcceptance_.erase(record.acceptedOrder);
  if (record.deadline) deadlines_.erase(Deadline{*record.deadline, view, false});
  if (record.loginDeadline) deadlines_.erase(Deadline{*record.loginDeadline, view, true});
}

// Returns a pointer into records_, good only until that record is erased, or null when there is no
// record to yield.
const std::string* RecordAdmission::oldestYielding(std::optional<std::string_view> source) const {
  const auto isPlayer = [&](std::string_view key) { return isPlayer_ && isPlayer_(std::string(key)); };
  if (source) {
    // A source holds a few records (its share): the oldest of the first kind it has.
    auto list = bySource_.find(*source);
    if (list == bySource_.end()) return nullptr;
    const Records::value_type* best = nullptr;
    for (const std::string_view key : list->second) {
      // The lookup needs no check: a key is in bySource_ only while its record exists.
      const auto& entry = *records_.find(key);
      const Record& r = entry.second;
      // Kind weighs before age: an answered pinger with order 9 yields before a proved connection
      // with order 2. This cheap test comes first to spare the isPlayer_ call for records that
      // could not win.
      if (best && std::pair(r.kind(), r.order) >= std::pair(best->second.kind(), best->second.order))
        continue;
      if (isPlayer(key)) continue;
      best = &entry;
    }
    return best ? &best->first : nullptr;
  }
  // The oldest of each kind first; players in the world are passed over (they never give way).
  for (const auto& ages : byAge_) {
    // The array index is the Kind and each map is sorted by order, so the first key that is not a
    // player's is the one to yield.
    for (const auto& [order, key] : ages) {
      if (!isPlayer(key)) return &records_.find(key)->first;
    }
  }
  return nullptr;
}

// Changes nothing itself. When a record yields, both admit and refusal are set, the latter saying
// which bound was met; with only players to choose from, admit stays false.
AdmissionDecision RecordAdmission::mayAdmit(const std::string& key, std::string_view source, bool connecting,
                                            platform::TimePoint now) const {
  AdmissionDecision d;
  if (connecting && heldBack(key, now)) {
    d.refusal = util::DropReason::heldBack;
    return d;
  }
  // A source at its share competes with itself; otherwise, with no place free, with everyone
  // who is not a player.
  const std::string* yielding = nullptr;
  // Tested before the total, so a source at its share replaces one of its own records even while
  // places are free. With a share of 4, its fifth record costs it one of the first four.
  if (recordsOf(source) >= limits_.maxRecordsPerSource) {
    yielding = oldestYielding(source);
    d.refusal = util::DropReason::sourceBounds;
    d.evictedBecause = GiveWay::sourceShare;
  } else if (records_.size() >= maxRecords()) {
    yielding = oldestYielding(std::nullopt);
    d.refusal = util::DropReason::noPlace;
    d.evictedBecause = GiveWay::newcomer;
  } else {
    d.admit = true;
    return d;
  }
  if (yielding) {
    d.admit = true;
    // A copy, because the caller erases that record before it uses the decision further.
    d.evict = *yielding;
  }
  return d;
}

void RecordAdmission::admitted(const std::string& key, std::string_view source, platform::TimePoint now,
                               bool connecting) {
  removed(key);  // a record made anew under the same key replaces the old one
  Record record;
  record.source = std::string(source);
  record.deadline = now + limits_.handshakeTimeout;
  record.connecting = connecting;
  record.order = ++order_;
  // Stored first and indexed after, so that the views point at the map's own key.
  const auto [it, inserted] = records_.emplace(key, std::move(record));
  index(it->first, it->second);
  bySource_[it->second.source].push_back(it->first);
  ++inProgress_;
}

// A repeated request 1 finds connecting already set and changes nothing, so repeating it can't
// prolong the handshake or make the record younger.
ConnectionStartOutcome RecordAdmission::connectionStarted(const std::string& key, platform::TimePoint now) {
  if (heldBack(key, now)) return ConnectionStartOutcome::heldBack;
  auto it = records_.find(key);
  if (it == records_.end() || it->second.connecting) return ConnectionStartOutcome::unchanged;
  Record& record = it->second;
  unindex(it->first, record);
  record.connecting = true;
  record.proved = false;  // a new handshake: it proves itself anew
  record.refused = false;
  record.answered = false;
  record.order = ++order_;
  // The time runs anew from here: a pinger that came at 0 s and connects at 3 s has until 8 s, not
  // 5 s. A record without a deadline gets none, which keeps inProgress_ equal to the number of
  // records that have one.
  if (record.deadline) record.deadline = now + limits_.handshakeTimeout;
  index(it->first, record);
  return ConnectionStartOutcome::started;
}

void RecordAdmission::handshakeDone(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end()) return;
  Record& record = it->second;
  unindex(it->first, record);
  record.taken = true;
  // A second call finds no deadline, so the record is not counted off twice.
  if (record.deadline) {
    record.deadline.reset();
    --inProgress_;
  }
  index(it->first, record);
}

void RecordAdmission::refusedByGame(const std::string& key, platform::TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end() || !it->second.connecting || it->second.taken || it->second.accepted) return;
  Record& record = it->second;
  unindex(it->first, record);
  // With connecting cleared, the next request 1 counts as a fresh start in connectionStarted().
  record.connecting = false;
  record.proved = false;
  record.refused = true;
  record.answered = true;
  record.loginDeadline.reset();
  if (!record.deadline) ++inProgress_;
  record.deadline = now + limits_.handshakeTimeout;
  index(it->first, record);
}

// A full game answering a request 2 while another record can yield gives givesWay set and
// tellNewcomer false. The same refusal inside a data frame also names a record, but the newcomer
// is told and nothing is reserved.
RefusalVerdict RecordAdmission::refusal(const std::string& key, bool noRoom, bool offline,
                                        platform::TimePoint now) {
  RefusalVerdict v;
  if (accepted(key)) return v;  // his connection stands: the answer was to somebody else's request
  refusedByGame(key, now);
  if (!noRoom) return v;
  v.givesWay = gameFull(key);
  v.tellNewcomer = !(v.givesWay && offline);
  // There is one reservation at a time: a newer one replaces the older.
  if (!v.tellNewcomer) reserved_.emplace(key, now + kReservation);
  return v;
}

void RecordAdmission::replySent(const std::string& key, platform::TimePoint now) {
  answered_.put(key, now + limits_.handshakeTimeout);
  pongSent(key);
}

// Moves an unproved record to a kind that yields sooner. The flag stays set until
// connectionStarted() clears it, so later pongs leave the indexes alone.
void RecordAdmission::pongSent(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.answered) return;
  unindex(it->first, it->second);
  it->second.answered = true;
  index(it->first, it->second);
}

// A reservation that has run out is ignored by its time and needs no clearing.
bool RecordAdmission::mayRequest(std::string_view key, platform::TimePoint now) const {
  return !reserved_ || reserved_->first == key || now >= reserved_->second;
}

bool RecordAdmission::answers(std::string_view key, platform::TimePoint now) const {
  return answered_.contains(key, now);
}

void RecordAdmission::secondRequest(const std::string& key, platform::TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.proved || !answers(key, now)) return;
  unindex(it->first, it->second);
  // Puts the record in the last kind to yield, and makes expired() hold its connection back if the
  // handshake is then abandoned.
  it->second.proved = true;
  index(it->first, it->second);
}

void RecordAdmission::connectionAccepted(const std::string& key, platform::TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.accepted) return;  // a repeated acceptance changes nothing
  Record& record = it->second;
  unindex(it->first, record);
  record.accepted = true;
  record.taken = true;
  record.refused = false;
  // Drawn from the same counter as order but kept apart from it: of two connections, the one
  // accepted first yields first in gameFull(), even if it started later.
  record.acceptedOrder = ++order_;
  record.loginDeadline = now + limits_.loginTime;
  if (reserved_ && reserved_->first == key) reserved_.reset();  // he is in
  // Whatever its handshake was waiting for, the game holds its connection now.
  if (record.deadline) {
    record.deadline.reset();
    --inProgress_;
  }
  index(it->first, record);
}

// Names the record only; removing it is left to the caller.
std::optional<std::string> RecordAdmission::gameFull(const std::string& refused) const {
  for (const auto& [order, key] : byAcceptance_) {
    if (key == refused || (isPlayer_ && isPlayer_(std::string(key)))) continue;
    return std::string(key);
  }
  return std::nullopt;
}

// An unknown key still ends a reservation made for it, and is otherwise harmless.
void RecordAdmission::removed(const std::string& key) {
  if (reserved_ && reserved_->first == key) reserved_.reset();
  auto it = records_.find(key);
  if (it == records_.end()) return;
  unindex(it->first, it->second);
  if (it->second.deadline) --inProgress_;
  auto s = bySource_.find(it->second.source);
  if (s != bySource_.end()) {
    // Has to come before the record is erased, since the comparison reads the key through views
    // that point into it.
    std::erase(s->second, std::string_view(it->first));
    if (s->second.empty()) bySource_.erase(s);
  }
  records_.erase(it);
}

// The limits, the player limit and the player test stay in place, and order_ goes on counting.
void RecordAdmission::clear() {
  records_.clear();
  for (auto& ages : byAge_) ages.clear();
  byAcceptance_.clear();
  deadlines_.clear();
  bySource_.clear();
  heldBack_.clear();
  answered_.clear();
  reserved_.reset();
  inProgress_ = 0;
}

void RecordAdmission::holdBack(const std::string& key, platform::TimePoint now) {
  heldBack_.put(key, now + limits_.holdBack);
}

std::vector<Removal> RecordAdmission::expired(platform::TimePoint now) {
  heldBack_.expire(now);
  answered_.expire(now);
  std::vector<Removal> out;
  // Each pass takes the earliest deadline out of the set, by removing the record or by clearing
  // its login deadline, so the loop ends.
  while (!deadlines_.empty() && std::get<0>(*deadlines_.begin()) <= now) {
    const auto [at, view, login] = *deadlines_.begin();
    // A copy, because the view points into the record that removed() erases.
    const std::string key(view);
    Record& record = records_.find(key)->second;
    if (!login) {
      // refused is tested first: a refused record has connecting cleared and would otherwise be
      // named a pinger.
      out.push_back({key, record.refused      ? GiveWay::refusedByGame
                          : record.connecting ? GiveWay::handshakeTimedOut
                                              : GiveWay::pingerLeft});
      // A pinger that never connected is let go without a grudge: it may connect later. So is a
      // connection that never showed that it hears us: its request 1 may have been forged.
      if (record.connecting && record.proved) holdBack(key, now);
      removed(key);
      continue;
    }
    unindex(key, record);
    record.loginDeadline.reset();
    // Looks the key up again because the local copy ends with this pass, and the indexes need the
    // one in records_. With the login deadline gone, a player is not tested here again.
    index(records_.find(key)->first, record);
    // In the world: it keeps its place from now on.
    if (isPlayer_ && isPlayer_(key)) continue;
    out.push_back({key, GiveWay::notInWorld});
    removed(key);
  }
  return out;
}

// The set sorts by time first, so its first entry is the earliest of both sorts of deadline.
std::optional<platform::TimePoint> RecordAdmission::nextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return std::get<0>(*deadlines_.begin());
}

}  // namespace zarn::players
