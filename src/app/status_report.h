// The hosting state as the page's status view shows it, answered to the page command
// "shellStatus" (the page asks once a second while it is open). The text is a JSON object:
//
//   {"pagesReady": true, "game": "127.0.0.1:19132",
//    "session": {"joinAddress": "192.168.1.20:19132" | null, "discoverable": true,
//                "fakePlayer": "loggedIn" | "loggingIn"} | null,
//    "lastEnd": {"reason": "the world closed in the game", "players": ["Alex", "Bo"]} | null,
//    "players": [{"name": "Alex", "from": "192.168.1.30:40000 over the network", "group": "Default",
//                 "id": 1}],
//    "commands": ["backwardInit", ...]}
//
// "discoverable": the world answers the game's search for local worlds (broadcast pings) too.
// "lastEnd" is the end of the last session, while no session runs.
//
// Only what a person needs to see: no key, token or session text goes into it.
//
// Main queue only.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/bridge.h"
#include "players/registry.h"
#include "relay/session.h"

namespace zarn::app {

struct StatusSources {
  relay::Sessions& sessions;
  const players::PlayerRegistry& players;
  const platform::CommandRouter& router;
};

nlohmann::json statusReport(const StatusSources& sources, bool pagesReady);

}  // namespace zarn::app
