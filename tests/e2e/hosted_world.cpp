#include "hosted_world.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zarn::e2e {

std::uint16_t freeUdpPort(const std::string& address) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address(address), 0});
  return s.local_endpoint().port();
}

std::uint16_t freeUdpPortBelowEphemeral(const std::string& address) {
  // 20000-32767 lies below the default ephemeral range (32768-60999); start at a per-process
  // offset so that parallel test processes seldom try the same ports.
  constexpr unsigned kFirst = 20000, kCount = 12768;
  const unsigned start = static_cast<unsigned>(::getpid()) * 131u % kCount;
  boost::asio::io_context io;
  for (unsigned i = 0; i < kCount; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kCount);
    boost::asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) s.bind({boost::asio::ip::make_address(address), port}, ec);
    if (!ec) return port;
  }
  return freeUdpPort(address);
}

nlohmann::json hostingSettings(std::uint16_t gamePort, const std::string& wifiHost, std::uint16_t wifiPort) {
  return {{"webServiceHost", "127.0.0.1:9"},
          {"gameHost", "127.0.0.1"},
          {"gamePort", gamePort},
          {"wifiAddress", wifiHost},
          {"wifiPort", wifiPort},
          {"peerToPeerAddress", wifiHost},
          {"peerToPeerPort", freeUdpPort(wifiHost)}};
}

::testing::AssertionResult answerBackwardInit(BridgeClient& bridge) {
  if (!bridge.send({{"id", 1}, {"action", "backwardInit"}, {"args", nlohmann::json::array()}}))
    return ::testing::AssertionFailure() << "backwardInit not sent";
  if (!bridge.receiveUntilAnswer(1)) return ::testing::AssertionFailure() << "backwardInit not answered";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sendToBackground(BridgeClient& bridge) {
  if (!bridge.send({{"activity", "background"}})) return ::testing::AssertionFailure() << "activity not sent";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult startPageInBackground(BridgeClient& bridge) {
  if (auto r = answerBackwardInit(bridge); !r) return r;
  return sendToBackground(bridge);
}

::testing::AssertionResult saveWifiOn(BridgeClient& bridge, bool on, int id) {
  const nlohmann::json configs =
      nlohmann::json::array({{{"name", "t"}, {"selected", 0}, {"localWiFi_on", on}}});
  if (!bridge.send({{"id", id}, {"action", "saveHostingConfig"}, {"args", {configs.dump()}}}))
    return ::testing::AssertionFailure() << "saveHostingConfig not sent";
  if (!bridge.receiveUntilAnswer(id))
    return ::testing::AssertionFailure() << "saveHostingConfig not answered";
  return ::testing::AssertionSuccess();
}

HostedWorld::HostedWorld(fakes::FakeGame::Options options, std::string wifiHost)
    : game(std::move(options)), wifiHost(std::move(wifiHost)), wifiPort(freeUdpPort(this->wifiHost)) {}

::testing::AssertionResult HostedWorld::launch(const nlohmann::json& extraSettings,
                                               const std::map<std::string, std::string>& dataFiles) {
  nlohmann::json settings = hostingSettings(game.port(), wifiHost, wifiPort);
  settings.update(extraSettings);
  zarn = std::make_unique<ZarnProcess>(std::move(settings), std::vector<std::string>{}, dataFiles);
  if (!zarn->started()) return ::testing::AssertionFailure() << "zarn did not start: " << zarn->firstLine();
  bridge = BridgeClient::connect(zarn->port(), zarn->token(), zarn->origin());
  if (!bridge) return ::testing::AssertionFailure() << "bridge not connected";
  return ::testing::AssertionSuccess();
}

bool HostedWorld::waitForLogin(std::size_t sessions, std::chrono::milliseconds limit) {
  return game.waitFor([&](const auto&) { return game.startedPorts().size() >= sessions; }, limit);
}

}  // namespace zarn::e2e
