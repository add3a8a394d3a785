// Object lifetimes where a callback ends its owner: the session ended from inside a datagram of
// its own socket, removal and disconnect timers that outlive their record or session, and work
// posted by the relay that runs after the Core is gone. A whole Core on the fake UDP facility and
// a manual clock, so the real packet rules and wiring take part.
#include <gtest/gtest.h>

#include "app/core.h"
#include "core_fixture.h"
#include "platform/fake/fake_udp.h"
#include "relay/raknet_datagrams.h"
#include "util/bytes.h"

namespace zarn::app {
namespace {

using platform::fake::FakeUdpSocket;
using testing::Log;
using util::Bytes;
using namespace std::chrono_literals;

constexpr std::uint16_t kGamePort = 19132;
const std::string kPlayerHost = "127.0.0.9";

struct NoInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

// One data frame holding one unwrapped inner packet.
Bytes frame(std::uint8_t packetId) {
  util::ByteWriter w;
  w.u8(0x84).u24le(3).u8(0x00).u16be(8).u8(packetId);
  return w.take();
}

class CoreLifetime : public ::testing::Test {
 protected:
  CoreLifetime() {
    core = std::make_unique<Core>(
        PlatformServices{queue, udp, http, script, device, opener, player, settings, documents, "/pages",
                         [](int) {}, table, interfaces, dnssd, signInClient},
        modules);
    core->protocol().getFailsafeData();
    core->protocol().loadProtocolConfig(false);
    core->hosting().loadHostingConfig();
    EXPECT_TRUE(core->hosting().localWiFiOn());
    core->setActive(false);
    core->portCheck();  // the world is in the table: a session starts
  }
  ~CoreLifetime() override {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  relay::Sessions& sessions() { return core->relay().sessions(); }
  std::shared_ptr<FakeUdpSocket> fakePlayer() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions().session()->fakePlayerSocket);
  }
  std::shared_ptr<FakeUdpSocket> wifi() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions().session()->wifiSocket);
  }
  // A WiFi player's first datagram: its record, with its own socket towards the game.
  players::PlayerPtr playerFrom(std::uint16_t port) {
    wifi()->deliver(relay::UnconnectedPing::build(1, 7), kPlayerHost, port);
    return core->relay().players().find(players::wifiKey(kPlayerHost, port));
  }

  Log log;
  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  testing::NoHttp http;
  testing::LogScriptSink script{log};
  testing::StubDevice device;
  testing::LogUrlOpener opener{log};
  testing::LogAudioPlayer player{log};
  platform::Settings settings{nlohmann::json{{"wifiAddress", kPlayerHost}, {"gamePort", kGamePort}}};
  std::filesystem::path dataDir = testing::CoreFixture::makeDataDir();
  platform::Documents documents{dataDir};
  server::ModuleObjects modules = server::initializeModule();
  testing::WorldTable table{kGamePort};
  NoInterfaces interfaces;
  platform::UnavailableDnsSd dnssd;
  platform::fake::FakeSignInClient signInClient;
  std::unique_ptr<Core> core;
};

TEST_F(CoreLifetime, GameDroppingTheFakePlayerEndsTheSessionInsideItsOwnDatagram) {
  ASSERT_TRUE(sessions().worldActive());
  const auto socket = fakePlayer();
  const auto sentBefore = socket->sent().size();
  socket->deliver(frame(0x15), "127.0.0.1", kGamePort);
  queue.runPending();
  EXPECT_FALSE(sessions().worldActive());
  EXPECT_EQ(sessions().session(), nullptr);
  EXPECT_TRUE(socket->isClosed());
  EXPECT_EQ(socket->sent().size(), sentBefore);  // no acknowledgement from a closed session
  queue.advanceSeconds(30);

  // The world's socket stays: the next pass pings it rather than start a session on a game that
  // may be closing; once the game has answered, the pass after starts a fresh session on new
  // sockets.
  core->portCheck();
  EXPECT_FALSE(sessions().worldActive());
  const auto pinger = udp.last();
  ASSERT_TRUE(pinger && !pinger->isClosed() && pinger->connectedPeer());
  pinger->deliver(relay::UnconnectedPing::build(1, 7), "127.0.0.1", kGamePort);  // no answer
  core->portCheck();
  EXPECT_FALSE(sessions().worldActive());
  util::Bytes pong(35, 0);
  pong[0] = relay::kIdUnconnectedPong;
  pinger->deliver(pong, "127.0.0.1", kGamePort);
  core->portCheck();
  ASSERT_TRUE(sessions().worldActive());
  EXPECT_NE(fakePlayer(), socket);
}

