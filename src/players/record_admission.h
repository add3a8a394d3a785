// How many player records (and so sockets towards the game) outside peers can make us hold, and
// who gets the next one when they are all taken.
//
// The dispatcher makes a record, with a socket of its own towards the game, for a new source's
// first datagram when that datagram starts a connection (an open-connection request 1) or asks
// for a pong (an unconnected ping); anything else from a new source gets no record at all. This
// class is asked before each one. A place is kept only by a player in the world (a login the game
// accepted); every other record yields to a newcomer, so nobody who merely started a handshake,
// or finished one and went on sending bytes, keeps a real player out:
//   - in all, the players the host admits (the player limit when one is set, else `maxPlayers`)
//     plus `handshakeMargin` records for everyone else;
//   - per source (a network address, or the id of a player the relay server passes on: see
//     sourceAddress) at most `maxRecordsPerSource` records: a newcomer past that takes the place of
//     its own source's oldest record that is not a player, so a source (or whoever forges it)
//     competes only with itself;
//   - when no place is free, a newcomer (a connection start, or a ping: a game lists a world only
//     once it has its pong, and a player starts only a connection to a world it lists) takes the
//     place of the oldest record that only pinged, and only when none is left of the oldest
//     record that is not a player; "oldest" counts from the record's connection start, so a
//     handshake under way is the last to go (a flood of pings never reaches it while a pinger is
//     left), and a flood of connection starts gives each handshake as long as the places take to
//     fill once more;
//   - a record whose connection the game has not taken (its open-connection reply 2)
//     `handshakeTimeout` after it started leaves (expired() names it; the adapter arms one timer
//     for nextDeadline()), and a pinger leaves that long after it came; after that, the game's own
//     silence towards the record ends it (the dispatcher's countdown);
//   - the connection (address and port, or relay id, address and port) whose handshake was
//     abandoned so is held back for `holdBack`: it starts no connection meanwhile, but its pings
//     are still answered. Its neighbours on other ports are not touched, and a connection the game
//     refused (an incompatible version) was not abandoned.
// A datagram refused here is dropped without a record.
//
// A pure core: the time comes from the caller. Main queue only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "util/drop_counts.h"

namespace zarn::players {

struct AdmissionLimits {
  std::size_t maxPlayers = 32;  // when the host has set no player limit
  // Records are cheap (a few KiB and a descriptor each), so the places are sized for a flood: at
  // 200 connection starts a second a handshake still has a second and more before it yields.
  std::size_t handshakeMargin = 224;
  std::size_t maxRecordsPerSource = 4;
  platform::Duration handshakeTimeout = std::chrono::seconds(5);
  platform::Duration holdBack = std::chrono::seconds(30);
};

// "maxPlayers", "handshakeMargin", "maxRecordsPerSource", "handshakeTimeoutSeconds"; a missing
// or non-positive value keeps the default.
AdmissionLimits admissionLimitsFromSettings(const platform::Settings& settings);

// The answer for a new source: a record or not, and the record whose place it takes.
struct AdmissionDecision {
  bool admit = false;
  util::DropReason refusal = util::DropReason::sourceBounds;  // when not admitted
  std::optional<std::string> evict;                           // the key of the record that gives way
};

// What a connection start on an existing record does.
enum class ConnectionStartOutcome : std::uint8_t {
  unchanged,  // the record had started its connection already
  started,    // it starts now: its handshake runs from now (the next deadline may have moved)
  heldBack,   // the connection is held back: the datagram is dropped
};

class RecordAdmission {
 public:
  using IsPlayer = std::function<bool(const std::string& key)>;
  static constexpr std::size_t kMaxHeldBack = 4096;

  explicit RecordAdmission(AdmissionLimits limits = {}) : limits_(limits) {}

  // The host's player limit (0: none), read at each decision; it counts the owner as a player.
  void followPlayerLimit(const std::int32_t* limit) { playerLimit_ = limit; }
  // Tells which records are players in the world, asked when a place must be found (none: no
  // record is).
  void followPlayers(IsPlayer isPlayer) { isPlayer_ = std::move(isPlayer); }

  // May a record be made under `key` for a new datagram from `source` (`connecting`: the datagram
  // starts a connection, else it pings)? When it takes another record's place, the caller removes
  // that record (which tells removed()) before it calls admitted().
  AdmissionDecision mayAdmit(const std::string& key, std::string_view source, bool connecting,
                             platform::TimePoint now) const;
  // `connecting`: the record's first datagram opened a connection.
  void admitted(const std::string& key, std::string_view source, platform::TimePoint now, bool connecting);
  // The record's player opens a connection (an open-connection request 1).
  ConnectionStartOutcome connectionStarted(const std::string& key, platform::TimePoint now);
  // The game has taken the record's connection: it is no longer a handshake in progress.
  void handshakeDone(const std::string& key);
  // The game refused the record's connection (an incompatible version): not an abandoned
  // handshake. The record stays as a pinger would, and leaves without holding anything back.
  void refusedByGame(const std::string& key, platform::TimePoint now);
  void removed(const std::string& key);
  void clear();

  // The records whose handshake has not finished in time (each named once). A connection that had
  // started is held back from then on.
  std::vector<std::string> expired(platform::TimePoint now);
  std::optional<platform::TimePoint> nextDeadline() const;

  std::size_t records() const { return records_.size(); }
  std::size_t inProgress() const { return inProgress_; }
  std::size_t recordsOf(std::string_view source) const;
  bool heldBack(std::string_view key, platform::TimePoint now) const;
  std::size_t heldBackCount() const { return heldBack_.size(); }
  // The most records it lets exist at one time.
  std::size_t maxRecords() const;
  const AdmissionLimits& limits() const { return limits_; }

 private:
  struct Record {
    std::string source;
    std::optional<platform::TimePoint> deadline;  // none once the handshake has finished
    bool connecting = false;                      // an open-connection request 1 has come
    std::uint64_t order = 0;                      // when it came or started its connection
  };
  // The record that gives way: not a player, of `source` when given; the oldest that only pinged,
  // else the oldest.
  const std::string* oldestYielding(std::optional<std::string_view> source) const;
  void holdBack(const std::string& key, platform::TimePoint now);

  AdmissionLimits limits_;
  const std::int32_t* playerLimit_ = nullptr;
  IsPlayer isPlayer_;
  std::map<std::string, Record, std::less<>> records_;
  std::map<std::string, std::size_t, std::less<>> bySource_;
  // Connections (record keys) held back, until when; at most kMaxHeldBack (the soonest to end
  // makes room).
  std::map<std::string, platform::TimePoint, std::less<>> heldBack_;
  std::size_t inProgress_ = 0;
  std::uint64_t order_ = 0;
};

}  // namespace zarn::players
