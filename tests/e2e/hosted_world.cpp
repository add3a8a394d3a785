/*
 * Builds the surroundings an end-to-end test needs: free ports, settings, hand-made game packets,
 * bridge requests and checks on console text. A HostedWorld ties them together: launch starts zarn
 * against the fake game and connects the bridge, the test then sends the page to the background,
 * waitForLogin waits for zarn's own player, and join brings a client in over WiFi. That order
 * matters, because join takes the first started port to be zarn's player. Packets are built and
 * recognised with one shared table of packet ids, and the bridge helpers return assertion results
 * that name the step that failed.
 */
#include "hosted_world.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "codec/compression.h"
#include "config/builtin_config.h"
#include "platform/settings.h"
#include "util/utf8_case.h"

namespace zarn::e2e {

// Binding port 0 lets the kernel choose. The socket closes on return, so the port was free a
// moment ago but is not reserved.
std::uint16_t freeUdpPort(const std::string& address) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address(address), 0});
  return s.local_endpoint().port();
}

// Probes ports by binding them until one succeeds. Process 1000 starts at offset 131000 % 12768 =
// 3320, so at port 23320, and the search wraps from 32767 back to 20000. If none of them can be
// bound, the kernel chooses a port, which may then be an ephemeral one.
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

using fakes::Bytes;
using namespace std::chrono_literals;

// Built on first use from the p43 entry under default settings; the returned reference stays valid
// for later calls.
const config::ProtocolPacketIds& builtinIds() {
  static const config::ProtocolPacketIds table = config::packetIdsFromEntry(
      config::builtinProtocolConfig(config::loginIdentityFromSettings(platform::Settings{}))["p43"]);
  return table;
}

// Flattens RakNet data frames, first byte 0x80 to 0x8F, into their payloads in order of arrival.
// The wrapper byte is taken off where there is one, so callers find the packet id at index 0.
// Batches stay closed.
std::vector<Bytes> gamePackets(const std::vector<fakes::SeenDatagram>& datagrams) {
  std::vector<Bytes> out;
  for (const auto& d : datagrams) {
    if (d.data.empty() || d.data[0] < 0x80 || d.data[0] > 0x8F) continue;
    const auto inner = fakes::parseFrame(d.data);
    if (!inner) continue;
    for (const auto& p : *inner) {
      if (p.payload.size() >= 2 && p.payload[0] == builtinIds().PACKET_ENCAP_PACKET)
        out.emplace_back(p.payload.begin() + 1, p.payload.end());
      else
        out.push_back(p.payload);
    }
  }
  return out;
}

// Expects packets with the wrapper already removed, as gamePackets returns them. Bytes 2 and 3
// must be zero, which leaves out chat with a named source; the text runs from byte 10 to the end.
std::vector<std::string> noticeLines(const std::vector<Bytes>& packets) {
  std::vector<std::string> out;
  for (const Bytes& p : packets)
    if (p.size() >= 10 && p[0] == builtinIds().TEXT_PACKET && p[1] == 1 && p[2] == 0 && p[3] == 0)
      out.emplace_back(p.begin() + 10, p.end());
  return out;
}

// Both strings carry a 16-bit big-endian length. "Alex" saying ".g dirt 64" gives 3 + 2 + 4 + 2 +
// 10 = 21 bytes.
Bytes chatPacket(std::string_view source, std::string_view message) {
  util::ByteWriter w;
  w.u8(builtinIds().PACKET_ENCAP_PACKET).u8(builtinIds().TEXT_PACKET).u8(1);
  w.u16be(static_cast<std::uint16_t>(source.size())).text(source);
  w.u16be(static_cast<std::uint16_t>(message.size())).text(message);
  return w.take();
}

// The login travels in a batch: | BATCH | n | zlib( | len | LOGIN | name len | name | ... | ) |
Bytes loginBatch(std::string_view name) {
  const config::ProtocolPacketIds& ids = builtinIds();
  util::ByteWriter login;
  login.u8(ids.LOGIN_PACKET).u16be(static_cast<std::uint16_t>(name.size())).text(name).u32be(45);
  util::ByteWriter entries;
  // A batch entry is prefixed with its 32-bit length: for "Alex" the login is 1 + 2 + 4 + 4 = 11
  // bytes, so 15 go into the compressor.
  entries.u32be(static_cast<std::uint32_t>(login.size())).bytes(login.data());
  const Bytes z = *codec::gzippedData(entries.data());
  util::ByteWriter batch;
  batch.u8(ids.BATCH_PACKET).u32be(static_cast<std::uint32_t>(z.size())).bytes(z);
  return batch.take();
}

