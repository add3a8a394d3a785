// The stored-data encoding of the files in the data folder ("config.cfg", the protocol cache and
// the per-world player files): byte i of the data XOR byte (i mod key length) of storedDataKey.
// Encoding and decoding are the same operation. The key is a per-installation setting: files
// written with one key cannot be read with another, so it is generated once and kept.
#pragma once

#include <string>
#include <string_view>

#include "platform/settings.h"
#include "util/bytes.h"

namespace zarn::config {

inline constexpr std::string_view kStoredDataKeySetting = "storedDataKey";
inline constexpr std::size_t kStoredDataKeyLength = 41;

// XOR with the repeating key; an empty key leaves the data as it is.
util::Bytes odata(util::ByteView data, std::string_view key);
std::string odata(std::string_view data, std::string_view key);

// The installation's key: the stored setting, or 41 random lower-case letters and digits made
// now and saved in the settings file. Never logged.
std::string storedDataKey(platform::Settings& settings);

}  // namespace zarn::config
