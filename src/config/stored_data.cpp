#include "config/stored_data.h"

#include <random>

namespace zarn::config {

util::Bytes odata(util::ByteView data, std::string_view key) {
  util::Bytes out(data.begin(), data.end());
  if (key.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<std::uint8_t>(key[i % key.size()]);
  return out;
}

std::string odata(std::string_view data, std::string_view key) {
  return util::asString(odata(util::asBytes(data), key));
}

std::string storedDataKey(platform::Settings& settings) {
  return settings.getOrCreate(kStoredDataKeySetting, [] {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string key;
    key.reserve(kStoredDataKeyLength);
    for (std::size_t i = 0; i < kStoredDataKeyLength; ++i) key += kAlphabet[pick(device)];
    return key;
  });
}

}  // namespace zarn::config
