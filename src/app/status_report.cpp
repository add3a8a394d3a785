#include "app/status_report.h"

#include "relay/wifi_choice.h"
#include "server/session_events.h"

namespace zarn::app {

namespace {

nlohmann::json serviceParts(const ServiceStatus& v) {
  nlohmann::json account = nullptr;
  if (account::isSignedIn(v.person))
    account = {
        {"displayName", v.person->displayName},
        {"nickname", v.person->nickname ? nlohmann::json(*v.person->nickname) : nlohmann::json(nullptr)}};
  return {
      {"services",
       {{"webService", {{"host", v.webServiceHost}, {"configured", v.webServiceConfigured}}},
        {"signIn", {{"configured", v.signInConfigured}}}}},
      {"account", account},
      {"voice", {{"available", v.voiceAvailable}, {"micOn", v.micOn}, {"microphoneOpen", v.microphoneOpen}}},
      {"joined", v.serverJoined ? nlohmann::json{{"server", true},
                                                 {"relay", v.relayJoined},
                                                 {"serverAddress", v.joinedServer},
                                                 {"serverState", v.serverState}}
                                : nlohmann::json{{"server", false}, {"relay", v.relayJoined}}}};
}

nlohmann::json anotherUsersWorld(const relay::Sessions& sessions) {
  const auto& world = sessions.anotherUsersWorldSeen();
  if (!world) return nullptr;
  const relay::RelaySettings& settings = sessions.settings();
  const platform::UdpTableEntry& socket = world->socket;
  // What players on the network send to the players' port reaches that socket where it is bound
  // there: zarn, which hosts no world, does not stand beside it.
  const std::optional<std::string> address =
      relay::chooseWifiAddress(settings, sessions.interfaces().list()).address;
  const bool reached =
      address && socket.localPort == settings.wifiPort && platform::reachesHost(socket, *address);
  return {{"at", socket.localAddress + ":" + std::to_string(socket.localPort)},
          {"uid", socket.uid},
          {"holder", world->holder ? nlohmann::json(*world->holder) : nlohmann::json(nullptr)},
          {"playersReachItAt", reached ? nlohmann::json(*address + ":" + std::to_string(settings.wifiPort))
                                       : nlohmann::json(nullptr)}};
}

}  // namespace

nlohmann::json statusReport(const StatusSources& s, bool pagesReady, const ServiceStatus& services) {
  const relay::RelaySettings& settings = s.sessions.settings();
  nlohmann::json out = {{"pagesReady", pagesReady},
                        {"game", settings.gameHost + ":" + std::to_string(settings.gamePort)},
                        {"session", nullptr},
                        // The world's socket is there, but no session starts until the game answers.
                        {"gameSilent", s.sessions.gameSilent()},
                        {"lastEnd", nullptr},
                        {"players", nlohmann::json::array()},
                        {"commands", s.router.actions()},
                        {"world", nullptr},
                        {"drops", nlohmann::json::object()}};
  out.update(serviceParts(services));
  out["hosting"] = services.hosting;
  out["waysIn"] = {{"network", s.switches.localWiFiOn},
                   {"peerToPeer", s.switches.localBTOn},
                   {"internet", s.switches.internetOn}};
  out["anotherUsersWorld"] = anotherUsersWorld(s.sessions);
  const util::DropCounts& drops = s.sessions.drops();
  for (std::size_t i = 0; i < util::kDropReasonCount; ++i) {
    const auto reason = static_cast<util::DropReason>(i);
    if (const std::uint64_t n = drops.count(reason))
      out["drops"][std::string(util::dropReasonKey(reason))] = n;
  }
  const relay::Session* session = s.sessions.worldActive() ? s.sessions.session() : nullptr;
  // The last end stays told until a new session is open to players: its fake player is in.
  if (!session || !session->login.fakePlayerLoggedIn())
    if (const auto& end = s.sessions.lastEnd())
      out["lastEnd"] = {{"reason", relay::sessionEndText(end->reason)}, {"players", end->players}};
  if (!session) return out;
  if (!session->worldName.empty()) out["world"] = session->worldName;
  out["session"] = {{"joinAddress", session->wifiSocket ? nlohmann::json(s.sessions.wifiAddress() + ":" +
                                                                         std::to_string(settings.wifiPort))
                                                        : nlohmann::json(nullptr)},
                    {"discoverable", session->wifiSocket && !session->discoverySockets.empty()},
                    {"fakePlayer", session->login.fakePlayerLoggedIn() ? "loggedIn" : "loggingIn"},
                    {"gameTakesPlayersAt", nullptr}};
  // The game's own socket holds the players' port, and zarn could not stand beside it.
  if (!session->wifiSocket && session->worldBeside && !session->worldBeside->sharing.shared())
    out["session"]["gameTakesPlayersAt"] = s.sessions.wifiAddress() + ":" + std::to_string(settings.wifiPort);
  for (const auto& [key, record] : s.players.records()) {
    // The owner plays in the game itself; a record without a name has not logged in yet; a kicked
    // or banned player is out, though his record waits a moment for his last datagrams.
    if (record == s.players.hostPlayer || record->name.empty() || record->kicked) continue;
    out["players"].push_back({{"name", record->name},
                              {"from", server::playerOrigin(*record)},
                              {"group", record->permissions},
                              {"id", record->playerID}});
  }
  return out;
}

}  // namespace zarn::app