TEST_F(CoreLifetime, ANewSessionStartsWithoutTheLastWorldsValues) {
  auto& values = core->sessionEvents().values();
  values.worldSeed = 777;
  values.owner.globalPositionLock = true;
  core->setActive(true);  // the session ends
  core->setActive(false);
  core->portCheck();  // and the next one starts
  ASSERT_TRUE(sessions().worldActive());
  EXPECT_EQ(core->sessionEvents().values().worldSeed, 0);
  EXPECT_FALSE(core->sessionEvents().values().owner.globalPositionLock);
  // They are the running session's own.
  EXPECT_EQ(&core->sessionEvents().values(), &sessions().session()->values);
}

TEST_F(CoreLifetime, RemovalTimersAfterTheRecordOrTheSessionLeft) {
  // A player that leaves before its removal timer fires; a newcomer on the same port later.
  const auto leaving = playerFrom(40000);
  ASSERT_TRUE(leaving);
  wifi()->deliver(frame(0x15), kPlayerHost, 40000);
  queue.advanceSeconds(1.5);  // his client, asked whether the leave was his, says nothing more
  EXPECT_EQ(core->relay().players().find(leaving->chp), nullptr);
  queue.advanceSeconds(3.5);
  const auto newcomer = playerFrom(40000);
  ASSERT_TRUE(newcomer);
  // The game takes its connection, so the handshake deadline does not remove it either.
  std::static_pointer_cast<FakeUdpSocket>(newcomer->serverSocket)
      ->deliver(util::Bytes{0x08}, "127.0.0.1", 19132);
  queue.advanceSeconds(6);  // the leaver's timer would have fired here
  EXPECT_EQ(core->relay().players().find(newcomer->chp), newcomer);

  // The page comes to the front: the session ends with records, sockets and receive time-outs.
  const auto pinger = playerFrom(40001);
  const auto socket = fakePlayer();
  core->setActive(true);
  EXPECT_EQ(sessions().session(), nullptr);
  EXPECT_EQ(core->relay().players().size(), 0u);
  EXPECT_TRUE(socket->isClosed());
  EXPECT_TRUE(pinger->serverSocket->isClosed());
  EXPECT_EQ(queue.activeTimers(), 0u);
  queue.advanceSeconds(30);
}

TEST_F(CoreLifetime, DisconnectTimerAfterTheSessionEnded) {
  const auto banned = playerFrom(40002);
  ASSERT_TRUE(banned);
  core->chat().sendDisconnectMessage(banned, "Bye", false);
  const auto toPlayer = wifi();
  const auto toGame = std::static_pointer_cast<FakeUdpSocket>(banned->serverSocket);
  const auto playerSent = toPlayer->sent().size();
  const auto gameSent = toGame->sent().size();
  core->setActive(true);
  queue.advanceSeconds(2);
  // Both sockets closed with the session: the timer's closing packets go nowhere.
  EXPECT_EQ(toPlayer->sent().size(), playerSent);
  EXPECT_EQ(toGame->sent().size(), gameSent);
}

TEST_F(CoreLifetime, FailuresPostedByTheRelayAreDroppedOnceTheCoreIsGone) {
  const auto socket = fakePlayer();
  wifi()->failSend(std::make_error_code(std::errc::connection_refused));
  socket->deliverError(std::make_error_code(std::errc::connection_refused));
  core.reset();
  queue.runPending();
  queue.advanceSeconds(30);
  EXPECT_TRUE(socket->isClosed());
}

}  // namespace
}  // namespace zarn::app
