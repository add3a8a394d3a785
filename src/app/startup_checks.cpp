#include "app/startup_checks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "codec/frame_codec.h"
#include "players/record_admission.h"
#include "relay/hosting_relay.h"
#include "relay/peer_to_peer.h"
#include "util/log.h"

namespace zarn::app {
namespace {

enum class Kind { port, portOrZero, boolean, text, logLevel };

struct KnownSetting {
  std::string_view key;
  Kind kind;
  std::string_view fallback;  // what is used instead, as the user would write it
};

// The settings the shell and the relay read whose values can be wrong in a way the user must
// hear about; the others are read by their subsystems with defaults of their own.
constexpr KnownSetting kKnown[] = {
    {"uiPort", Kind::portOrZero, "0 (a free port)"},
    {"gamePort", Kind::port, "19132"},
    {"wifiPort", Kind::port, "19132"},
    {"peerToPeerPort", Kind::port, "19130"},
    {"openBrowser", Kind::boolean, "true"},
    {"logLevel", Kind::logLevel, "info"},
    {"dataDir", Kind::text, "the default folder"},
    {"pagesDir", Kind::text, "the pages beside the executable"},
    {"gameHost", Kind::text, "127.0.0.1"},
    {"wifiInterface", Kind::text, "any interface"},
    {"wifiAddress", Kind::text, "the interface's address"},
};

// The counts and sizes, each with what its subsystem makes of the settings: a value that is not a
// whole number above 0 is replaced there, and the user hears by which value.
struct CountSetting {
  std::string_view key;
  std::int64_t (*used)(const platform::Settings&);
  bool zeroAllowed = false;
};

template <class T>
std::int64_t asInt(T v) {
  return static_cast<std::int64_t>(v);
}

constexpr CountSetting kCounts[] = {
    {"maxPlayers",
     [](const platform::Settings& s) { return asInt(players::admissionLimitsFromSettings(s).maxPlayers); }},
    {"handshakeMargin",
     [](const platform::Settings& s) {
       return asInt(players::admissionLimitsFromSettings(s).handshakeMargin);
     }},
    {"maxRecordsPerSource",
     [](const platform::Settings& s) {
       return asInt(players::admissionLimitsFromSettings(s).maxRecordsPerSource);
     }},
    {"handshakeTimeoutSeconds",
     [](const platform::Settings& s) {
       return asInt(std::chrono::duration_cast<std::chrono::seconds>(
                        players::admissionLimitsFromSettings(s).handshakeTimeout)
                        .count());
     }},
    {"maxSplitFragments",
     [](const platform::Settings& s) { return asInt(codec::codecOptionsFromSettings(s).maxSplitFragments); }},
    {"maxSplitBytes",
     [](const platform::Settings& s) { return asInt(codec::codecOptionsFromSettings(s).maxSplitBytes); }},
    {"maxInflatedBytes",
     [](const platform::Settings& s) { return asInt(codec::codecOptionsFromSettings(s).maxInflatedBytes); }},
    {"maxInflatedBytesFromPlayer",
     [](const platform::Settings& s) {
       return asInt(codec::codecOptionsFromSettings(s).maxInflatedBytesFromPlayer);
     }},
    {"inflateBytesPerSecond",
     [](const platform::Settings& s) {
       return asInt(codec::codecOptionsFromSettings(s).inflateBytesPerSecond);
     }},
    {"maxSplitBytesTotal",
     [](const platform::Settings& s) {
       return asInt(codec::codecOptionsFromSettings(s).maxSplitBytesTotal);
     }},
    {"maxSplitBytesPerSource",
     [](const platform::Settings& s) {
       return asInt(codec::codecOptionsFromSettings(s).maxSplitBytesPerSource);
     }},
    {"maxSplitBytesPending",
     [](const platform::Settings& s) {
       return asInt(codec::codecOptionsFromSettings(s).maxSplitBytesPending);
     }},
    {"maxPeerToPeerHosts",
     [](const platform::Settings& s) { return asInt(relay::PeerToPeerSettings::fromSettings(s).maxHosts); }},
    {"descriptorReserve",
     [](const platform::Settings& s) {
       return std::max<std::int64_t>(s.getInt("descriptorReserve", relay::kDefaultDescriptorReserve), 0);
     },
     true},
};

// Every key some part of zarn reads. A key outside this list is most likely a typing mistake.
constexpr std::string_view kOtherKeys[] = {
    "webServiceHost",  "webServiceScheme", "apiPathSegment",        "relayDigestSalt", "relayAddress",
    "storedDataKey",   "pageInitKey",      "loginClientSecret",     "loginClientId",   "loginClientUuid",
    "loginLanAddress", "loginSkin",        "peerToPeerAddress",     "facebookPageUrl", "twitterPageUrl",
    "supportEmail",    "bundleIdentifier", "authorizationEndpoint", "tokenEndpoint",   "userInfoEndpoint",
    "peopleEndpoint",  "signInClientId",   "signInClientSecret",    "signInScope",     "spokenNoticeHost",
    "gameCommand",
};

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Edits (insert, delete, replace, letter case aside) that turn one key into the other.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A known key close enough to be what the user meant: two slips, or a third of a longer key's
// letters. A key far longer than any known one is no slip (and would be slow to compare).
std::optional<std::string_view> nearestKnownKey(std::string_view key) {
  if (key.size() > 64) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (std::string_view known : knownSettingKeys()) {
    const std::size_t d = editDistance(key, known);
    if (!best || d < bestDistance) {
      best = known;
      bestDistance = d;
    }
  }
  if (!best || bestDistance > std::max<std::size_t>(2, key.size() / 3)) return std::nullopt;
  return best;
}

std::optional<std::string> problem(const nlohmann::json& v, Kind kind) {
  switch (kind) {
    case Kind::port:
    case Kind::portOrZero: {
      const std::int64_t low = kind == Kind::port ? 1 : 0;
      if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > 65535)
        return "is not a port (" + std::to_string(low) + "-65535)";
      return std::nullopt;
    }
    case Kind::boolean:
      if (!v.is_boolean()) return std::string("is not true or false");
      return std::nullopt;
    case Kind::text:
      if (!v.is_string()) return std::string("is not a text");
      return std::nullopt;
    case Kind::logLevel:
      if (!v.is_string() || !util::log::parseLevel(v.get<std::string>()))
        return std::string("is not one of error, warn, info, debug");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> knownSettingKeys() {
  std::vector<std::string_view> keys;
  for (const KnownSetting& k : kKnown) keys.push_back(k.key);
  for (const CountSetting& c : kCounts) keys.push_back(c.key);
  for (std::string_view k : kOtherKeys) keys.push_back(k);
  return keys;
}

std::vector<std::string> settingProblems(const platform::Settings& settings) {
  std::vector<std::string> out;
  const nlohmann::json& values = settings.raw();
  for (const KnownSetting& k : kKnown) {
    const auto it = values.find(k.key);
    if (it == values.end()) continue;
    if (const auto why = problem(*it, k.kind))
      out.push_back("\"" + std::string(k.key) + "\": " + it->dump() + " " + *why + "; " +
                    std::string(k.fallback) + " is used");
  }
  for (const CountSetting& c : kCounts) {
    const auto it = values.find(c.key);
    if (it == values.end()) continue;
    const std::int64_t low = c.zeroAllowed ? 0 : 1;
    // Read as the subsystems read it (Settings::getInt): a whole number that fits 64 bits signed.
    bool whole = false;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      whole = v >= static_cast<std::uint64_t>(low) && v <= static_cast<std::uint64_t>(INT64_MAX);
    } else if (it->is_number_integer()) {
      whole = it->get<std::int64_t>() >= low;
    }
    if (whole) continue;
    out.push_back("\"" + std::string(c.key) + "\": " + it->dump() + " is not a whole number of " +
                  std::to_string(low) + " or more; " + std::to_string(c.used(settings)) + " is used");
  }
  const auto keys = knownSettingKeys();
  for (const auto& [key, value] : values.items()) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    std::string line = "\"" + key + "\" is not a setting zarn reads: it is ignored";
    if (const auto nearest = nearestKnownKey(key)) line += "; did you mean " + std::string(*nearest) + "?";
    out.push_back(std::move(line));
  }
  return out;
}

bool desktopSessionPresent(const EnvLookup& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto v = env(name); v && !v->empty()) return true;
  return false;
}

}  // namespace zarn::app
