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
#include <string_view>
#include <vector>

#include "config/protocol.h"
#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "netns_lab.h"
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
// The same with the WiFi listener and peer-to-peer hosting each on or off.
::testing::AssertionResult saveHostingSwitches(BridgeClient& bridge, bool wifi, bool peerToPeer, int id);

// zarn inside a lab host's namespace, on that namespace's bus, with the bridge connected (neither
// when it did not start).
struct LabZarn {
  std::unique_ptr<ZarnProcess> zarn;
  std::unique_ptr<BridgeClient> bridge;
};
LabZarn launchIn(const NetnsLab::Host& host, const nlohmann::json& settings);

// The packet identifiers of the built-in protocol entry, which the fake game speaks.
const config::ProtocolPacketIds& builtinIds();
// The game packets (wrapper byte taken off) of every data frame in `datagrams`.
std::vector<fakes::Bytes> gamePackets(const std::vector<fakes::SeenDatagram>& datagrams);
// The texts of the chat lines without a source (our notices) among `packets`.
std::vector<std::string> noticeLines(const std::vector<fakes::Bytes>& packets);
// A wrapped chat line (TEXT type 1) from `source`.
fakes::Bytes chatPacket(std::string_view source, std::string_view message);
// A login as `name`, in a batch as the game's client sends it.
fakes::Bytes loginBatch(std::string_view name);
// A wrapped USE_ITEM of `item` at a block.
fakes::Bytes useItemPacket(std::uint16_t item);

// `text` as a JSON string in ASCII, for a failure message: its controls shown, not acted on.
std::string quoted(std::string_view text);

// What in a console's text a terminal would act on or that would reorder a line on the screen: a
// control character other than the newline that ends each line (C0, DEL, C1 as UTF-8), a
// bidirectional control, or a byte that is not UTF-8. Success when there is none; otherwise the
// line it is in.
::testing::AssertionResult noRawControl(std::string_view console);

// The console's line of a session's end once the game closed its world: the port watch saw the
// world gone, or the fake player's next datagram was refused first.
::testing::AssertionResult sessionEndsAsTheWorldCloses(ZarnProcess& zarn);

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
  // Logs `client` in as `name` until it has seen its start of the game; the game's port for the
  // player (the source port zarn talks to the game from as him), 0 when it did not get that far.
  std::uint16_t join(fakes::FakeClient& client, std::string_view name);
  // `client`'s connection up to its accepted connection request, then its login as `name`.
  void sendLogin(fakes::FakeClient& client, std::string_view name);
  // `client` (logged in as `name`) says `text`; true once the game has it from him on
  // `relayPort`. What he sent before has arrived then.
  bool lineReachesTheGame(fakes::FakeClient& client, std::string_view name, std::uint16_t relayPort,
                          std::string_view text);

  // Set before launch(): the test reads zarn's console (ZarnProcess::waitForConsoleLine).
  bool captureConsole = false;
  fakes::FakeGame game;
  std::string wifiHost;
  std::uint16_t wifiPort;
  std::unique_ptr<ZarnProcess> zarn;
  std::unique_ptr<BridgeClient> bridge;
};

}  // namespace zarn::e2e
