#include <gtest/gtest.h>

#include <chrono>

#include "platform/settings.h"
#include "players/byte_budget.h"
#include "players/record_admission.h"

namespace zarn::players {
namespace {

using namespace std::chrono_literals;

TEST(ByteRateBudget, StartsFullSpendsAndRefillsWithTime) {
  ByteRateBudget budget;
  const platform::TimePoint t0{};
  struct Step {
    const char* name;
    platform::Duration at;
    std::size_t spend;
    std::size_t availableBefore;
  };
  const Step kSteps[] = {
      {"full at first", 0s, 700, 1000},
      {"what is left", 0s, 300, 300},
      {"empty", 0s, 0, 0},
      {"a quarter of a second refills a quarter", 250ms, 0, 250},
      {"never more than a second's worth", 10s, 5000, 1000},
      {"spending more than there was leaves nothing", 10s, 0, 0},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(budget.available(1000, t0 + s.at), s.availableBefore);
    budget.spend(s.spend);
  }
  // Many small steps add up like one long one.
  platform::TimePoint t = t0 + 10s;
  for (int i = 0; i < 1000; ++i) budget.available(1000, t += 100us);
  EXPECT_NEAR(static_cast<double>(budget.available(1000, t)), 100.0, 1.0);
}

TEST(AdmissionLimits, ComeFromTheSettingsWhenPositive) {
  const AdmissionLimits defaults;
  const AdmissionLimits set =
      admissionLimitsFromSettings(platform::Settings{nlohmann::json{{"maxPlayers", 5},
                                                                    {"handshakeMargin", 6},
                                                                    {"maxRecordsPerSource", 7},
                                                                    {"handshakeTimeoutSeconds", 8}}});
  EXPECT_EQ(set.maxPlayers, 5u);
  EXPECT_EQ(set.handshakeMargin, 6u);
  EXPECT_EQ(set.maxRecordsPerSource, 7u);
  EXPECT_EQ(set.handshakeTimeout, 8s);
  const AdmissionLimits kept = admissionLimitsFromSettings(platform::Settings{
      nlohmann::json{{"maxPlayers", 0}, {"handshakeMargin", -1}, {"handshakeTimeoutSeconds", "9"}}});
  EXPECT_EQ(kept.maxPlayers, defaults.maxPlayers);
  EXPECT_EQ(kept.handshakeMargin, defaults.handshakeMargin);
  EXPECT_EQ(kept.handshakeTimeout, defaults.handshakeTimeout);
}

}  // namespace
}  // namespace zarn::players
