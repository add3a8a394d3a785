// The ways in that a hosted world leaves open to players, in words for the console: the active
// hosting configuration's switches decide which paths let players through ("on the network",
// peer-to-peer, over the Internet), and hosting through the relay server needs somebody signed in
// as the session's fake player gets in. Where the network is switched off, zarn still listens at
// its address but turns every datagram away: its lines say so, never where players "can join".
//
// Pure: text from the switches, the sign-in and the session's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/hosting.h"
#include "relay/session.h"

namespace zarn::relay {

// "players on the network are turned away by the host's configuration (…); the way in that is
// open: peer-to-peer", naming the other ways in the switches leave open (or that none is).
// `when` follows "open" where they open later: " once the fake player is in the world".
std::string networkTurnedAway(const config::HostingSwitches& switches, bool signedIn,
                              std::string_view when = {});

// The line of the fake player's login: where players on the network join, or why they do not
// (turned away by the configuration, passing zarn by to the game, no socket of zarn's for them).
std::string fakePlayerInLine(const Session& session, std::string_view wifiAddress, std::uint16_t wifiPort,
                             const config::HostingSwitches& switches, bool signedIn);

}  // namespace zarn::relay
