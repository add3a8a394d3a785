#include "util/drop_counts.h"

#include <gtest/gtest.h>

namespace zarn::util {
namespace {

using namespace std::chrono_literals;
using Clock = DropReport::Clock;

TEST(DropReport, TellsEachReasonAtMostOnceAMinuteAndOnlyWhatIsNew) {
  DropCounts counts;
  DropReport report;
  const Clock::time_point t0{};
  EXPECT_TRUE(report.due(counts, t0).empty());  // nothing dropped, nothing said

  counts.add(DropReason::noRecord, 3);
  auto lines = report.due(counts, t0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped 3 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(dropReasonText(DropReason::noRecord)), std::string::npos);

  // More of the same kind within the minute waits; another kind is told at once.
  counts.add(DropReason::noRecord, 2);
  counts.add(DropReason::untrustedSender);
  lines = report.due(counts, t0 + 30s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(dropReasonText(DropReason::untrustedSender)), std::string::npos);

  // A minute after it was told, the first kind gives the two that came since (5 in all).
  lines = report.due(counts, t0 + 60s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped 2 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(5 in all)"), std::string::npos) << lines[0];
  EXPECT_TRUE(report.due(counts, t0 + 10min).empty());  // nothing new, nothing said
  EXPECT_EQ(counts.total(), 6u);
}

TEST(DropCounts, EveryReasonHasAKeyAndAText) {
  for (std::size_t i = 0; i < kDropReasonCount; ++i) {
    const auto reason = static_cast<DropReason>(i);
    EXPECT_FALSE(dropReasonKey(reason).empty()) << i;
    EXPECT_FALSE(dropReasonText(reason).empty()) << i;
  }
}

}  // namespace
}  // namespace zarn::util
