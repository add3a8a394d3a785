// How many player records (and so sockets towards the game) outside peers can make us hold, and
// who gets the next one when they are all taken.
//
// The dispatcher makes a record, with a socket of its own towards the game, for a new source's
// first datagram when that datagram starts a connection (an open-connection request 1) or asks
// for a pong (an unconnected ping); anything else from a new source gets no record at all, but for
// a request 2 that answers a reply 1 we sent that very connection (see below). This class is asked
// before each one. A place is kept only by a player in the world (a login the game accepted);
// every other record yields to a newcomer, so nobody who merely started a handshake, or finished
// one and went on sending bytes, keeps a real player out:
//   - in all, the players the host admits (the player limit when one is set, else `maxPlayers`)
//     plus `handshakeMargin` records for everyone else;
//   - per source (a network address, or the id of a player the relay server passes on: see
//     sourceAddress) at most `maxRecordsPerSource` records: a newcomer past that takes the place of
//     its own source's oldest record that is not a player, so a source (or whoever forges it)
//     competes only with itself; a connection that has proved that it hears our answers (its
//     request 2 came after the reply 1 we sent it) goes after every one that has not, so fresh
//     requests 1 from behind one address (a NAT's neighbours) do not push a real handshake out;
//   - when no place is free, a newcomer (a connection start, or a ping: a game lists a world only
//     once it has its pong, and a player starts only a connection to a world it lists) takes the
//     place of the oldest record that only pinged, and only when none is left of the oldest
//     record that is not a player; "oldest" counts from the record's connection start, so a
//     handshake under way is the last to go (a flood of pings never reaches it while a pinger is
//     left), and a flood of connection starts gives each handshake as long as the places take to
//     fill once more; a handshake that has proved it hears our answers goes after every one that
//     has not, whatever its address, since a flood from addresses nobody answers at cannot;
//   - a record whose connection the game has not taken (its open-connection reply 2)
//     `handshakeTimeout` after it started leaves (expired() names it and why; the adapter arms one
//     timer for nextDeadline()), and a pinger leaves that long after it came; after that, the
//     game's own silence towards the record ends it (the dispatcher's countdown);
//   - a record whose connection the game accepted (its connection request accepted) and that is
//     not in the world `loginTime` later leaves too, and so does, when the game refuses a newcomer
//     for want of room, the oldest such record (refusal()): the game admits a fixed number of
//     connections, and one that never logs in would hold its place as long as it acknowledges
//     what the game sends. The adapter closes these at the game, and the newcomer, whose retry
//     gets in, is not told of that refusal;
//   - a record whose connection the game has taken is not touched by the game's answer to a
//     connection request from its address and port: anybody can send one in his name, and the
//     game answers it ("already connected") while it keeps his connection;
//   - the connection (address and port, or relay id, address and port) whose handshake was
//     abandoned so is held back for `holdBack`: it starts no connection meanwhile, but its pings
//     are still answered. Only a connection that proved it hears our answers is held back (a
//     request 1 forged from somebody else's address and port never is), its neighbours on other
//     ports are not touched, and a connection the game refused (any refusal: already connected, no
//     free connections, banned, another version, recently connected) was not abandoned.
// Every record that gives way is named with its rule (GiveWay), for the adapter's console line.
//
// The records are indexed by what each rule asks of them (by kind and age, by deadline, by source),
// so a decision never walks every record: a flood of thousands of newcomers a second costs a few
// map operations each.
// A datagram refused here is dropped without a record.
//
// A pure core: the time comes from the caller. Main queue only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/main_queue.h"
#include "platform/settings.h"
#include "players/expiring_keys.h"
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
  // From the game's acceptance of a connection to the player's start in the world. A client the
  // game has accepted sends its login at once, and the game answers a login with the start of the
  // game before anything else (the world's chunks follow it), so a real client is in within a
  // round trip or two; ten seconds leave room for a slow link and a busy game, and are what the
  // game itself allows a peer that has gone silent.
  platform::Duration loginTime = std::chrono::seconds(10);
};

