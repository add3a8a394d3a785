// The hosting state as the page's status view shows it, answered to the page command
// "shellStatus" (the page asks once a second while it is open). The text is a JSON object:
//
//   {"pagesReady": true, "game": "127.0.0.1:19132",
//    "session": {"joinAddress": "192.168.1.20:19132" | null, "discoverable": true,
//                "fakePlayer": "loggedIn" | "loggingIn",
//                "gameTakesPlayersAt": "192.168.1.20:19132" | null} | null,
//    "lastEnd": {"reason": "the world closed in the game", "players": ["Alex", "Bo"]} | null,
//    "players": [{"name": "Alex", "from": "192.168.1.30:40000 over the network", "group": "Default",
//                 "id": 1}],
//    "commands": ["backwardInit", ...],
//    "world": "My world" | null,
//    "services": {"webService": {"host": "zarn.example.net", "configured": false},
//                 "signIn": {"configured": false}},
//    "account": {"displayName": "Alex A.", "nickname": "alex" | null} | null,
//    "voice": {"available": false, "micOn": false, "microphoneOpen": false},
//    "joined": {"server": false, "relay": false,
//               "serverAddress": "192.168.1.9:19132", "serverState": "waiting" | "answered" | "silent"},
//               (the last two while a server is joined by its address)
//    "hosting": {"active": 0, "name": "Default (Local)", "chosen": 1, ...},
//    "drops": {"noRecord": 3, "notAConnectionStart": 12},   (the reasons counted so far, not zero)
//    "waysIn": {"network": true, "peerToPeer": true, "internet": false},
//    "anotherUsersWorld": {"at": "0.0.0.0:19132", "uid": 1001, "holder": "mcpe (pid 812)" | null,
//                          "playersReachItAt": "192.168.1.20:19132" | null} | null}
//
// A service counts as configured when its settings point somewhere: the web service at a host
// other than the placeholder default, sign-in at every endpoint and a client identifier. The
// pages tell a person what to set instead of offering a control that can only fail.
//
// "discoverable": the world answers the game's search for local worlds (broadcast pings) too.
// "gameTakesPlayersAt": where players on the network reach the game itself, past the host's rules,
// because the game's socket holds the players' port and zarn could not listen beside it.
// "voice": "micOn" is the owner's voice chat switch (".v on": he hears the players),
// "microphoneOpen" whether the sound card opened a microphone for it (the players hear him).
// "lastEnd" is the end of the last session, until the fake player of a new one is in.
// "hosting": the hosting configuration in force, and the chosen one that waits for a sign-in
// (config::HostingConfigs::inForceStatus()).
// "waysIn": the switches of the hosting configuration in force ("on the network", peer-to-peer,
// over the Internet): with "network" off zarn turns players on the network away, though it listens.
// "anotherUsersWorld": a program of another user holds the world's port, where no world of zarn's
// user is open: zarn hosts nothing there, and "playersReachItAt" is where players on the network
// reach that program directly, past the host's rules, where its socket takes what they send.
//
// Only what a person needs to see: no key, token or session text goes into it.
//
// Main queue only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/current_person.h"
#include "config/hosting.h"
#include "platform/bridge.h"
#include "players/registry.h"
#include "relay/session.h"

namespace zarn::app {

struct StatusSources {
  relay::Sessions& sessions;
  const players::PlayerRegistry& players;
  const platform::CommandRouter& router;
  const config::HostingSwitches& switches;  // the active hosting configuration's
};

// What the account, voice and joining parts of the pages show beside the hosting state.
struct ServiceStatus {
  std::string webServiceHost;
  bool webServiceConfigured = false;
  bool signInConfigured = false;
  std::optional<account::Person> person;  // the signed-in person, or none
  bool voiceAvailable = false;            // hosting through the relay server
  bool micOn = false;                     // the owner's voice chat is switched on
  bool microphoneOpen = false;            // and a microphone captures for it
  bool serverJoined = false;              // a listed server joined by its address
  std::string joinedServer;               // that server as "host:port"
  std::string serverState;                // "waiting", "answered" or "silent" (no answer in 10 s)
  bool relayJoined = false;               // a world joined through the relay server
  nlohmann::json hosting;                 // the hosting configuration in force
};

nlohmann::json statusReport(const StatusSources& sources, bool pagesReady,
                            const ServiceStatus& services = {});

}  // namespace zarn::app
