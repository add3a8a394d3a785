// The stored-data encoding of the files in the data folder ("config.cfg", the protocol cache and
// the per-world player files): byte i of the data XOR byte (i mod key length) of the key.
// Encoding and decoding are the same operation.
//
// The key is the installation's own and lives beside the files it decodes, in the data folder
// ("stored-data-key"): files written with one key cannot be read with another, so it must not go
// with the settings file when a user resets the settings. Earlier versions kept it in the settings
// file only ("storedDataKey"); such a key is carried into the data folder at the next start, and
// from then on the data folder's key is the one used.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/documents.h"
#include "platform/settings.h"
#include "util/bytes.h"

namespace zarn::config {

inline constexpr std::string_view kStoredDataKeySetting = "storedDataKey";
inline constexpr std::string_view kStoredDataKeyFile = "stored-data-key";
inline constexpr std::size_t kStoredDataKeyLength = 41;

// XOR with the repeating key; an empty key leaves the data as it is.
util::Bytes odata(util::ByteView data, std::string_view key);
std::string odata(std::string_view data, std::string_view key);

// The installation's key, made the one kept in the data folder:
//  - the data folder's "stored-data-key" when it holds one; a different "storedDataKey" in the
//    settings file is then not used, and the console says so;
//  - else the settings file's "storedDataKey" (an installation of an earlier version), written into
//    the data folder, and the console says so;
//  - else 41 random lower-case letters and digits, made now and written into the data folder.
// The settings file is never written. The key is registered as a secret, so no console line shows
// it. Called once per run; the key is handed to whatever reads and writes the stored files.
std::string storedDataKey(const platform::Settings& settings, const platform::Documents& documents);

// A stored file read and decoded.
struct StoredJson {
  bool found = false;    // the file was there and could be read
  bool decoded = false;  // its decoded bytes are a JSON text (text and value below)
  std::string text;
  nlohmann::json value;
};

// Reads the stored file `name` and decodes it with `key`. A file whose decoded bytes are not a
// JSON text (valid UTF-8 that the depth-checked reader takes) was written with another key or is
// damaged: it is set aside beside it (setAside below), so that the next write of `name` cannot
// overwrite it, and the console says so, naming `what` the file holds and `meanwhile`, what
// applies instead. A JSON text of an unexpected shape is decoded; what to make of it is the
// caller's.
StoredJson readStoredJson(const platform::Documents& documents, std::string_view name, std::string_view key,
                          std::string_view what, std::string_view meanwhile);

// Keeps the file `name` (whose bytes are `bytes`) out of the way under a name of its own beside
// it: the first of "<name>.invalid", "<name>.2.invalid", ... "<name>.100.invalid" that is not
// taken, so an earlier file set aside is never replaced. The name it got, or nothing when it could
// not be set aside (no free name, or the folder refused the write or the removal).
inline constexpr int kSetAsideNames = 100;
std::optional<std::string> setAside(const platform::Documents& documents, std::string_view name,
                                    std::string_view bytes);

}  // namespace zarn::config
