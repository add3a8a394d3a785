/*
 * Hands a player count to the web service and answers two questions from the relay-server path and
 * the sign-in. Both are asked anew on each call, since the class keeps only references.
 */
#include "relay/player_count_report.h"

namespace zarn::relay {

WebPlayerCountReport::WebPlayerCountReport(account::WebRequests& web, const RelayServerPath& relayServer,
                                           const SignedInPerson& signIn)
    : web_(web), relayServer_(relayServer), signIn_(signIn) {}

bool WebPlayerCountReport::srvHostingActive() const {
  return relayServer_.hostingActive();
}

std::optional<std::string> WebPlayerCountReport::signedInPersonId() const {
  // Nobody signed in gives none, not an empty id.
  if (auto who = signIn_.signedIn()) return who->id;
  return std::nullopt;
}

void WebPlayerCountReport::sendNoPlayers(const std::string& playerId, const std::string& count) {
  web_.sendServerRequest("noPlayers", {{"playerId", playerId}, {"_noPlayers", count}});
}

}  // namespace zarn::relay
