/*
 * Decodes and encodes stored files by XOR with a repeating key, settles which key a run uses, and
 * reads stored JSON. A read goes through odata, a UTF-8 check and the JSON parser; bytes that fail
 * either check are handed to setAside still encoded. The key has to come from storedDataKey before
 * stored files are read, since a wrong key makes intact files look damaged and moves them away.
 */
#include "config/stored_data.h"

#include "platform/json_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::config {
namespace {

// utf8Next moves pos on itself, so the loop has no step of its own. Empty text passes.
bool isUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (!util::utf8Next(s, pos)) return false;
  return true;
}

std::string keyFilePath(const platform::Documents& documents) {
  return (documents.root() / std::string(kStoredDataKeyFile)).string();
}

}  // namespace

util::Bytes odata(util::ByteView data, std::string_view key) {
  util::Bytes out(data.begin(), data.end());
  // Without this return the modulo below would divide by zero.
  if (key.empty()) return out;
  // With the key "ab", byte 2 meets 'a' again (2 % 2 = 0): 0x01 ^ 0x61 gives 0x60, and a second
  // pass gives 0x01 back.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<std::uint8_t>(key[i % key.size()]);
  return out;
}

std::string odata(std::string_view data, std::string_view key) {
  return util::asString(odata(util::asBytes(data), key));
}

std::string storedDataKey(const platform::Settings& settings, const platform::Documents& documents) {
  const std::string fromSettings = settings.getString(kStoredDataKeySetting);
  // An empty key file counts as none, so the key is then settled anew and written over it.
  if (auto kept = documents.read(kStoredDataKeyFile); kept && !kept->empty()) {
    util::log::addSecret(*kept);
    if (!fromSettings.empty() && fromSettings != *kept)
      util::log::warn(
          "the settings file's storedDataKey is not the key of this data folder's stored files: "
          "the key kept beside them, " +
          keyFilePath(documents) +
          ", is used and the setting is ignored. Remove storedDataKey from the settings file");
    return std::move(*kept);
  }
  // An installation of an earlier version kept its key in the settings file only: it goes on, and
  // from now on the data folder holds it too.
  const bool carried = !fromSettings.empty();
  std::string key =
      carried ? fromSettings : util::randomText("abcdefghijklmnopqrstuvwxyz0123456789", kStoredDataKeyLength);
  util::log::addSecret(key);
  if (!documents.write(kStoredDataKeyFile, key)) {
    util::log::error(carried
                         ? "the stored-data key stays in the settings file only (storedDataKey): resetting "
                           "the settings would leave the stored files unreadable"
                         : "the stored-data key cannot be kept in the data folder: what is stored in this "
                           "run cannot be read after it");
  } else if (carried) {
    util::log::info("the settings file's storedDataKey is now kept in the data folder too, as " +
                    keyFilePath(documents) +
                    ", beside the stored files it decodes: they stay readable if the settings are reset");
  }
  // A failed write does not stop the run: the key is returned all the same.
  return key;
}

std::optional<std::string> setAside(const platform::Documents& documents, std::string_view name,
                                    std::string_view bytes) {
  for (int n = 1; n <= kSetAsideNames; ++n) {
    // For "a.cfg" the first try is "a.cfg.invalid", the second "a.cfg.2.invalid".
    const std::string aside = std::string(name) + (n == 1 ? "" : "." + std::to_string(n)) + ".invalid";
    if (documents.exists(aside)) continue;
    // The copy is written before the original is removed, so a failure at either step leaves the
    // original in place. It also ends the search: later names are tried only when one is taken.
    if (documents.write(aside, bytes) && documents.remove(name)) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

StoredJson readStoredJson(const platform::Documents& documents, std::string_view name, std::string_view key,
                          std::string_view what, std::string_view meanwhile) {
  StoredJson out;
  const auto stored = documents.read(name);
  if (!stored) return out;
  out.found = true;
  out.text = odata(*stored, key);
  if (isUtf8(out.text)) {
    out.value = platform::parseJsonText(out.text);
    // A stored JSON null is a value, not a discarded one, so it counts as decoded.
    out.decoded = !out.value.is_discarded();
  }
  if (out.decoded) return out;
  // The wrongly decoded bytes are dropped, while found stays true: callers can tell an unreadable
  // file from a missing one.
  out.text.clear();
  out.value = nlohmann::json::value_t::discarded;
  const auto aside = setAside(documents, name, *stored);
  // A player file's name holds the player's name and client id: text from outside.
  util::log::warn(std::string(what) + " (" + util::log::outside(name) +
                  ") cannot be read with this installation's stored-data key: it was written with another "
                  "key, or it is damaged. " +
                  (aside
                       ? "It is set aside as " + util::log::outside(*aside) + ", where nothing overwrites it"
                       : std::string("It cannot be set aside, and the next save replaces it")) +
                  "; " + std::string(meanwhile));
  return out;
}

}  // namespace zarn::config
