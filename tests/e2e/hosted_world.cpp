#include "hosted_world.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zarn::e2e {

std::uint16_t freeUdpPort(const std::string& address) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address(address), 0});
  return s.local_endpoint().port();
}

nlohmann::json hostingSettings(std::uint16_t gamePort, const std::string& wifiHost, std::uint16_t wifiPort) {
  return {{"webServiceHost", "127.0.0.1:9"},
          {"gameHost", "127.0.0.1"},
          {"gamePort", gamePort},
          {"wifiAddress", wifiHost},
          {"wifiPort", wifiPort}};
}

::testing::AssertionResult startPageInBackground(BridgeClient& bridge) {
  if (!bridge.send({{"id", 1}, {"action", "backwardInit"}, {"args", nlohmann::json::array()}}))
    return ::testing::AssertionFailure() << "backwardInit not sent";
  if (!bridge.receiveUntilAnswer(1)) return ::testing::AssertionFailure() << "backwardInit not answered";
  if (!bridge.send({{"activity", "background"}})) return ::testing::AssertionFailure() << "activity not sent";
  return ::testing::AssertionSuccess();
}

}  // namespace zarn::e2e
