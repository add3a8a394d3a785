/*
 * Checks that bindAdvice turns a failed bind into text naming the right remedy. Each table row
 * pairs a BindFailure with a piece of the expected text, and the loop searches the returned advice
 * for that piece. The rows vary the error, the port, the known holder and the address setting's
 * name, since the advice depends on them.
 */
#include <gtest/gtest.h>

#include "relay/wifi_choice.h"

namespace zarn::relay {
namespace {

// Each reason a port cannot be had gets its own advice.
TEST(BindAdvice, FollowsTheErrorNumber) {
  struct Case {
    const char* name;
    BindFailure failure;
    // A part of the advice only: find accepts it anywhere in the text, so wording outside it can
    // change without failing the row.
    std::string expected;
  };
  const auto e = [](std::errc c) { return std::make_error_code(c); };
  const Case cases[] = {
      {"busy, holder unknown",
       {"192.168.1.20", 19132, e(std::errc::address_in_use), "wifiPort", "", std::nullopt},
       "cannot listen on 192.168.1.20:19132: Address already in use. Another program holds it (a second "
       "zarn, "
       "a game server): stop that program, or set wifiPort to a free port"},
      {"busy, the game on every address",
       {"192.168.1.20", 19132, e(std::errc::address_in_use), "wifiPort", "",
        "mcpe (pid 812) on 0.0.0.0:19132"},
       "It is held by mcpe (pid 812) on 0.0.0.0:19132: stop that program, or set wifiPort to a free port (a "
       "game that listens on every address takes players on the network itself, without zarn)"},
      {"a privileged port",
       {"192.168.1.20", 80, e(std::errc::permission_denied), "peerToPeerPort", "", std::nullopt},
       "Ports below 1024 need privileges: set peerToPeerPort to 1024 or above"},
      {"an address of no interface, from the settings",
       {"10.9.8.7", 19132, e(std::errc::address_not_available), "wifiPort", "wifiAddress", std::nullopt},
       "10.9.8.7 is not an address of this machine (any more): set wifiAddress to one of its addresses, or "
       "remove it"},
      {"an address of no interface, picked",
       {"10.9.8.7", 19132, e(std::errc::address_not_available), "wifiPort", "", std::nullopt},
       "(any more): check the network connection"},
      {"anything else",
       {"10.9.8.7", 19132, e(std::errc::invalid_argument), "wifiPort", "", std::nullopt},
       "Set wifiPort to another port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string advice = bindAdvice(c.failure);
    EXPECT_NE(advice.find(c.expected), std::string::npos) << advice;
  }
}

}  // namespace
}  // namespace zarn::relay
