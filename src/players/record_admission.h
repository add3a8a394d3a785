// How many player records (and so sockets towards the game) outside peers can make us hold, and
// who gets the next one when they are all taken.
//
// The dispatcher makes a record, with a socket of its own towards the game, for a new source's
// first datagram when that datagram starts a connection (an open-connection request 1) or asks
// for a pong (an unconnected ping); anything else from a new source gets no record at all. This
// class is asked before each one:
//   - a source (a network address, or the id of a player the relay server passes
//     on: see sourceAddress) whose connection did not finish in time is
//     held back for `holdBack`: it makes no record meanwhile;
//   - per source at most `maxRecordsPerSource` records, so one peer gains nothing by opening more
//     ports;
//   - in all, the players the host admits (the player limit when one is set, else `maxPlayers`)
//     plus `handshakeMargin` records for connections in progress, of which at most that margin may
//     be in progress at one time;
//   - when no place is free, the new record takes the place of the oldest record that has never
//     started a connection (a pinger): a pong costs the game a moment, so a pinger needs its place
//     only briefly, while a connection must never wait behind sources that only ping or stray;
//   - a record whose connection the game has not taken `handshakeTimeout` after it was made (or
//     after its connection started, for one that pinged first) leaves (expired() names it; the
//     adapter arms one timer for nextDeadline()).
// A datagram refused here is dropped without a record.
//
// A pure core: the time comes from the caller. Main queue only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::size_t handshakeMargin = 16;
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

class RecordAdmission {
 public:
  explicit RecordAdmission(AdmissionLimits limits = {}) : limits_(limits) {}

  // The host's player limit (0: none), read at each decision; it counts the owner as a player.
  void followPlayerLimit(const std::int32_t* limit) { playerLimit_ = limit; }

  // May a record be made for a new datagram from `source`? When it takes another record's place,
  // the caller removes that record (which tells removed()) before it calls admitted().
  AdmissionDecision mayAdmit(std::string_view source, platform::TimePoint now) const;
  // `connecting`: the record's first datagram opened a connection.
  void admitted(const std::string& key, std::string_view source, platform::TimePoint now, bool connecting);
  // The record's player opened a connection (an open-connection request 1): from now on it no
  // longer gives way, and its handshake has handshakeTimeout from the first such request.
  // True when this changed the record (the next deadline may have moved).
  bool connectionStarted(const std::string& key, platform::TimePoint now);
  // The game has answered the record's connection: it is no longer a handshake in progress.
  void handshakeDone(const std::string& key);
  void removed(const std::string& key);
  void clear();

  // The records whose handshake has not finished in time (each named once). The source of one
  // that had started a connection is held back from then on.
  std::vector<std::string> expired(platform::TimePoint now);
  std::optional<platform::TimePoint> nextDeadline() const;

  std::size_t records() const { return records_.size(); }
  std::size_t inProgress() const { return inProgress_; }
  std::size_t recordsOf(std::string_view source) const;
  bool heldBack(std::string_view source, platform::TimePoint now) const;
  // The most records it lets exist at one time.
  std::size_t maxRecords() const;
  const AdmissionLimits& limits() const { return limits_; }

 private:
  struct Record {
    std::string source;
    std::optional<platform::TimePoint> deadline;  // none once the handshake has finished
    bool connecting = false;                      // an open-connection request 1 has come
    std::uint64_t order = 0;                      // when it was made, for "the oldest"
  };
  // The oldest record that never started a connection, if any.
  const std::string* oldestPinger() const;

  AdmissionLimits limits_;
  const std::int32_t* playerLimit_ = nullptr;
  std::map<std::string, Record, std::less<>> records_;
  std::map<std::string, std::size_t, std::less<>> bySource_;
  // Sources held back, until when. Bounded: an entry comes only with a handshake that expired,
  // and at most handshakeMargin of those run at a time.
  std::map<std::string, platform::TimePoint, std::less<>> heldBack_;
  std::size_t inProgress_ = 0;
  std::uint64_t order_ = 0;
};

}  // namespace zarn::players
