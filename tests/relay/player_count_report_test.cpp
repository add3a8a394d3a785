/*
 * Drives a player registry with the web report attached and checks, through a fake HTTP client,
 * that a change in the number of players becomes exactly one request. The registry triggers the
 * report from checkAndUpdateSrvPlayerCount, and the outcome depends on the hosting flag and the
 * signed-in person held by the recording paths.
 */
#include "relay/player_count_report.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_device.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/recording_script_sink.h"
#include "relay_test_support.h"

namespace zarn::relay {
namespace {

TEST(WebPlayerCountReport, TheRegistrysCountGoesOutAsNoPlayersOncePerChange) {
  platform::Settings settings;
  platform::fake::RecordingScriptSink script;
  platform::fake::FakeHttpClient http;
  platform::fake::FakeDeviceInfo device;
  account::WebRequests web(settings, script, http, device);
  testing::RecordingPaths paths;
  bool& hosting = paths.relayServer.hosting;
  hosting = true;
  paths.signIn.person = players::OwnerIdentity{"1077", "", std::nullopt};
  WebPlayerCountReport report(web, paths.relayServer, paths.signIn);

  players::PlayerRegistry registry;
  registry.setCountReport(&report);
  registry.hostPlayer = players::makeOwnerPlayer(nullptr, std::nullopt);
  registry.put(std::string(players::kOwnerKey), registry.hostPlayer);
  players::PeerStart start;
  start.key = "WIFI:10.0.0.2:5000";
  auto joiner = players::makePeerPlayer(start);
  joiner->gotSocketStart = true;
  registry.put(start.key, joiner);

  // The owner and the joiner make the 2 in the URL. The second call meets an unchanged count and
  // must add no request.
  registry.checkAndUpdateSrvPlayerCount();
  registry.checkAndUpdateSrvPlayerCount();
  ASSERT_EQ(http.requests().size(), 1u);
  const std::string& url = http.requests()[0].url;
  EXPECT_NE(url.find("/noPlayers?"), std::string::npos) << url;
  EXPECT_NE(url.find("_noPlayers=2"), std::string::npos) << url;
  EXPECT_NE(url.find("playerId=1077"), std::string::npos) << url;

  // Removing the joiner changes the count again, so a request would be due; with hosting off, the
  // total has to stay at 1.
  hosting = false;
  registry.remove(start.key);
  registry.checkAndUpdateSrvPlayerCount();
  EXPECT_EQ(http.requests().size(), 1u);
}

}  // namespace
}  // namespace zarn::relay
