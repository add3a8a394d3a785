// The player registry: the records of the owner and the remote players of the hosted session,
// keyed by connection key, plus the owner's and the fake player's records and the count that was
// last reported to the web service. One registry lives for the whole process (owned by the
// composition root); the records themselves belong to the running session, which lends its
// RecordTable to the registry while it runs (lend) and takes it back, emptied, when it ends
// (giveBack). Outside a session the registry keeps records in a table of its own.
//
// Lookups by peer address, relay identifier, entity id, name and player number answer from
// indexes, so that nothing on the datagram or voice-frame paths walks the records or builds a
// connection key. The indexes follow put, remove, replace and clear, and the setters through which
// a registered record's entity id, name, player number and gotInfo change. Where more than one
// record fits a lookup, the answer is the first by connection key.
//
// Threads: every change and every lookup runs on the main queue. The voice engine's audio thread
// walks the players in the world (gotInfo: only they can have voice chat on) through snapshot():
// after each change of who is in the world the main queue publishes a fresh immutable list of
// them, and the audio thread takes the current list by copying one shared_ptr under a lock held
// only for that copy. Records that come and go before they are in the world (handshakes, pingers,
// a flood of either) never rebuild it. An immutable snapshot was chosen
// over one lock around the whole walk because the audio callback then never waits for main-queue
// work, taking the list allocates nothing, and a record removed mid-mix stays alive until the mix
// lets it go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "players/mc_player.h"
#include "util/lendable.h"

namespace zarn::players {

// What the count report needs from the layers above: whether the world is hosted through the
// relay server, who is signed in, and the web request that carries the number ("noPlayers").
class PlayerCountReport {
 public:
  virtual ~PlayerCountReport() = default;
  virtual bool srvHostingActive() const = 0;
  virtual std::optional<std::string> signedInPersonId() const = 0;
  // Sends the "noPlayers" action with "playerId" and "_noPlayers"; no answer is awaited.
  virtual void sendNoPlayers(const std::string& playerId, const std::string& count) = 0;
};

using Records = std::map<std::string, PlayerPtr, std::less<>>;

// Hashes text and views of text alike, so that a lookup by a view builds no text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The records of one hosting session by connection key, their indexes, and the last player number
// given out. An index holds a record while the record's field it is keyed by says so; a lookup
// checks the record's field again, so an index never answers with a record that no longer fits.
struct RecordTable {
  Records records;
  // WiFi and peer-to-peer records by peer address and path.
  std::unordered_map<PeerKey, PlayerPtr, PeerKeyHash> byPeer;
  // Records with a relay identifier by that identifier: a relay player's relayed record and his
  // record over a punched hole share it, and the owner's is the signed-in person's.
  std::unordered_multimap<std::string, PlayerPtr, TextHash, std::equal_to<>> byRelayId;
  // Records in the world (gotInfo) by entity id, by upper-case name and by player number.
  std::unordered_multimap<std::uint64_t, PlayerPtr> byEid;
  std::unordered_multimap<std::string, PlayerPtr, TextHash, std::equal_to<>> byName;
  std::unordered_multimap<std::uint32_t, PlayerPtr> byNumber;
  std::size_t awake = 0;  // records not in bed
  std::uint32_t lastPlayerId = 0;
};

class PlayerRegistry {
 public:
  using Records = players::Records;
  using Snapshot = std::shared_ptr<const std::vector<PlayerPtr>>;

  PlayerRegistry();

  // --- main queue ---
  // The session's table holds the records from now on; the records held so far leave (as by
  // clear()). `table` must be empty, and stays lent until giveBack().
  void lend(RecordTable& table);
  // Every record leaves (as by clear()) and the registry's own table stands in again.
  void giveBack();
  // The lent table's owner goes away at shutdown: its own table stands in again, and the records
  // are not reported as leaving (whoever listens may be gone already).
  void forgetLent();

