// The console lines a person reads while zarn hosts: a whole Core on the fake UDP facility and a
// manual clock, each case driving one event through the real wiring and reading the recorded
// lines. No secret of the settings may show in any of them.
#include <gtest/gtest.h>

#include <functional>

#include "app/core.h"
#include "core_fixture.h"
#include "platform/fake/fake_udp.h"
#include "relay/raknet_datagrams.h"
#include "util/bytes.h"
#include "util/log.h"

namespace zarn::app {
namespace {

using platform::InterfaceAddress;
using platform::fake::FakeUdpSocket;
using util::Bytes;
using util::log::Level;

constexpr std::uint16_t kGamePort = 19132;
const std::string kPlayerHost = "127.0.0.9";
const std::string kStoredDataKey = "st0red-data-key-of-this-test";
const std::string kPageInitKey = "pag3:init;key|of|this|test";

struct ListedInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<InterfaceAddress>> list() const override { return addresses; }
  std::vector<InterfaceAddress> addresses;
};

// One data frame holding one packet behind the built-in entry's wrapper byte.
Bytes frame(util::ByteView packet) {
  util::ByteWriter w;
  w.u8(0x84).u24le(3).u8(0x00).u16be(static_cast<std::uint16_t>((packet.size() + 1) * 8)).u8(0x8E);
  w.bytes(packet);
  return w.take();
}

Bytes login(std::string_view name) {
  util::ByteWriter w;
  w.u8(0x8F).u16be(static_cast<std::uint16_t>(name.size())).text(name).u32be(46);
  return w.take();
}

struct ConsoleRig {
  explicit ConsoleRig(nlohmann::json extra, std::vector<InterfaceAddress> addresses) {
    nlohmann::json values = {{"gamePort", kGamePort},
                             {"storedDataKey", kStoredDataKey},
                             {"pageInitKey", kPageInitKey},
                             {"webServiceHost", "127.0.0.1"}};
    if (extra.is_object()) values.update(extra);
    settings = platform::Settings(values);
    interfaces.addresses = std::move(addresses);
    core = std::make_unique<Core>(
        PlatformServices{queue, udp, http, script, device, opener, player, settings, documents, "/pages",
                         [](int) {}, table, interfaces, dnssd, signInClient},
        modules);
    core->protocol().getFailsafeData();
    core->protocol().loadProtocolConfig(false);
    core->hosting().loadHostingConfig();
  }
  ~ConsoleRig() {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  void pageOpens() {
    core->backwardInit(platform::BridgeCommand{1, "backwardInit", nlohmann::json::array()});
  }
  void sessionStarts() {
    core->setActive(false);
    core->portCheck();
  }
  relay::Sessions& sessions() { return core->relay().sessions(); }
  std::shared_ptr<FakeUdpSocket> wifi() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions().session()->wifiSocket);
  }
  std::shared_ptr<FakeUdpSocket> fakePlayer() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions().session()->fakePlayerSocket);
  }
  // A WiFi player on `port` says hello and logs in as `name`.
  void joins(std::uint16_t port, std::string_view name) {
    wifi()->deliver(relay::UnconnectedPing::build(1, 7), kPlayerHost, port);
    wifi()->deliver(frame(login(name)), kPlayerHost, port);
    queue.runPending();
  }

  testing::Log log;
  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  testing::NoHttp http;
  testing::LogScriptSink script{log};
  testing::StubDevice device;
  testing::LogUrlOpener opener{log};
  testing::LogAudioPlayer player{log};
  platform::Settings settings;
  std::filesystem::path dataDir = testing::CoreFixture::makeDataDir();
  platform::Documents documents{dataDir};
  server::ModuleObjects modules = server::initializeModule();
  testing::WorldTable table{kGamePort};
  ListedInterfaces interfaces;
  platform::UnavailableDnsSd dnssd;
  platform::fake::FakeSignInClient signInClient;
  std::unique_ptr<Core> core;
};

const std::vector<InterfaceAddress> kOneInterface = {{"lo", true, true, "127.0.0.1"},
                                                     {"eth0", true, false, kPlayerHost}};

