// How many player records (and so sockets towards the game) outside peers can make us hold.
//
// The dispatcher makes a record, with a socket of its own towards the game, for the first
// datagram of every new source address and port. This class is asked before each one:
//   - per source (a network address, or the id of a player the relay server passes on: see
//     sourceAddress) at most
//     `maxRecordsPerSource` records, so one peer gains nothing by opening more ports;
//   - in all, the players the host admits (the player limit when one is set, else `maxPlayers`)
//     plus `handshakeMargin` records for connections in progress, of which at most that margin may
//     be in progress at one time;
//   - a record whose connection handshake has not finished `handshakeTimeout` after it was made
//     leaves (expired() names it; the adapter arms one timer for nextDeadline()).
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

namespace zarn::players {

struct AdmissionLimits {
  std::size_t maxPlayers = 32;  // when the host has set no player limit
  std::size_t handshakeMargin = 16;
  std::size_t maxRecordsPerSource = 4;
  platform::Duration handshakeTimeout = std::chrono::seconds(5);
};

// "maxPlayers", "handshakeMargin", "maxRecordsPerSource", "handshakeTimeoutSeconds"; a missing
// or non-positive value keeps the default.
AdmissionLimits admissionLimitsFromSettings(const platform::Settings& settings);

class RecordAdmission {
 public:
  explicit RecordAdmission(AdmissionLimits limits = {}) : limits_(limits) {}

  // The host's player limit (0: none), read at each decision; it counts the owner as a player.
  void followPlayerLimit(const std::int32_t* limit) { playerLimit_ = limit; }

  // May a record be made for a new datagram from `source`?
  bool mayAdmit(std::string_view source) const;
  void admitted(const std::string& key, std::string_view source, platform::TimePoint now);
  // The game has answered the record's connection: it is no longer a handshake in progress.
  void handshakeDone(const std::string& key);
  void removed(const std::string& key);
  void clear();

  // The records whose handshake has not finished in time (each named once).
  std::vector<std::string> expired(platform::TimePoint now);
  std::optional<platform::TimePoint> nextDeadline() const;

  std::size_t records() const { return records_.size(); }
  std::size_t inProgress() const { return inProgress_; }
  std::size_t recordsOf(std::string_view source) const;
  // The most records it lets exist at one time.
  std::size_t maxRecords() const;
  const AdmissionLimits& limits() const { return limits_; }

 private:
  struct Record {
    std::string source;
    std::optional<platform::TimePoint> deadline;  // none once the handshake has finished
  };

  AdmissionLimits limits_;
  const std::int32_t* playerLimit_ = nullptr;
  std::map<std::string, Record, std::less<>> records_;
  std::map<std::string, std::size_t, std::less<>> bySource_;
  std::size_t inProgress_ = 0;
};

}  // namespace zarn::players
