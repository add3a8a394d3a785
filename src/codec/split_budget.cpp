/*
 * Keeps a running total and a count per address; reserve checks every limit before it changes
 * either, and release takes the same amount off again.
 */
#include "codec/split_budget.h"

#include <algorithm>

namespace zarn::codec {

bool SplitBudget::reserve(const SplitSource& source, std::size_t bytes) {
  if (bytes > limits_.total - std::min(total_, limits_.total)) return false;
  if (!source.address.empty()) {
    const std::size_t cap = source.handshakeDone ? limits_.perSource : limits_.perPendingSource;
    const std::size_t held = heldBy(source.address);
    // Subtracting from the cap avoids overflow: with 200 KiB held of 256 KiB, a request for 100
    // KiB exceeds the 56 KiB left. `held` can pass the cap when this call has handshakeDone false.
    if (held > cap || bytes > cap - held) return false;
    auto it = bySource_.find(source.address);
    if (it == bySource_.end()) it = bySource_.emplace(std::string(source.address), 0).first;
    it->second += bytes;
  }
  total_ += bytes;
  return true;
}

void SplitBudget::release(std::string_view address, std::size_t bytes) {
  total_ -= std::min(total_, bytes);
  if (address.empty()) return;
  auto it = bySource_.find(address);
  if (it == bySource_.end()) return;
  it->second -= std::min(it->second, bytes);
  // Emptied entries go, so the map does not grow with every address once charged.
  if (it->second == 0) bySource_.erase(it);
}

void SplitBudget::clear() {
  bySource_.clear();
  total_ = 0;
}

std::size_t SplitBudget::heldBy(std::string_view address) const {
  auto it = bySource_.find(address);
  return it == bySource_.end() ? 0 : it->second;
}

}  // namespace zarn::codec
