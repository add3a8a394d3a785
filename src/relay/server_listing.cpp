/*
 * Turns a hosted world's configuration and session facts into web request parameters.
 * serverListing looks up each configuration key with member, whose null for a missing key passes
 * through the text and number converters as an empty text or 0. So a null configuration still
 * gives the full set of parameters.
 */
#include "relay/server_listing.h"

#include <cmath>

#include "platform/json_text.h"
#include "server/ban_list.h"

namespace zarn::relay {

namespace {

// The result points into `object`, so it holds only while the configuration stays unchanged.
const nlohmann::json* member(const nlohmann::json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::string text(const nlohmann::json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::string listingValueText(const nlohmann::json* value) {
  if (!value) return {};
  if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
  if (value->is_number_integer()) return value->dump();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Whole floats lose their fraction: 5.0 gives "5", while 2.5 goes to dump. The bound keeps the
    // cast within int64 and below 2^53, where doubles still hold every integer.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
      return std::to_string(static_cast<std::int64_t>(d));
    return value->dump();
  }
  if (value->is_string()) return value->get<std::string>();
  return {};
}

std::int64_t listingIntegerValue(const nlohmann::json* value) {
  if (!value) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Casting NaN or a double beyond int64 is undefined, so those give 0; 9e18 lies just under
    // 2^63.
    return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<std::int64_t>(d) : 0;
  }
  if (!value->is_string()) return 0;
  const std::string& s = value->get_ref<const std::string&>();
  std::size_t i = s.find_first_not_of(" \t\n");
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (s[i] == '-' || s[i] == '+') negative = s[i++] == '-';
  std::int64_t v = 0;
  // The bound on v prevents overflow by stopping after 13 significant digits: "12345678901234"
  // gives 1234567890123, and "-5x" gives -5.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1'000'000'000'000LL; ++i)
    v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

account::Parameters serverListing(const ListingInputs& in) {
  const nlohmann::json* c = in.configuration;

  nlohmann::json friends = nlohmann::json::object();
  // Only the keys, the friends' ids, are used; without friends the text is "{}".
  if (const nlohmann::json* hosted = member(c, "hostedFriends"); hosted && hosted->is_object())
    for (const auto& [id, unused] : hosted->items()) friends[id] = "pr";

  nlohmann::json blocked = nlohmann::json::object();
  // Entries without a relay id are skipped, and repeated ids collapse into one key.
  for (const std::string& entry : in.banEntries)
    if (const auto relayId = server::bannedRelayId(entry)) blocked[std::string(*relayId)] = "ba";

  // The two modes count oppositely: worldGameMode 0 is Survival, but hostingSurvival must be 1.
  // Missing settings therefore list as Creative and Private.
  return account::Parameters{
      {"playerId", in.playerId},
      {"_title", text(member(c, "title"))},
      {"_description", text(member(c, "description"))},
      {"_mode", in.worldGameMode == 0 ? "Survival" : "Creative"},
      {"_modeconfig", listingIntegerValue(member(c, "hostingSurvival")) == 1 ? "Survival" : "Creative"},
      {"_public", listingIntegerValue(member(c, "hostingPublic")) == 1 ? "Public" : "Private"},
      {"_friends", platform::jsonText(friends)},
      {"_blocked", platform::jsonText(blocked)},
      {"_noPlayers", "1"},
      {"_maxPlayers", std::to_string(in.playerJoinLimit)},
      {"_PEversion", in.peVersion},
      {"_app_version", in.appVersion},
      {"_model", in.model},
      {"_alias", in.alias.value_or("")},
      {"_zarn", listingValueText(member(c, "zarnPE_on"))},
      {"_adventure_break", listingValueText(member(c, "adventureMode_break_on"))},
      {"_adventure_place", listingValueText(member(c, "adventureMode_place_on"))},
      {"_onWifi", in.onWifi ? "true" : "false"},
  };
}

}  // namespace zarn::relay