TEST(ConsoleLines, EachEventGivesItsLineAndNoSecretShows) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    std::vector<InterfaceAddress> interfaces;
    std::function<void(ConsoleRig&)> events;
    Level level;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"waiting for the world",
       {},
       kOneInterface,
       [](ConsoleRig& r) { r.pageOpens(); },
       Level::info,
       "waiting for the world on 127.0.0.1:19132"},
      {"the one address is picked",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         r.sessionStarts();
       },
       Level::info,
       "session started: players on the network join at 127.0.0.9:19132"},
      {"two interfaces: the pick is told",
       {},
       {{"eth0", true, false, kPlayerHost}, {"wlan0", true, false, "127.0.0.10"}},
       [](ConsoleRig& r) { r.pageOpens(); },
       Level::info,
       "picked 127.0.0.9 (eth0) for players on the network; also here: 127.0.0.10 (wlan0). Set "
       "wifiInterface"},
      {"unknown interface",
       {{"wifiInterface", "wlan9"}},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         r.sessionStarts();
       },
       Level::error,
       "no network interface matches the wifiInterface setting \"wlan9\" (interfaces here: eth0). Set "
       "wifiInterface to one of them, or remove it"},
      {"address not of this machine",
       {{"wifiAddress", "10.9.8.7"}},
       kOneInterface,
       [](ConsoleRig& r) { r.pageOpens(); },
       Level::error,
       "the wifiAddress setting 10.9.8.7 is not an address of this machine (its addresses: 127.0.0.9 "
       "(eth0))"},
      {"busy players' port",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.udp.failBind(19132, std::make_error_code(std::errc::address_in_use));
         r.sessionStarts();
       },
       Level::error,
       "players on the network cannot join: cannot listen on 127.0.0.9:19132: Address already in use"},
      {"the game does not answer yet",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.fakePlayer()->deliverError(platform::UdpErrc::receiveTimeout);
         r.queue.runPending();
       },
       Level::info,
       "the game at 127.0.0.1:19132 has not answered the fake player's login yet; retrying"},
      {"no game on the port",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.fakePlayer()->deliverError(std::make_error_code(std::errc::connection_refused));
         r.queue.runPending();
       },
       Level::error,
       "no game answers on 127.0.0.1:19132 (Connection refused): the session ends"},
      {"a player joins",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
       },
       Level::info,
       "Alex joined (127.0.0.9:40000 over the network)"},
      {"a name taken",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         r.core->relay().players().find(players::wifiKey(kPlayerHost, 40000))->gotInfo =
             true;  // in the world
         r.joins(40001, "Alex");
       },
       Level::info,
       "Alex2 joined (127.0.0.9:40001 over the network), as the name Alex is taken"},
      {"a player leaves",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         r.wifi()->deliver(frame(Bytes{0x15}), kPlayerHost, 40000);
       },
       Level::info,
       "Alex left (127.0.0.9:40000 over the network)"},
      {"refused: banned",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.core->banList().entries().set("0011223344556677", "alex");
         r.sessionStarts();
         r.joins(40000, "Alex");
       },
       Level::info,
       "refused Alex (127.0.0.9:40000 over the network): banned as alex; type .unban alex"},
      {"refused: player limit",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.core->sessionEvents().values().owner.playerJoinLimit = 1;
         r.joins(40000, "Alex");
       },
       Level::info,
       "refused Alex (127.0.0.9:40000 over the network): the player limit of 1 is reached"},
      {"refused by the game: an older game",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         const auto alex = r.core->relay().players().find(players::wifiKey(kPlayerHost, 40000));
         util::ByteWriter status;
         status.u8(0x90).u32be(1);  // PLAY_STATUS: the client is outdated
         std::static_pointer_cast<FakeUdpSocket>(alex->serverSocket)
             ->deliver(frame(status.take()), "127.0.0.1", kGamePort);
       },
       Level::info,
       "the game refused Alex (127.0.0.9:40000 over the network): the player's game is older"},
      {"a secret as a name is masked",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, kStoredDataKey);
       },
       Level::info,
       "[hidden] joined (127.0.0.9:40000 over the network)"},
      {"session end",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.core->setActive(true);
       },
       Level::info,
       "session ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::RecordingSink recorder;
    util::log::ScopedSink scoped(recorder.sink(), Level::debug);
    {
      ConsoleRig rig(c.settings, c.interfaces);
      c.events(rig);
    }
    const auto records = recorder.records();
    const auto found = std::find_if(records.begin(), records.end(), [&](const util::log::Record& r) {
      return r.text.find(c.expected) != std::string::npos;
    });
    ASSERT_NE(found, records.end()) << "lines:\n" << recorder.allText();
    EXPECT_EQ(found->level, c.level);
    const std::string all = recorder.allText();
    for (const std::string& secret : {kStoredDataKey, kPageInitKey})
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
}

// A page coming to the front without a session behind it says nothing of a session ending.
TEST(ConsoleLines, NoSessionEndWithoutASession) {
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink(), Level::debug);
  ConsoleRig rig({}, kOneInterface);
  rig.core->setActive(false);
  rig.core->setActive(true);
  EXPECT_EQ(recorder.allText().find("session"), std::string::npos) << recorder.allText();
}

}  // namespace
}  // namespace zarn::app
