// The listing of a hosted world on the web service ("insertServer"): its 18 parameters built from
// the active hosting configuration and the session's facts. Pure; the relay server client sends it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/web_request.h"

namespace zarn::relay {

struct ListingInputs {
  std::string playerId;                           // the signed-in person, also the relay id
  const nlohmann::json* configuration = nullptr;  // the active hosting configuration
  std::int32_t worldGameMode = 0;                 // from START_GAME: 0 survival
  std::vector<std::string> banEntries;            // the ban list's entries ("name" or "name,relayId")
  std::int32_t playerJoinLimit = 0;               // 0: no limit
  std::string peVersion;
  std::string appVersion;
  std::string model;
  std::optional<std::string> alias;  // the person's nickname
  bool onWifi = false;
};

// "playerId", "_title", "_description", "_mode", "_modeconfig", "_public", "_friends", "_blocked",
// "_noPlayers", "_maxPlayers", "_PEversion", "_app_version", "_model", "_alias", "_zarn",
// "_adventure_break", "_adventure_place", "_onWifi". A value the configuration lacks is sent empty.
account::Parameters serverListing(const ListingInputs& in);

// A configuration value as the listing writes it: true "1", false "0", a number in decimal, a text
// as it stands, anything else (or nothing) empty.
std::string listingValueText(const nlohmann::json* value);
// The integer value of a configuration value: true 1, a number truncated, a text's leading
// decimal integer, anything else 0.
std::int64_t listingIntegerValue(const nlohmann::json* value);

}  // namespace zarn::relay
