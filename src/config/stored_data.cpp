#include "config/stored_data.h"

#include "util/text.h"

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
    return util::randomText("abcdefghijklmnopqrstuvwxyz0123456789", kStoredDataKeyLength);
  });
}

}  // namespace zarn::config
