// Shared steps of the end-to-end tests in which zarn hosts the fake game's world: a free port for
// the WiFi listener, the settings that point zarn at the game and the listener, and the page's
// start (backwardInit answered, then the page in the background, which lets a session start).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_game.h"
#include "zarn_process.h"

namespace zarn::e2e {

// A UDP port that is free on `address` at this moment (a loopback address).
std::uint16_t freeUdpPort(const std::string& address);

// A UDP port free on `address` now and below the kernel's range for port-0 binds, so that no other
// test's socket can be handed it while a test closes and reopens it.
std::uint16_t freeUdpPortBelowEphemeral(const std::string& address);

// Settings for hosting the game at 127.0.0.1:gamePort to WiFi clients at wifiHost:wifiPort, the
// peer-to-peer listener on a free port of wifiHost too; the web service points at a closed loopback
// port.
nlohmann::json hostingSettings(std::uint16_t gamePort, const std::string& wifiHost, std::uint16_t wifiPort);

// backwardInit and its answer.
::testing::AssertionResult answerBackwardInit(BridgeClient& bridge);
// The page goes to the background.
::testing::AssertionResult sendToBackground(BridgeClient& bridge);
// backwardInit, its answer, then the page goes to the background.
::testing::AssertionResult startPageInBackground(BridgeClient& bridge);
// One hosting configuration, selected, with the WiFi listener on or off; sent as call `id`.
::testing::AssertionResult saveWifiOn(BridgeClient& bridge, bool on, int id);

// The fake game, a free WiFi port on `wifiHost`, and (after launch) zarn hosting the game's world
// with the bridge connected.
struct HostedWorld {
  explicit HostedWorld(fakes::FakeGame::Options options = {}, std::string wifiHost = "127.0.0.2");

  // Starts zarn with hostingSettings() plus `extraSettings` and `dataFiles` in its data folder,
  // then connects the bridge.
  ::testing::AssertionResult launch(const nlohmann::json& extraSettings = nlohmann::json::object(),
                                    const std::map<std::string, std::string>& dataFiles = {});
  // True once `sessions` fake players have been started by the game.
  bool waitForLogin(std::size_t sessions = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));

  fakes::FakeGame game;
  std::string wifiHost;
  std::uint16_t wifiPort;
  std::unique_ptr<ZarnProcess> zarn;
  std::unique_ptr<BridgeClient> bridge;
};

}  // namespace zarn::e2e
