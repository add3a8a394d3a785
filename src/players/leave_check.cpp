#include "players/leave_check.h"

#include <algorithm>

namespace zarn::players {

bool LeaveCheck::claimed(std::uint32_t datagram, platform::TimePoint now, std::uint64_t nonce) {
  datagram_ = datagram;  // the latest leave's datagram is the one to acknowledge
  if (running_) {
    ++leaves_;
    return false;
  }
  *this = LeaveCheck{};
  running_ = true;
  since_ = now;
  nonce_ = nonce;
  datagram_ = datagram;
  leaves_ = 1;
  return true;
}

bool LeaveCheck::answered(std::uint64_t echoed, platform::TimePoint) {
  const std::uint64_t index = echoed - nonce_;
  if (index >= sent_) return false;
  if (!running_) return true;
  if (index >= runStart_) runStart_ = static_cast<std::uint16_t>(index + 1);
  // Challenge i went out (i + 1) intervals after the claim, or later when the timer was late.
  if ((index + 1) * kChallengeEvery >= kStayProof) stayProved_ = true;
  return true;
}

LeaveCheck::Step LeaveCheck::step(platform::TimePoint now) {
  Step s;
  if (!running_) return s;
  if (stayProved_) {
    s.verdict = Verdict::stayed;
  } else if (sent_ - runStart_ >= kSilentRun) {
    if (now < lastSent_ + kAnswerTime) return s;
    s.verdict = Verdict::left;
  } else if (now >= since_ + kLongest) {
    s.verdict = Verdict::stayed;
  } else {
    if (now < (sent_ == 0 ? since_ : lastSent_) + kChallengeEvery) return s;
    s.verdict = Verdict::challenge;
    s.challenge = nonce_ + sent_;
    s.acknowledge = datagram_;
    ++sent_;
    lastSent_ = now;
    return s;
  }
  running_ = false;
  return s;
}

std::optional<platform::TimePoint> LeaveCheck::deadline() const {
  if (!running_) return std::nullopt;
  if (stayProved_) return since_;
  if (sent_ - runStart_ >= kSilentRun) return lastSent_ + kAnswerTime;
  const platform::TimePoint next = (sent_ == 0 ? since_ : lastSent_) + kChallengeEvery;
  return std::min(next, since_ + kLongest);
}

}  // namespace zarn::players
