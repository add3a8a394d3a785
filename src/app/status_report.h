// The hosting state as the page's status view shows it, answered to the page command
// "shellStatus" (the page asks once a second while it is open). The text is a JSON object:
//
//   {"pagesReady": true, "pageActive": false, "game": "127.0.0.1:19132",
//    "session": {"joinAddress": "192.168.1.20:19132" | null, "fakePlayer": "loggedIn" | "loggingIn"} | null,
//    "players": [{"name": "Alex", "from": "192.168.1.30:40000 over the network", "group": "Default",
//                 "id": 1}],
//    "commands": ["backwardInit", ...],
//    "drops": {"noRecord": 3, "notAConnectionStart": 12}}   (the reasons counted so far, not zero)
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

nlohmann::json statusReport(const StatusSources& sources, bool pagesReady, bool pageActive);

}  // namespace zarn::app