// "maxPlayers", "handshakeMargin", "maxRecordsPerSource", "handshakeTimeoutSeconds"; a missing
// or non-positive value keeps the default.
AdmissionLimits admissionLimitsFromSettings(const platform::Settings& settings);

// Why a record gives way: the rule that removes it.
enum class GiveWay : std::uint8_t {
  pingerLeft,         // it only pinged, and its time is up
  handshakeTimedOut,  // the game did not take its connection within the handshake time
  refusedByGame,      // the game refused its connection, and its time is up
  notInWorld,         // the game accepted its connection, and it was not in the world in time
  newcomer,           // every place was taken: a newcomer has its place
  sourceShare,        // its source was at its share: a newcomer from that source has its place
  gameFull,           // the game refused a newcomer for want of room
};
// What the console says of it: "its handshake did not finish within 5 s", ...
std::string giveWayText(GiveWay why, const AdmissionLimits& limits);

// A record that leaves, and why.
struct Removal {
  std::string key;
  GiveWay why;
};

// The answer for a new source: a record or not, and the record whose place it takes.
struct AdmissionDecision {
  bool admit = false;
  util::DropReason refusal = util::DropReason::sourceBounds;  // when not admitted, or why one gives way
  std::optional<std::string> evict;                           // the key of the record that gives way
  GiveWay evictedBecause = GiveWay::newcomer;
};

// What becomes of the game's refusal of a record's connection.
struct RefusalVerdict {
  std::optional<std::string> givesWay;  // a record that gives way so that the refused one gets in
  bool tellNewcomer = true;             // false: the refusal is kept from him, his retry gets in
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
  // How long a connection freed at the game for a refused newcomer waits for his retry: a RakNet
  // client asks again every half second.
  static constexpr platform::Duration kReservation = std::chrono::seconds(2);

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
  // The game refused the record's connection (any of its refusals): not an abandoned handshake.
  // The record stays as a pinger would, and leaves without holding anything back. A record whose
  // connection the game has taken is not touched: the refusal answers somebody else's request.
  void refusedByGame(const std::string& key, platform::TimePoint now);
  // The game refused the connection under `key`, `noRoom` for want of free connections, `offline`
  // as the answer to a request 2 (not inside a data frame): refusedByGame(), and the record that
  // gives way where the game is full (gameFull()). Where one gives way, the newcomer is not told
  // of an offline refusal: his client asks again, and gets in, since the freed connection is his
  // (mayRequest()) until the game has accepted his. A refusal for a record whose connection the
  // game accepted changes nothing.
  RefusalVerdict refusal(const std::string& key, bool noRoom, bool offline, platform::TimePoint now);
  // Our reply 1 to the connection under `key` went out: a request 2 from it within the handshake
  // time answers it (whether or not its record is still there). The record has its answer.
  void replySent(const std::string& key, platform::TimePoint now);
  // The game's pong to the record went out: it has its answer.
  void pongSent(const std::string& key);
  // Whether a request 2 under `key` may go to the game now: not while a connection the game freed
  // for another newcomer waits for that newcomer (refusal()), at most kReservation.
  bool mayRequest(std::string_view key, platform::TimePoint now) const;
  // Whether a request 2 from `key` now answers a reply 1 we sent it.
  bool answers(std::string_view key, platform::TimePoint now) const;
  // The record's player sent a request 2: where it answers our reply 1, the connection has proved
  // that it hears us.
  void secondRequest(const std::string& key, platform::TimePoint now);
  // The game accepted the record's connection request: it holds one of the game's connections now,
  // and must be in the world within `loginTime`.
  void connectionAccepted(const std::string& key, platform::TimePoint now);
  // The game refused a newcomer (`refused`) for want of room: the record that gives way, the
  // oldest (by its acceptance) that holds a connection at the game and is not a player; none when
  // every such record is a player's.
  std::optional<std::string> gameFull(const std::string& refused) const;
  void removed(const std::string& key);
  void clear();