  PlayerPtr find(std::string_view key) const;
  // Adds or replaces the record under `key`.
  void put(const std::string& key, PlayerPtr record);
  // Removes and returns the record under `key` (none when absent). A removed record's removal
  // countdown is stopped and its own chat-partner reference dropped, so that two partners who both
  // leave do not keep each other alive.
  PlayerPtr remove(std::string_view key);
  // Empties the registry (hostPlayer and fakePlayer stay as they are).
  void clear();
  const Records& records() const { return table_->records; }
  std::size_t size() const { return table_->records.size(); }
  // The number of the player who joined last (a player's number is this plus one).
  std::uint32_t& lastPlayerId() { return table_->lastPlayerId; }
  // The record of a WiFi or peer-to-peer player by its fixed-size key (null when none); no
  // allocation.
  const PlayerPtr& findPeer(const PeerKey& key) const;
  // The record of a relay-server player (srvClient with a pID and a numeric clientAddress) by its
  // sender's identifier and address (null when none); no allocation.
  const PlayerPtr& findRelay(const RelayKeyView& key) const;
  // Calls `visit` with every record whose relay identifier is `relayId` (the owner's too, when
  // the signed-in person's id is asked for); no allocation. `visit` must not change the registry.
  template <class Visit>
  void forEachWithRelayId(std::string_view relayId, Visit&& visit) const {
    const auto [first, last] = table_->byRelayId.equal_range(relayId);
    for (auto it = first; it != last; ++it)
      if (it->second->pID == relayId) visit(it->second);
  }

  // What a record is found by in the world changes here, so that the indexes follow a registered
  // record. An unregistered record just takes the value (put indexes it as it then stands).
  void setEid(const PlayerPtr& record, std::uint64_t eid);
  // The in-game name and its upper case (uname).
  void setName(const PlayerPtr& record, std::string name);
  void setPlayerNumber(const PlayerPtr& record, std::uint32_t number);
  void setGotInfo(const PlayerPtr& record, bool gotInfo);
  // Whether the player lies in bed; the registry counts who does not.
  void setInBed(const PlayerPtr& record, bool inBed);
  // No record is out of bed (true for an empty registry).
  bool everyoneInBed() const { return table_->awake == 0; }

  // Called with the key of every record that leaves (remove or clear), after it has left, so that
  // per-player stores kept elsewhere (split fragments) drop what they hold for it.
  void setRemovalListener(std::function<void(const std::string& key)> listener);
  void setCountReport(PlayerCountReport* report) { countReport_ = report; }

  // Records with gotInfo set.
  std::uint32_t getPlayerCount() const;
  // A text of decimal digits only (the empty text too) is a short player number; anything else is
  // a name compared in upper case with `uname`. No text gives none. Only records with gotInfo.
  PlayerPtr getPlayerByNAME(std::optional<std::string_view> text) const;
  PlayerPtr getPlayerByEID(std::uint64_t eid) const;
  // Whatever gotInfo says.
  PlayerPtr getPlayerBySRVpID(std::string_view relayId) const;
  // Reports 1 + the remote players that have started a connection and are not kicked, once per
  // change, while the world is hosted through the relay server.
  void checkAndUpdateSrvPlayerCount();

  PlayerPtr hostPlayer;
  PlayerPtr fakePlayer;
  std::int32_t lastReportedPlayerCount = 0;

  // --- any thread ---
  // The records in the world (the owner's among them).
  Snapshot snapshot() const;

 private:
  void publish();
  void released(const std::string& key, const PlayerPtr& record);
  void index(const PlayerPtr& record);
  void unindex(const PlayerPtr& record);
  void indexInWorld(const PlayerPtr& record);
  void unindexInWorld(const PlayerPtr& record);
  template <class Change>
  void changeInWorld(const PlayerPtr& record, Change change);

  util::Lendable<RecordTable> table_;
  std::function<void(const std::string&)> removalListener_;
  PlayerCountReport* countReport_ = nullptr;

  mutable std::mutex snapshotLock_;
  Snapshot snapshot_;
};

// Upper case of a player name as used for `uname` and for name lookups.
std::string upperName(std::string_view name);

}  // namespace zarn::players
