/*
 * Replays scripted calls against a limiter that lets a key through once a minute while holding a
 * bounded number of keys. Each case gets a fresh limiter, and time is passed in as seconds from a
 * fixed start, so nothing sleeps.
 */
#include "util/once_per_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::util {
namespace {

using namespace std::chrono_literals;

// Each step asks for one key at a time (seconds from the start) and expects its answer.
TEST(OncePerKey, OneEventPerKeyAMinuteWithinABoundOfKeys) {
  struct Step {
    const char* key;
    int at;
    bool allowed;
  };
  struct Case {
    const char* name;
    std::size_t maxKeys;
    std::vector<Step> steps;
  };
  // Refusals do not restart the minute: "a" is refused at 59 yet allowed at 60. In the full case
  // "c" is refused at 40, then takes the place of "a" at 60.
  const Case cases[] = {
      {"a repeat within the minute is quiet, one after it is told",
       8,
       {{"a", 0, true}, {"a", 1, false}, {"a", 59, false}, {"a", 60, true}, {"a", 61, false}}},
      {"keys are apart", 8, {{"a", 0, true}, {"b", 1, true}, {"a", 2, false}, {"b", 3, false}}},
      {"full: a new key waits until an old one has aged out",
       2,
       {{"a", 0, true},
        {"b", 30, true},
        {"c", 40, false},
        {"c", 60, true},
        {"b", 61, false},
        {"d", 62, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OncePerKey lines(1min, c.maxKeys);
    const OncePerKey::Clock::time_point start{};
    for (const Step& s : c.steps) {
      SCOPED_TRACE(::testing::Message() << s.key << " at " << s.at);
      EXPECT_EQ(lines.allow(s.key, start + std::chrono::seconds(s.at)), s.allowed);
      EXPECT_LE(lines.keys(), c.maxKeys);
    }
  }
}

}  // namespace
}  // namespace zarn::util