  // The records whose handshake has not finished in time, and those the game accepted that are
  // not in the world in time (each named once, with its rule). A connection that had started and
  // proved that it hears us is held back from then on.
  std::vector<Removal> expired(platform::TimePoint now);
  std::optional<platform::TimePoint> nextDeadline() const;

  std::size_t records() const { return records_.size(); }
  std::size_t inProgress() const { return inProgress_; }
  std::size_t recordsOf(std::string_view source) const;
  bool heldBack(std::string_view key, platform::TimePoint now) const;
  bool proved(std::string_view key) const;
  std::size_t heldBackCount() const { return heldBack_.size(); }
  // Whether the record's connection was accepted by the game; whether it started one.
  bool accepted(std::string_view key) const;
  bool connecting(std::string_view key) const;
  // The most records it lets exist at one time.
  std::size_t maxRecords() const;
  const AdmissionLimits& limits() const { return limits_; }

 private:
  // Who gives way first: a record the game has answered already (its pong, its reply 1 or a
  // refusal went out: its job is done until its player speaks again), a pinger before a
  // connection; then one still waiting for the game's answer, a pinger before a connection; last
  // a connection that proved it hears us. Within each, the oldest. A flood's records are answered
  // within a moment, so they give way among themselves, and every real step lives to see its
  // answer out.
  enum Kind : std::uint8_t { kAnsweredPinger, kAnsweredConnection, kPinger, kConnection, kProved, kKinds };
  struct Record {
    std::string source;
    std::optional<platform::TimePoint> deadline;  // none once the handshake has finished
    // Set while the game holds an accepted connection for a record that has not been seen in
    // the world yet.
    std::optional<platform::TimePoint> loginDeadline;
    bool connecting = false;  // an open-connection request 1 has come
    bool proved = false;      // its request 2 answered our reply 1
    bool taken = false;       // the game took its connection (its reply 2)
    bool accepted = false;    // the game accepted its connection request
    bool refused = false;     // the game refused its connection
    bool answered = false;    // the game answered its latest step (a pong, a reply 1, a refusal)
    std::uint64_t order = 0;  // when it came or started its connection
    std::uint64_t acceptedOrder = 0;

    Kind kind() const {
      if (proved) return kProved;
      if (answered || taken) return connecting ? kAnsweredConnection : kAnsweredPinger;
      return connecting ? kConnection : kPinger;
    }
  };
  using Records = std::map<std::string, Record, std::less<>>;
  // A deadline: when, the record (its key lives in records_), and whether it is the login's.
  using Deadline = std::tuple<platform::TimePoint, std::string_view, bool>;

  // The record that gives way: not a player, of `source` when given; the oldest of the first
  // kind that has one.
  const std::string* oldestYielding(std::optional<std::string_view> source) const;
  // The indexes follow a record's kind, age and deadlines: out before a change, in after it.
  void unindex(const std::string& key, const Record& record);
  void index(const std::string& key, const Record& record);
  void holdBack(const std::string& key, platform::TimePoint now);

  AdmissionLimits limits_;
  const std::int32_t* playerLimit_ = nullptr;
  IsPlayer isPlayer_;
  Records records_;
  std::array<std::map<std::uint64_t, std::string_view>, kKinds> byAge_;
  std::map<std::uint64_t, std::string_view> byAcceptance_;  // the accepted records
  std::set<Deadline> deadlines_;
  std::map<std::string, std::vector<std::string_view>, std::less<>> bySource_;
  // Connections (record keys) held back, until when; at most kMaxHeldBack (the soonest to end
  // makes room).
  ExpiringKeys heldBack_{kMaxHeldBack};
  // Connections our reply 1 went to, until when a request 2 from them answers it; bounded alike.
  ExpiringKeys answered_{kMaxHeldBack};
  std::size_t inProgress_ = 0;
  std::uint64_t order_ = 0;
  // The newcomer a connection was freed for at the game, and until when it waits for him.
  std::optional<std::pair<std::string, platform::TimePoint>> reserved_;
};

}  // namespace zarn::players
