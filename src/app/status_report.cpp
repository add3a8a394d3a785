#include "app/status_report.h"

#include "server/session_events.h"

namespace zarn::app {

nlohmann::json statusReport(const StatusSources& s, bool pagesReady) {
  const relay::RelaySettings& settings = s.sessions.settings();
  nlohmann::json out = {{"pagesReady", pagesReady},
                        {"game", settings.gameHost + ":" + std::to_string(settings.gamePort)},
                        {"session", nullptr},
                        {"lastEnd", nullptr},
                        {"players", nlohmann::json::array()},
                        {"commands", s.router.actions()}};
  const relay::Session* session = s.sessions.worldActive() ? s.sessions.session() : nullptr;
  if (!session) {
    if (const auto& end = s.sessions.lastEnd())
      out["lastEnd"] = {{"reason", relay::sessionEndText(end->reason)}, {"players", end->players}};
    return out;
  }
  out["session"] = {{"joinAddress", session->wifiSocket ? nlohmann::json(s.sessions.wifiAddress() + ":" +
                                                                         std::to_string(settings.wifiPort))
                                                        : nlohmann::json(nullptr)},
                    {"discoverable", session->wifiSocket && !session->discoverySockets.empty()},
                    {"fakePlayer", session->login.fakePlayerLoggedIn() ? "loggedIn" : "loggingIn"}};
  for (const auto& [key, record] : s.players.records()) {
    // The owner plays in the game itself; a record without a name has not logged in yet.
    if (record == s.players.hostPlayer || record->name.empty()) continue;
    out["players"].push_back({{"name", record->name},
                              {"from", server::playerOrigin(*record)},
                              {"group", record->permissions},
                              {"id", record->playerID}});
  }
  return out;
}

}  // namespace zarn::app
