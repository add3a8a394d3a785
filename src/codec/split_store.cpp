#include "codec/split_store.h"

namespace zarn::codec {

std::string SplitStore::keyFor(int direction, std::string_view chp) {
  std::string key = std::to_string(direction);
  key += '_';
  key += chp;
  return key;
}

bool SplitStore::store(const std::string& key, std::uint16_t splitId, std::uint32_t index,
                       std::uint32_t count, util::ByteView fragment) {
  if (index >= count || count > limits_.maxFragments) return false;
  auto it = keys_.find(key);
  const std::size_t heldBytes = it == keys_.end() ? 0 : it->second.bytes;
  const std::size_t heldFragments = it == keys_.end() ? 0 : it->second.fragments.size();

  const std::pair<std::uint16_t, std::uint32_t> at{splitId, index};
  std::size_t replacedBytes = 0;
  bool replaces = false;
  if (it != keys_.end()) {
    auto old = it->second.fragments.find(at);
    if (old != it->second.fragments.end()) {
      replaces = true;
      replacedBytes = old->second.size();
    }
  }
  if (!replaces && heldFragments >= limits_.maxFragments) return false;
  const std::size_t remaining = heldBytes - replacedBytes;
  if (fragment.size() > limits_.maxBytes || remaining > limits_.maxBytes - fragment.size()) return false;

  if (it == keys_.end()) it = keys_.emplace(key, Held{}).first;
  it->second.fragments[at] = util::Bytes(fragment.begin(), fragment.end());
  it->second.bytes = remaining + fragment.size();
  return true;
}

std::optional<util::Bytes> SplitStore::takeComplete(const std::string& key, std::uint16_t splitId,
                                                    std::uint32_t count) {
  if (count == 0) return util::Bytes{};
  auto it = keys_.find(key);
  if (it == keys_.end() || count > it->second.fragments.size()) return std::nullopt;
  auto& fragments = it->second.fragments;
  // Fragments of one id sit next to each other, in index order.
  auto first = fragments.find({splitId, 0});
  if (first == fragments.end()) return std::nullopt;
  std::size_t total = 0;
  auto cursor = first;
  for (std::uint32_t i = 0; i < count; ++i, ++cursor) {
    if (cursor == fragments.end() || cursor->first != std::pair<std::uint16_t, std::uint32_t>{splitId, i}) {
      return std::nullopt;
    }
    total += cursor->second.size();
  }
  util::Bytes joined;
  joined.reserve(total);
  for (auto f = first; f != cursor; ++f) joined.insert(joined.end(), f->second.begin(), f->second.end());
  fragments.erase(first, cursor);
  it->second.bytes -= total;
  if (fragments.empty()) keys_.erase(it);
  return joined;
}

void SplitStore::dropPlayer(std::string_view chp) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    const std::string& key = it->first;
    const auto underscore = key.find('_');
    if (underscore != std::string::npos && std::string_view(key).substr(underscore + 1) == chp) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t SplitStore::bytesHeld(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.bytes;
}

std::size_t SplitStore::fragmentsHeld(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.fragments.size();
}

}  // namespace zarn::codec
