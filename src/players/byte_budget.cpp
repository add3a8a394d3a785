#include "players/byte_budget.h"

#include <algorithm>
#include <chrono>

namespace zarn::players {

std::size_t ByteRateBudget::available(std::size_t perSecond, platform::TimePoint now) {
  const double cap = static_cast<double>(perSecond);
  if (!started_) {
    started_ = true;
    tokens_ = cap;
  } else if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(cap, tokens_ + cap * elapsed);
  }
  last_ = std::max(last_, now);
  tokens_ = std::min(tokens_, cap);
  return static_cast<std::size_t>(tokens_);
}

void ByteRateBudget::spend(std::size_t bytes) {
  tokens_ = std::max(0.0, tokens_ - static_cast<double>(bytes));
}

}  // namespace zarn::players
