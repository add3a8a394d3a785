// The check of a leave: the challenges it sends, and its verdict on the client's answers (every
// one, none, some and then none, late ones, half of them) at the time the verdict comes.
#include "players/leave_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zarn::players {
namespace {

using namespace std::chrono_literals;
using Verdict = LeaveCheck::Verdict;

constexpr std::uint64_t kNonce = 0xFFFF'FFFF'FFFF'FFF0ULL;  // the challenges' values wrap past 2^64
const platform::TimePoint kStart{std::chrono::hours(1)};

struct CheckRun {
  Verdict verdict = Verdict::none;
  platform::Duration after{};  // from the claim to the verdict
  int challenges = 0;
  std::vector<std::uint32_t> acknowledged;
};

// Drives a check claimed at kStart in steps of 10 ms for 10 s. `answers(i)` says whether
// challenge i is answered, and after how long (none: never).
CheckRun drive(const std::function<std::optional<platform::Duration>(int)>& answers) {
  LeaveCheck check;
  EXPECT_TRUE(check.claimed(0x00ABCD, kStart, kNonce));
  std::vector<std::pair<platform::TimePoint, std::uint64_t>> inFlight;
  CheckRun run;
  for (platform::TimePoint now = kStart; now < kStart + 10s; now += 10ms) {
    for (auto it = inFlight.begin(); it != inFlight.end();) {
      if (it->first > now) {
        ++it;
        continue;
      }
      EXPECT_TRUE(check.answered(it->second, now));
      it = inFlight.erase(it);
    }
    const auto deadline = check.deadline();
    if (!deadline) break;
    if (*deadline > now) continue;
    const LeaveCheck::Step step = check.step(now);
    if (step.verdict == Verdict::challenge) {
      EXPECT_EQ(step.challenge, kNonce + static_cast<std::uint64_t>(run.challenges));
      run.acknowledged.push_back(step.acknowledge);
      if (const auto delay = answers(run.challenges)) inFlight.emplace_back(now + *delay, step.challenge);
      ++run.challenges;
    } else if (step.verdict != Verdict::none) {
      run.verdict = step.verdict;
      run.after = now - kStart;
      EXPECT_FALSE(check.running());
      EXPECT_FALSE(check.deadline());
      break;
    }
  }
  return run;
}

TEST(LeaveCheck, TheVerdictFollowsTheAnswers) {
  struct Case {
    const char* name;
    std::function<std::optional<platform::Duration>(int)> answers;
    Verdict verdict;
    platform::Duration notBefore;
    platform::Duration notAfter;
  };
  const std::optional<platform::Duration> never;
  const Case cases[] = {
      {"his own leave: his client closed, nothing answers", [&](int) { return never; }, Verdict::left, 1200ms,
       1300ms},
      {"a closing client answers the first few, then closes",
       [&](int i) { return i < 5 ? std::optional(1ms) : never; }, Verdict::left, 1500ms, 1600ms},
      {"a forged leave: he answers at once", [](int) { return std::optional(1ms); }, Verdict::stayed, 1000ms,
       1100ms},
      {"a forged leave, his link slow: every answer after 600 ms", [](int) { return std::optional(600ms); },
       Verdict::stayed, 1600ms, 1700ms},
      {"a forged leave, half of his answers lost",
       [](int i) { return i % 2 ? std::optional(30ms) : std::nullopt; }, Verdict::stayed, 1000ms, 1200ms},
      {"a forged leave, seven in a row lost at a time",
       [](int i) { return i % 8 == 7 ? std::optional(30ms) : std::nullopt; }, Verdict::stayed, 1000ms,
       1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckRun run = drive(c.answers);
    EXPECT_EQ(run.verdict, c.verdict);
    EXPECT_GE(run.after, c.notBefore);
    EXPECT_LE(run.after, c.notAfter);
    EXPECT_GE(run.challenges, static_cast<int>(LeaveCheck::kSilentRun));
    for (const std::uint32_t n : run.acknowledged) EXPECT_EQ(n, 0x00ABCDu);
  }
}

TEST(LeaveCheck, LeavesDuringACheckJoinItAndTheLatestIsAcknowledged) {
  LeaveCheck check;
  EXPECT_FALSE(check.deadline());
  EXPECT_EQ(check.step(kStart).verdict, Verdict::none);
  EXPECT_TRUE(check.claimed(10, kStart, 500));
  EXPECT_EQ(*check.deadline(), kStart + LeaveCheck::kChallengeEvery);
  EXPECT_EQ(check.step(kStart).verdict, Verdict::none);  // the first challenge waits its turn
  EXPECT_FALSE(check.claimed(11, kStart + 20ms, 900));   // his repeat: the same check
  const auto step = check.step(kStart + LeaveCheck::kChallengeEvery);
  EXPECT_EQ(step.verdict, Verdict::challenge);
  EXPECT_EQ(step.challenge, 500u);
  EXPECT_EQ(step.acknowledge, 11u);
  EXPECT_EQ(check.leaves(), 2u);
  // Only a challenge that went out is answered: not the next one, not another check's value.
  EXPECT_FALSE(check.answered(501, kStart + 70ms));
  EXPECT_FALSE(check.answered(900, kStart + 70ms));
  EXPECT_TRUE(check.answered(500, kStart + 70ms));
  EXPECT_TRUE(check.answered(500, kStart + 80ms));  // a duplicate changes nothing
  // Past the longest check without a run of silence: the benefit of the doubt.
  EXPECT_EQ(check.step(kStart + LeaveCheck::kLongest).verdict, Verdict::stayed);
  // A late answer is still ours (it goes no further), and changes nothing.
  EXPECT_TRUE(check.answered(500, kStart + LeaveCheck::kLongest));
  EXPECT_FALSE(check.answered(501, kStart + LeaveCheck::kLongest));
  EXPECT_FALSE(check.running());
  // A new leave starts a new check, with a fresh count.
  EXPECT_TRUE(check.claimed(12, kStart + 5s, 7));
  EXPECT_EQ(check.leaves(), 1u);
}

}  // namespace
}  // namespace zarn::players
