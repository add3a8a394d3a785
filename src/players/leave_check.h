// Whether a leave that came from a player's address and port was his.
//
// Anybody on the network can send a datagram from a player's address and port (his game tells
// them in the discovery pings it broadcasts), and his connection's numbers are no secret either:
// they start at 0 when the game takes the connection and grow at his rate. So a leave (RakNet's
// disconnection notification) proves nothing by itself. What only his own client can do is answer
// what we send to his address: a connected ping carrying a time value of ours, which a sender who
// is not on his path never sees, comes back in his client's pong.
//
// A client that leaves stops answering once its leave has been acknowledged (RakNet closes the
// connection then, after any older reliable messages it still owed); a client that did not leave
// goes on answering. So on a leave the relay keeps the leave from the game (which would drop him
// for it), acknowledges the leave's datagram to his client itself, and challenges him every
// kChallengeEvery:
//
//   claim ─► challenge 0, 1, 2 ...        each carries nonce + its index
//              │ an answer to challenge i: the run of silence starts again after i
//              │ kSilentRun challenges in a row unanswered, the last one kAnswerTime ago
//              ▼
//            left: the leave was his (the relay then tells the game and lets him go)
//   answered a challenge sent kStayProof or more after the claim, or kLongest passed
//              ▼
//            stayed: the leave was not his; it is counted and forgotten
//
// A leave that comes while a check runs joins it (a client repeats its leave until it is
// acknowledged). A value of fixed size in the record's relay part; a pure core: the time and the
// nonce come from the caller. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/main_queue.h"

namespace zarn::players {

class LeaveCheck {
 public:
  static constexpr platform::Duration kChallengeEvery = std::chrono::milliseconds(60);
  // A challenge counts as unanswered this long after it went: room for the round trip of a
  // player far away, on top of the run of silence itself.
  static constexpr platform::Duration kAnswerTime = std::chrono::milliseconds(400);
  // Unanswered in a row, each gone kChallengeEvery after the one before: about 0.8 s of silence.
  // A client that answers half of them (a link losing three datagrams in ten each way) is silent
  // that long once in about 12,000 runs.
  static constexpr std::uint16_t kSilentRun = 14;
  // An answer to a challenge sent this long after the leave: his client is still connected, well
  // after a client that left would have closed.
  static constexpr platform::Duration kStayProof = std::chrono::seconds(1);
  // A check that has seen neither in this time gives him the benefit of the doubt.
  static constexpr platform::Duration kLongest = std::chrono::seconds(4);

  enum class Verdict : std::uint8_t {
    none,       // nothing due yet
    challenge,  // send the challenge (after acknowledging the leave's datagram)
    left,       // the leave was his
    stayed,     // the leave was not his
  };
  struct Step {
    Verdict verdict = Verdict::none;
    std::uint64_t challenge = 0;    // the ping's time value
    std::uint32_t acknowledge = 0;  // the number of the datagram that carried the latest leave
  };

  // A leave came in the datagram numbered `datagram`. True when it starts a check (none ran).
  bool claimed(std::uint32_t datagram, platform::TimePoint now, std::uint64_t nonce);
  // A connected pong that echoes `echoed`: true when it answers a challenge of the running check,
  // or of the last one (a late answer): the pong is then ours and goes no further. Only an answer
  // within the running check counts towards its verdict.
  bool answered(std::uint64_t echoed, platform::TimePoint now);
  // Whether any challenge has gone out (so that a pong may be ours).
  bool challenged() const { return sent_ != 0; }
  // What is due at `now`; a verdict ends the check.
  Step step(platform::TimePoint now);
  // When step() has something to do; none while no check runs.
  std::optional<platform::TimePoint> deadline() const;

  bool running() const { return running_; }
  // Leaves claimed within the running check (or the last one).
  std::uint32_t leaves() const { return leaves_; }

 private:
  platform::TimePoint since_{};     // the claim that started the check
  platform::TimePoint lastSent_{};  // the latest challenge
  std::uint64_t nonce_ = 0;
  std::uint32_t datagram_ = 0;
  std::uint32_t leaves_ = 0;
  std::uint16_t sent_ = 0;      // challenges sent
  std::uint16_t runStart_ = 0;  // the first challenge after the latest answered one
  bool running_ = false;
  bool stayProved_ = false;
};

}  // namespace zarn::players
