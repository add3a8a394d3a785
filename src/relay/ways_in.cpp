#include "relay/ways_in.h"

#include <vector>

namespace zarn::relay {

std::string networkTurnedAway(const config::HostingSwitches& switches, bool signedIn, std::string_view when) {
  std::vector<std::string_view> open;
  if (switches.localBTOn) open.push_back("peer-to-peer");
  if (switches.internetOn && signedIn) open.push_back("the relay server");
  std::string text =
      "players on the network are turned away by the host's configuration (\"on the network\" is off in the "
      "active hosting configuration); ";
  if (open.empty()) {
    text += "no other way in is open";
  } else {
    text += open.size() == 1 ? "the way in that is open" : "the ways in that are open";
    text += std::string(when) + ": " + std::string(open.front());
    if (open.size() == 2) text += " and " + std::string(open.back());
  }
  // Hosting through the relay server starts as the fake player gets in, for whoever is signed in then.
  if (switches.internetOn && !signedIn)
    text += " (over the Internet needs somebody signed in as a session starts)";
  return text;
}

std::string fakePlayerInLine(const Session& session, std::string_view wifiAddress, std::uint16_t wifiPort,
                             const config::HostingSwitches& switches, bool signedIn) {
  const std::string in = "the fake player logged into the world";
  if (session.wifiSocket) {
    if (!switches.localWiFiOn) return in + "; " + networkTurnedAway(switches, signedIn);
    return in + ": players on the network can join at " + std::string(wifiAddress) + ":" +
           std::to_string(wifiPort);
  }
  // The game's world socket on every address, not shared: players reach the game past zarn, and
  // past any switch of the host's.
  if (session.worldBeside && !session.worldBeside->sharing.shared())
    return in + "; players on the network reach the game directly, past the host's rules";
  return in + "; players on the network still cannot join (see above)";
}

}  // namespace zarn::relay
