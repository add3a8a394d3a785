// Shared steps of the end-to-end tests in which zarn hosts the fake game's world: a free port for
// the WiFi listener, the settings that point zarn at the game and the listener, and the page's
// start (backwardInit answered, then the page in the background, which lets a session start).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "zarn_process.h"

namespace zarn::e2e {

// A UDP port that is free on `address` at this moment (a loopback address).
std::uint16_t freeUdpPort(const std::string& address);

// Settings for hosting the game at 127.0.0.1:gamePort to WiFi clients at wifiHost:wifiPort; the web
// service points at a closed loopback port.
nlohmann::json hostingSettings(std::uint16_t gamePort, const std::string& wifiHost, std::uint16_t wifiPort);

// backwardInit, its answer, then the page goes to the background.
::testing::AssertionResult startPageInBackground(BridgeClient& bridge);

}  // namespace zarn::e2e
