#include "app/status_report.h"

#include "server/session_events.h"

namespace zarn::app {

nlohmann::json statusReport(const StatusSources& s, bool pagesReady, bool pageActive) {
  const relay::RelaySettings& settings = s.sessions.settings();
  nlohmann::json out = {{"pagesReady", pagesReady},
                        {"pageActive", pageActive},
                        {"game", settings.gameHost + ":" + std::to_string(settings.gamePort)},
                        {"session", nullptr},
                        {"players", nlohmann::json::array()},
                        {"commands", s.router.actions()},
                        {"drops", nlohmann::json::object()}};
  const util::DropCounts& drops = s.sessions.drops();
  for (std::size_t i = 0; i < util::kDropReasonCount; ++i) {
    const auto reason = static_cast<util::DropReason>(i);
    if (const std::uint64_t n = drops.count(reason))
      out["drops"][std::string(util::dropReasonKey(reason))] = n;
  }
  const relay::Session* session = s.sessions.worldActive() ? s.sessions.session() : nullptr;
  if (!session) return out;
  out["session"] = {{"joinAddress", session->wifiSocket ? nlohmann::json(s.sessions.wifiAddress() + ":" +
                                                                         std::to_string(settings.wifiPort))
                                                        : nlohmann::json(nullptr)},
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