// | wrapper | USE_ITEM | x y z | face | ... | item id at 38 | count | meta at 41 | ... |
Bytes useItemPacket(std::uint16_t item) {
  util::ByteWriter w;
  w.u8(builtinIds().PACKET_ENCAP_PACKET).u8(builtinIds().USE_ITEM_PACKET).u32be(10).u32be(64).u32be(10).u8(1);
  while (w.size() < 39) w.u8(0);
  // The layout above counts from after the wrapper, so its offset 38 is byte 39 here, and the meta
  // at 41 is byte 42.
  w.u16be(item).u8(1).u16be(0).u8(0);
  return w.take();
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
  // Takes request id 1, so other requests on this bridge need different ids for their answers to
  // be told apart.
  if (!bridge.send({{"id", 1}, {"action", "backwardInit"}, {"args", nlohmann::json::array()}}))
    return ::testing::AssertionFailure() << "backwardInit not sent";
  if (!bridge.receiveUntilAnswer(1)) return ::testing::AssertionFailure() << "backwardInit not answered";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sendToBackground(BridgeClient& bridge) {
  // The message has no id, so there is no answer to wait for.
  if (!bridge.send({{"activity", "background"}})) return ::testing::AssertionFailure() << "activity not sent";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult startPageInBackground(BridgeClient& bridge) {
  // A test that must save hosting switches before the page goes to the background calls the two
  // halves itself.
  if (auto r = answerBackwardInit(bridge); !r) return r;
  return sendToBackground(bridge);
}

namespace {
::testing::AssertionResult saveHostingConfig(BridgeClient& bridge, const nlohmann::json& config, int id) {
  // The configuration is encoded twice: an array of one configuration is dumped to a string, and
  // that string is the single argument.
  const nlohmann::json configs = nlohmann::json::array({config});
  if (!bridge.send({{"id", id}, {"action", "saveHostingConfig"}, {"args", {configs.dump()}}}))
    return ::testing::AssertionFailure() << "saveHostingConfig not sent";
  if (!bridge.receiveUntilAnswer(id))
    return ::testing::AssertionFailure() << "saveHostingConfig not answered";
  return ::testing::AssertionSuccess();
}
}  // namespace

::testing::AssertionResult saveWifiOn(BridgeClient& bridge, bool on, int id) {
  return saveHostingConfig(bridge, {{"name", "t"}, {"selected", 0}, {"localWiFi_on", on}}, id);
}

::testing::AssertionResult saveHostingSwitches(BridgeClient& bridge, bool wifi, bool peerToPeer, int id) {
  return saveHostingConfig(
      bridge, {{"name", "t"}, {"selected", 0}, {"localWiFi_on", wifi}, {"localBT_on", peerToPeer}}, id);
}

LabZarn launchIn(const NetnsLab::Host& host, const nlohmann::json& settings) {
  LabZarn instance;
  // The bridge is connected inside the same runIn call as the process is started, and is left
  // unset if zarn did not start.
  NetnsLab::runIn(host, [&] {
    instance.zarn = std::make_unique<ZarnProcess>(
        settings, std::vector<std::string>{}, std::map<std::string, std::string>{},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + host.busAddress});
    if (instance.zarn->started())
      instance.bridge =
          BridgeClient::connect(instance.zarn->port(), instance.zarn->token(), instance.zarn->origin());
  });
  return instance;
}

std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

::testing::AssertionResult noRawControl(std::string_view console) {
  for (std::size_t pos = 0; pos < console.size();) {
    const std::size_t at = pos;
    const auto c = util::utf8Next(console, pos);
    // Counts as raw: invalid UTF-8, C0 controls except newline (so tab and carriage return too),
    // DEL and C1, and the Unicode marks, embeddings, overrides and isolates that change text
    // direction.
    const bool raw = !c || (*c < 0x20 && *c != '\n') || (*c >= 0x7F && *c <= 0x9F) || *c == 0x061C ||
                     *c == 0x200E || *c == 0x200F || (*c >= 0x202A && *c <= 0x202E) ||
                     (*c >= 0x2066 && *c <= 0x2069);
    if (!raw) continue;
    const std::size_t before = console.rfind('\n', at);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    // On the last line find returns npos, and substr cuts the huge length down to what is left.
    const std::string_view line = console.substr(start, console.find('\n', at) - start);
    return ::testing::AssertionFailure()
           << "a raw control at byte " << at - start << " of the line: " << quoted(line.substr(0, 400));
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sessionEndsAsTheWorldCloses(ZarnProcess& zarn) {
  const auto end = zarn.waitForConsole("session ended: ");
  if (!end) return ::testing::AssertionFailure() << "no session end:\n" << zarn.console();
  if (end->find("the world closed in the game") == std::string::npos &&
      end->find("no game answers on the game's port") == std::string::npos)
    return ::testing::AssertionFailure() << "another end: " << *end;
  return ::testing::AssertionSuccess();
}

// The parameter hides the member and has been moved from, hence this->wifiHost. The member
// wifiHost must be declared before wifiPort, since initialisation follows declaration order.
HostedWorld::HostedWorld(fakes::FakeGame::Options options, std::string wifiHost)
    : game(std::move(options)), wifiHost(std::move(wifiHost)), wifiPort(freeUdpPort(this->wifiHost)) {}

::testing::AssertionResult HostedWorld::launch(const nlohmann::json& extraSettings,
                                               const std::map<std::string, std::string>& dataFiles) {
  nlohmann::json settings = hostingSettings(game.port(), wifiHost, wifiPort);
  // Extra settings replace defaults of the same key.
  settings.update(extraSettings);
  zarn = std::make_unique<ZarnProcess>(
      std::move(settings), ZarnProcess::Launch{.captureConsole = captureConsole, .dataFiles = dataFiles});
  if (!zarn->started()) return ::testing::AssertionFailure() << "zarn did not start: " << zarn->firstLine();
  bridge = BridgeClient::connect(zarn->port(), zarn->token(), zarn->origin());
  if (!bridge) return ::testing::AssertionFailure() << "bridge not connected";
  return ::testing::AssertionSuccess();
}

bool HostedWorld::waitForLogin(std::size_t sessions, std::chrono::milliseconds limit) {
  // Counts every start since the game was created, so waiting for a further login needs a higher
  // number.
  return game.waitFor([&](const auto&) { return game.startedPorts().size() >= sessions; }, limit);
}

std::uint16_t HostedWorld::join(fakes::FakeClient& client, std::string_view name) {
  sendLogin(client, name);
  EXPECT_TRUE(client.waitFor(
      [](const auto& seen) {
        const auto packets = gamePackets(seen);
        return std::any_of(packets.begin(), packets.end(), [](const Bytes& p) {
          return !p.empty() && p[0] == builtinIds().START_GAME_PACKET;
        });
      },
      5s));
  const auto started = game.startedPorts();
  // The first entry is zarn's own player, so a client's port needs at least two; the newest is
  // taken, so clients should join one at a time. Zero means failure.
  return started.size() >= 2 ? started.back() : 0;
}

void HostedWorld::sendLogin(fakes::FakeClient& client, std::string_view name) {
  client.ping();
  client.openConnectionRequest1();
  client.openConnectionRequest2();
  client.connectionRequest();
  // The login must wait for a framed datagram (0x84), which shows that the connection request was
  // answered. A timeout records a failure but does not stop the function.
  EXPECT_TRUE(client.waitFor(
      [](const auto& s) {
        return std::any_of(s.begin(), s.end(), [](const auto& d) { return d.data[0] == 0x84; });
      },
      5s));
  client.sendPacket(loginBatch(name));
}

bool HostedWorld::lineReachesTheGame(fakes::FakeClient& client, std::string_view name,
                                     std::uint16_t relayPort, std::string_view text) {
  client.sendPacket(chatPacket(name, text));
  return game.waitFor(
      [&](const auto&) {
        // Searches everything received from that port so far, so the text must differ from earlier
        // lines or an old one satisfies the wait.
        const auto got = game.packetsFrom(relayPort);
        return std::any_of(got.begin(), got.end(),
                           [&](const Bytes& p) { return util::containsBytes(p, util::asBytes(text)); });
      },
      5s);
}

}  // namespace zarn::e2e
