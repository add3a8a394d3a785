// What the console says is open to players when the host's configuration turns players on the
// network away: every other way in its switches leave open, and only those.
#include "relay/ways_in.h"

#include <gtest/gtest.h>

namespace zarn::relay {
namespace {

TEST(WaysIn, TheNetworkTurnedAwayNamesTheWaysInThatStayOpen) {
  struct Case {
    const char* name;
    bool peerToPeer;
    bool internet;
    bool signedIn;
    std::string after;  // what follows the configuration's part
  };
  const Case cases[] = {
      {"nothing else on", false, false, false, "no other way in is open"},
      {"peer-to-peer", true, false, false, "the way in that is open: peer-to-peer"},
      {"the relay server, signed in", false, true, true, "the way in that is open: the relay server"},
      {"both", true, true, true, "the ways in that are open: peer-to-peer and the relay server"},
      // Hosting through the relay server starts only for somebody signed in.
      {"the Internet, nobody signed in", false, true, false,
       "no other way in is open (over the Internet needs somebody signed in as a session starts)"},
      {"peer-to-peer and the Internet, nobody signed in", true, true, false,
       "the way in that is open: peer-to-peer (over the Internet needs somebody signed in as a session "
       "starts)"},
      {"signed in, the Internet off", true, false, true, "the way in that is open: peer-to-peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HostingSwitches switches;
    switches.localBTOn = c.peerToPeer;
    switches.internetOn = c.internet;
    EXPECT_EQ(networkTurnedAway(switches, c.signedIn),
              "players on the network are turned away by the host's configuration (\"on the network\" is off "
              "in the active hosting configuration); " +
                  c.after);
  }
  config::HostingSwitches peerToPeer;
  peerToPeer.localBTOn = true;
  EXPECT_TRUE(networkTurnedAway(peerToPeer, false, " once the fake player is in the world")
                  .ends_with("; the way in that is open once the fake player is in the world: peer-to-peer"));
}

}  // namespace
}  // namespace zarn::relay
