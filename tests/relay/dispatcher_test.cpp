#include "relay/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fakes/raknet_frames.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "relay/raknet_datagrams.h"
#include "relay_test_support.h"
#include "util/hex.h"
#include "util/log.h"

namespace zarn::relay {
namespace {

using platform::fake::FakeUdpSocket;
using util::Bytes;
using util::dataFromHexString;
using namespace std::chrono_literals;

struct EmptyTable : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override {
    return std::vector<platform::UdpTableEntry>{};
  }
};
struct NoInterfaces : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

Bytes pong(std::string_view text) {
  return fakes::buildPong(text);
}

const std::string kGame = "127.0.0.1";
constexpr std::uint16_t kGamePort = 19132;
const Bytes kRequest1 = dataFromHexString("05 00FFFF00FEFEFEFEFDFDFDFD12345678 07 0000");
const Bytes kReply1 = dataFromHexString("06 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788 00 05D4");
const Bytes kRequest2 =
    dataFromHexString("07 00FFFF00FEFEFEFEFDFDFDFD12345678 04 80FFFFFE 4ABC 05D4 0000C11E47C11E47");
const Bytes kReply2 = dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678");
// A reliable frame holding the connection request, and the game's acceptance of it.
const Bytes kConnectionRequest = dataFromHexString("84 000000 40 0048 000000 09 0000C11E47C11E47");
const Bytes kAccepted = dataFromHexString("84 000000 40 0008 000000 10");
// The disconnection notification the relay closes a connection with, in the player's name.
const Bytes kClosedAtGame = dataFromHexString("84 000000 00 0008 15");

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    ids.PACKET_ENCAP_IN_ON = 1;
    ids.PACKET_ENCAP_OUT_ON = 1;
    ids.PACKET_ENCAP_PACKET = 0x8E;
    ids.LOGIN_PACKET = 0x8F;
    ids.BATCH_PACKET = 0x92;
    ids.START_GAME_PACKET = 0x95;
    switches.localWiFiOn = true;
    sessions.setDatagramSink(&dispatcher);
    sessions.setRandom(&random);
  }

  // A WiFi player from host:port through the handshake to the game's acceptance of his connection
  // request; the record's socket towards the game.
  std::shared_ptr<platform::fake::FakeUdpSocket> acceptedConnection(const std::string& host,
                                                                    std::uint16_t port) {
    wifi()->deliver(kRequest1, host, port);
    const auto socket = fakeOf(players.find(players::wifiKey(host, port))->serverSocket);
    socket->deliver(kReply1, kGame, kGamePort);
    wifi()->deliver(kRequest2, host, port);
    socket->deliver(kReply2, kGame, kGamePort);
    wifi()->deliver(kConnectionRequest, host, port);
    socket->deliver(kAccepted, kGame, kGamePort);
    return socket;
  }

  // The dispatcher admits new sources within `admission`, which follows the records that leave.
  void admitWithin(players::RecordAdmission& admission) {
    dispatcher.setAdmission(&admission, 0);
    players.setRemovalListener([this, &admission](const std::string& key) {
      admission.removed(key);
      dispatcher.admissionChanged();
    });
  }

  // The protocol entries as the dispatcher sees them: fixed pong texts, recorded fallbacks.
  struct Protocol final : ProtocolSelection {
    explicit Protocol(std::vector<std::string>& c) : calls(c) {}
    void loadProtocolConfig(bool next) override {
      calls.push_back(next ? "loadProtocolConfig(next)" : "load");
    }
    PongTexts pongTexts() const override { return PongTexts{"MCPE", "MCPE;;"}; }
    std::vector<std::string>& calls;
  };

  std::shared_ptr<FakeUdpSocket> fake() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions.session()->fakePlayerSocket);
  }
  std::shared_ptr<FakeUdpSocket> wifi() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions.session()->wifiSocket);
  }
  static std::shared_ptr<FakeUdpSocket> fakeOf(const platform::UdpSocketPtr& s) {
    return std::static_pointer_cast<FakeUdpSocket>(s);
  }
  void fromGame(const Bytes& d) {
    fake()->deliver(d, kGame, kGamePort);
    queue.runPending();
  }
  Bytes lastSent() { return fake()->sent().back().data; }
  // Reads a relay socket as the relay server does while hosting: the switch, then each message,
  // framed for the test (the type byte, the sender id up to ':', the payload), on to the
  // remote-player path.
  struct RelayListener final : DatagramHandler {
    explicit RelayListener(Sessions& s) : sessions(s) {}
    void datagrams(platform::UdpSocket& socket, std::span<const platform::ReceivedDatagram> batch) override {
      for (const platform::ReceivedDatagram& d : batch) {
        if (socket.isClosed()) break;
        DatagramSink& sink = sessions.datagramSink();
        if (!sink.switchedOn(RemoteListener::relayServer)) continue;
        const std::string_view text(reinterpret_cast<const char*>(d.data.data()), d.data.size());
        const auto colon = text.find(':');
        const platform::UdpSocketPtr held = listening;
        sink.remotePlayerDatagram(held, RemoteListener::relayServer, d, d.data.subspan(colon + 1),
                                  text.substr(1, colon - 1), d.data[0]);
      }
    }
    Sessions& sessions;
    platform::UdpSocketPtr listening;
  };
  // A relay socket of a session hosted through the relay server (switched on).
  std::shared_ptr<FakeUdpSocket> hostThroughRelay() {
    const auto srv = fakeOf(sessions.createSocket(relayListener));
    switches.internetOn = true;
    recorded.relayServer.hosting = true;
    relayListener.listening = srv;
    srv->receiveOnce();
    return srv;
  }
  // An unconnected ping as payload text: what a relay player's first message must be.
  static std::string pingText() {
    const Bytes ping = UnconnectedPing::build(1, 7);
    return std::string(ping.begin(), ping.end());
  }
  static Bytes relayMessage(std::uint8_t type, std::string_view rest) {
    Bytes b = util::toBytes(rest);
    b.insert(b.begin(), type);
    return b;
  }
  // What the game heard from the record under `key`, as text.
  std::vector<std::string> gameHeardFrom(const std::string& key) {
    std::vector<std::string> out;
    if (const auto record = players.find(key))
      for (const auto& s : fakeOf(record->serverSocket)->sent()) out.push_back(util::asString(s.data));
    return out;
  }
  // Answers every step of the script as the game would.
  void logIn() {
    fromGame(pong("MCPE;world;45;0.14.0;1;4"));
    fromGame(dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678"));
    fromGame(dataFromHexString("84 050000 40 0008 000000 10"));
    fromGame(AckDatagram::build(sessions.session()->handshakeAckSequence));
  }

  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  EmptyTable table;
  NoInterfaces interfaces;
  players::PlayerRegistry players;
  config::ProtocolPacketIds ids;
  config::HostingSwitches switches;
  // ping -> 1C, request 2 -> 08, connection request -> 10 among the packets, frame -> ACK.
  std::vector<config::HandshakeStep> steps = {
      {"01 00000000 000C2BB3 00FFFF00FEFEFEFEFDFDFDFD12345678", "1C", false},
      {"07 00FFFF00FEFEFEFEFDFDFDFD12345678 04 80FFFFFE 4ABC 05D4 0000 0000 0000 0000", "08", false},
      {"84 000000 40 0090 000000 09 0000000000000000 0000000000000000 00", "10", true},
      {"84 000000 60 0008 010000 000000 00 13", "ACK", false},
  };
  // Counts up from 0x101.
  struct CountingRandom final : RandomSource {
    std::uint32_t next() override { return ++last; }
    std::uint32_t last = 0x100;
  } random;
  RelaySettings settings{.wifiAddress = "127.0.0.3"};
  testing::RecordingPaths recorded;
  std::vector<std::string>& calls = recorded.calls;
  Protocol protocol{calls};
  testing::CountingHandler strays;
  Sessions sessions{{queue, udp, table, interfaces}, players, steps, settings, recorded.signIn};
  RelayListener relayListener{sessions};
  codec::FrameCodec codec{ids, {}, &sessions.drops()};
  Injection injection{players, ids, sessions, recorded.relayServer};
  Dispatcher dispatcher{queue, sessions, players,  codec,           injection,
                        steps, switches, protocol, recorded.paths()};
};

TEST_F(DispatcherTest, FakePlayerLogsInStepByStep) {
  sessions.worldStart();
  ASSERT_EQ(fake()->sent().size(), 1u);
  EXPECT_EQ(lastSent(), dataFromHexString(steps[0].data));
  EXPECT_EQ(fake()->pendingTimeout(), 4s);

  fromGame(pong("MCPE;world;45;0.14.0;1;4"));
  const Bytes request2 = lastSent();
  ASSERT_EQ(request2.size(), 34u);
  EXPECT_EQ(util::stringWithHexFromData(util::ByteView(request2).subspan(26)), "0000010100000102");

  fromGame(dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678"));
  // Frames of the fake player are numbered from 1.
  EXPECT_EQ(util::stringWithHexFromData(util::ByteView(lastSent()).first(4)), "84010000");

  // A frame holding 0x10 is acknowledged with its own number and matches the wait84 step.
  fromGame(dataFromHexString("84 050000 40 0008 000000 10"));
  const auto& sent = fake()->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].data, AckDatagram::build(5));
  EXPECT_EQ(util::stringWithHexFromData(util::ByteView(lastSent()).first(4)), "84020000");
  EXPECT_EQ(sessions.session()->handshakeAckSequence, 2u);

  // An acknowledgement that ends one below the awaited number does not count.
  fromGame(dataFromHexString("C0 0001 01 010000"));
  EXPECT_FALSE(sessions.session()->login.fakePlayerLoggedIn());
  fromGame(dataFromHexString("C0 0001 01 020000"));
  EXPECT_TRUE(sessions.session()->login.fakePlayerLoggedIn());
  EXPECT_EQ(calls, std::vector<std::string>{"endBTSession"});
  EXPECT_EQ(fake()->pendingTimeout(), 10s);

  // Frames after the login are still acknowledged; ten quiet seconds end the session.
  const std::size_t before = fake()->sent().size();
  fromGame(dataFromHexString("84 060000 00 0048 00 0000000000000001"));
  EXPECT_EQ(fake()->sent().size(), before + 1);
  EXPECT_EQ(lastSent(), AckDatagram::build(6));
  queue.advance(9s);
  EXPECT_NE(sessions.session(), nullptr);
  queue.advance(1s);
  EXPECT_EQ(sessions.session(), nullptr);
  EXPECT_FALSE(sessions.worldActive());
}

TEST_F(DispatcherTest, LoginStartsTheHostingPathsItsSwitchesAskFor) {
  struct Case {
    bool internetOn, localBTOn, signedIn;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {false, false, false, {"endBTSession"}},
      {false, true, true, {"hostBT"}},
      {true, true, false, {"hostBT"}},  // the relay server needs somebody signed in
      {true, false, true, {"hostInternet", "endBTSession"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.internetOn << c.localBTOn << c.signedIn);
    calls.clear();
    switches.internetOn = c.internetOn;
    switches.localBTOn = c.localBTOn;
    recorded.signIn.person =
        c.signedIn ? std::optional(players::OwnerIdentity{"1077", "Nick", std::nullopt}) : std::nullopt;
    sessions.worldStart();
    logIn();
    EXPECT_TRUE(sessions.session()->login.fakePlayerLoggedIn());
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(DispatcherTest, LoginTimeOutsAndRefusal) {
  sessions.worldStart();
  // Silence: step 0 again every 4 s, unchanged.
  queue.advance(4s);
  ASSERT_EQ(fake()->sent().size(), 2u);
  EXPECT_EQ(lastSent(), dataFromHexString(steps[0].data));
  EXPECT_EQ(fake()->pendingTimeout(), 4s);

  // A pong that does not admit us: step 0 again one second later.
  fromGame(pong("MCPE;;45"));
  EXPECT_EQ(fake()->pendingTimeout(), 1s);
  queue.advance(1s);
  EXPECT_EQ(fake()->sent().size(), 3u);
  EXPECT_EQ(lastSent(), dataFromHexString(steps[0].data));

  // Silence at a later step: next protocol entry, session stopped without closing anything.
  fromGame(pong("MCPE;w"));
  const auto socket = fake();
  queue.advance(4s);
  EXPECT_EQ(calls, std::vector<std::string>{"loadProtocolConfig(next)"});
  EXPECT_FALSE(sessions.worldActive());
  EXPECT_FALSE(socket->isClosed());
  EXPECT_FALSE(socket->receivePending());

  // The game's port refusing ends the session.
  sessions.worldStart();
  fake()->deliverError(std::make_error_code(std::errc::connection_refused));
  queue.runPending();
  EXPECT_EQ(sessions.session(), nullptr);
}

// The console says what the login opened to players on the network, and a game that stops
// answering is a state that the next login ends.
TEST_F(DispatcherTest, TheLoginSaysWhatPlayersOnTheNetworkMeetAndEndsTheGamesSilence) {
  struct Case {
    const char* name;
    std::function<void(Session&)> portState;
    std::string line;
    std::vector<std::string> absent;
    bool networkOn = true;  // the active configuration's "on the network"
  };
  const platform::UdpTableEntry world{"0.0.0.0", 19132, 77, false};
  const Case cases[] = {
      {"the players' port is open",
       [](Session&) {},
       "the fake player logged into the world: players on the network can join at 127.0.0.3:",
       {}},
      {"the players' port is busy",
       [](Session& s) { s.wifiSocket.reset(); },
       "the fake player logged into the world; players on the network still cannot join (see above)",
       {}},
      {"the game's world socket is another user's, on every address",
       [&](Session& s) {
         s.wifiSocket.reset();
         s.worldBeside = WorldBeside{world, {platform::SharingRefusal::anotherUser, {}, {}}};
       },
       "the fake player logged into the world; players on the network reach the game directly, past the "
       "host's rules",
       {"cannot join"}},
      {"the network switched off",
       [](Session&) {},
       "the fake player logged into the world; players on the network are turned away by the host's "
       "configuration (\"on the network\" is off in the active hosting configuration); no other way in is "
       "open",
       {"can join"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switches.localWiFiOn = c.networkOn;
    util::log::RecordingSink recorder;
    util::log::ScopedSink scoped(recorder.sink(), util::log::Level::debug);
    sessions.worldStart();
    fake()->deliverError(std::make_error_code(std::errc::connection_refused));
    queue.runPending();
    sessions.worldStart();
    c.portState(*sessions.session());
    logIn();
    const auto records = recorder.records();
    const auto silent = std::find_if(records.begin(), records.end(), [](const util::log::Record& r) {
      return r.text.starts_with("no game answers on") && r.state == util::log::states::gameSilent;
    });
    ASSERT_NE(silent, records.end()) << recorder.allText();
    const auto ended = std::find_if(silent, records.end(), [](const util::log::Record& r) {
      return r.ended && r.state == util::log::states::gameSilent;
    });
    EXPECT_NE(ended, records.end()) << "the game answers again, and its silence is not ended";
    EXPECT_NE(recorder.allText().find(c.line), std::string::npos) << recorder.allText();
    for (const std::string& text : c.absent)
      EXPECT_EQ(recorder.allText().find(text), std::string::npos) << recorder.allText();
  }
}

TEST_F(DispatcherTest, IndexOutsideTheScriptAfterAShorterEntry) {
  sessions.worldStart();
  fromGame(pong("MCPE;w"));
  sessions.session()->login.setHandshakeStepIndex(-1);
  fromGame(dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678"));
  steps.resize(1);  // a shorter entry loaded meanwhile
  sessions.session()->login.setHandshakeStepIndex(3);
  fromGame(AckDatagram::build(0));
  EXPECT_EQ(fake()->pendingTimeout(), 4s);
  queue.advance(4s);
  EXPECT_EQ(calls, std::vector<std::string>{"loadProtocolConfig(next)"});
}

TEST_F(DispatcherTest, WifiPlayerGetsItsOwnSocketAndAnswersBack) {
  sessions.worldStart();
  const Bytes ping = UnconnectedPing::build(1, 7);
  wifi()->deliver(ping, "127.0.0.9", 40000);
  const auto record = players.find("WIFI:127.0.0.9:40000");
  ASSERT_TRUE(record);
  const auto server = fakeOf(record->serverSocket);
  ASSERT_EQ(server->connects().size(), 1u);
  EXPECT_EQ(server->connects()[0], (FakeUdpSocket::Endpoint{kGame, kGamePort}));
  ASSERT_EQ(server->sent().size(), 1u);
  EXPECT_EQ(server->sent()[0].data, ping);
  EXPECT_TRUE(server->receivePending());
  EXPECT_TRUE(wifi()->receivePending());

  // A data frame no rule touches goes to the game byte for byte, and the game's answers back.
  const Bytes frame = dataFromHexString("84 000000 60 0018 000000 000000 00 8E A0 01");
  wifi()->deliver(frame, "127.0.0.9", 40000);
  EXPECT_EQ(server->sent().back().data, frame);
  for (const Bytes& answer : {pong("MCPE;w"), dataFromHexString("84 090000 00 0010 8E A1")}) {
    server->deliver(answer, kGame, kGamePort);
    ASSERT_FALSE(wifi()->sent().empty());
    const auto& back = wifi()->sent().back();
    EXPECT_EQ(back.data, answer);
    EXPECT_EQ(back.to, (FakeUdpSocket::Endpoint{"127.0.0.9", 40000}));
    EXPECT_EQ(back.timeout, 1s);
  }
  // A socket that belongs to nobody: dropped, still receiving.
  const auto stray = fakeOf(sessions.createSocket(strays));
  stray->receiveOnce();
  const auto sentBefore = wifi()->sent().size();
  stray->deliver(pong("x"), kGame, kGamePort);
  EXPECT_EQ(wifi()->sent().size(), sentBefore);
  EXPECT_TRUE(stray->receivePending());
}

TEST_F(DispatcherTest, NewSourcesGetRecordsOnlyWithinTheBounds) {
  players::RecordAdmission admission(
      {.maxPlayers = 2, .handshakeMargin = 3, .maxRecordsPerSource = 2, .handshakeTimeout = 5s});
  std::int32_t playerLimit = 0;
  admission.followPlayerLimit(&playerLimit);
  admission.followPlayers([&](const std::string& key) {
    const auto r = players.find(key);
    return r && r->gotInfo;
  });
  admitWithin(admission);
  sessions.worldStart();
  const Bytes request1 = dataFromHexString("05 00FFFF00FEFEFEFEFDFDFDFD12345678 07 0000");
  const Bytes ping = UnconnectedPing::build(1, 7);
  const auto record = [&](const char* host, std::uint16_t port) {
    return players.find(players::wifiKey(host, port));
  };
  const auto from = [&](const char* host, std::uint16_t port) {
    wifi()->deliver(request1, host, port);
    return record(host, port);
  };
  const auto inWorld = [&](const char* host, std::uint16_t port) {
    players.setGotInfo(record(host, port), true);
  };
  const auto& drops = sessions.drops();
  using util::DropReason;

  // One source, many ports: its share only. Each newcomer takes the place of the source's oldest
  // record, so a source (or whoever forges it) competes with itself alone.
  const auto firstOfFive = from("127.0.0.5", 1);
  for (std::uint16_t port = 2; port <= 6; ++port) EXPECT_TRUE(from("127.0.0.5", port));
  EXPECT_EQ(players.size(), 3u);  // the owner and two
  EXPECT_TRUE(record("127.0.0.5", 5) && record("127.0.0.5", 6));
  EXPECT_TRUE(fakeOf(firstOfFive->serverSocket)->isClosed());
  EXPECT_EQ(admission.recordsOf("127.0.0.5"), 2u);
  // A source whose share is all players in the world gets no more.
  inWorld("127.0.0.5", 5);
  inWorld("127.0.0.5", 6);
  EXPECT_FALSE(from("127.0.0.5", 7));
  EXPECT_EQ(drops.count(DropReason::sourceBounds), 1u);

  // Places in all: two players and a margin of three. When they are taken, a newcomer (a ping or
  // a connection start) takes the place of the oldest record that only pinged, else of the oldest
  // record that is not a player.
  EXPECT_TRUE(from("127.0.0.6", 1));
  EXPECT_TRUE(from("127.0.0.7", 1));
  EXPECT_TRUE(from("127.0.0.8", 1));
  EXPECT_EQ(admission.records(), 5u);
  wifi()->deliver(ping, "127.0.0.9", 1);
  EXPECT_TRUE(record("127.0.0.9", 1));
  EXPECT_FALSE(record("127.0.0.6", 1));
  EXPECT_TRUE(from("127.0.0.10", 1));
  EXPECT_FALSE(record("127.0.0.9", 1));
  EXPECT_TRUE(record("127.0.0.7", 1));
  EXPECT_TRUE(from("127.0.0.12", 1));
  EXPECT_FALSE(record("127.0.0.7", 1));
  EXPECT_TRUE(record("127.0.0.5", 5) && record("127.0.0.5", 6));
  EXPECT_EQ(drops.count(DropReason::noPlace), 0u);
  // A player in the world never gives way: with every place a player's, a newcomer is refused.
  for (const char* host : {"127.0.0.8", "127.0.0.10", "127.0.0.12"}) inWorld(host, 1);
  EXPECT_FALSE(from("127.0.0.11", 1));
  wifi()->deliver(ping, "127.0.0.11", 2);
  EXPECT_FALSE(record("127.0.0.11", 2));
  EXPECT_EQ(drops.count(DropReason::noPlace), 2u);
  EXPECT_EQ(admission.records(), 5u);

  // The host's player limit sets the number of players.
  playerLimit = 1;
  EXPECT_EQ(admission.maxRecords(), 4u);
  sessions.worldEnd(SessionEndReason::worldClosed);
  EXPECT_EQ(admission.records(), 0u);
  EXPECT_EQ(queue.activeTimers(), 0u);
}

TEST_F(DispatcherTest, NoStrayOrPingerOrAbandonedHandshakeKeepsAConnectionOut) {
  players::RecordAdmission admission({.maxPlayers = 1,
                                      .handshakeMargin = 1,
                                      .maxRecordsPerSource = 2,
                                      .handshakeTimeout = 5s,
                                      .holdBack = 30s});
  admitWithin(admission);
  sessions.worldStart();
  const Bytes ping = UnconnectedPing::build(1, 7);
  const Bytes request1 = dataFromHexString("05 00FFFF00FEFEFEFEFDFDFDFD12345678 07 0000");
  const Bytes reply2 = dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678");
  const auto& drops = sessions.drops();
  using util::DropReason;
  const auto record = [&](const char* host, std::uint16_t port) {
    return players.find(players::wifiKey(host, port));
  };

  // A new source's first datagram must start a connection or ask for a pong, whole.
  struct Case {
    const char* name;
    Bytes first;
  };
  const Case strays[] = {{"stray byte", {0x42}},
                         {"data frame", dataFromHexString("84 000000 60 0018 000000 000000 00 8E A0 01")},
                         {"bare 0x05", {0x05}},
                         {"bare ping id", {0x01, 0, 0, 0}},
                         {"request 2", dataFromHexString("07 00FFFF00FEFEFEFEFDFDFDFD12345678 04")}};
  for (const Case& c : strays) {
    SCOPED_TRACE(c.name);
    wifi()->deliver(c.first, "127.0.0.20", 1);
    EXPECT_FALSE(record("127.0.0.20", 1));
  }
  EXPECT_EQ(drops.count(DropReason::notAConnectionStart), std::size(strays));
  EXPECT_EQ(udp.connectedTo(kGame, kGamePort).size(), 1u);  // the fake player's alone

  // Pingers hold the places only until somebody else needs one: a newcomer takes the place of the
  // oldest pinger, whose socket closes.
  wifi()->deliver(ping, "127.0.0.21", 1);
  const auto first = record("127.0.0.21", 1);
  queue.advance(1s);
  wifi()->deliver(ping, "127.0.0.22", 1);
  wifi()->deliver(ping, "127.0.0.23", 1);
  ASSERT_TRUE(first && record("127.0.0.23", 1));
  EXPECT_FALSE(record("127.0.0.21", 1));
  EXPECT_TRUE(fakeOf(first->serverSocket)->isClosed());
  wifi()->deliver(request1, "127.0.0.30", 1);
  EXPECT_TRUE(record("127.0.0.30", 1));
  EXPECT_FALSE(record("127.0.0.22", 1));
  // A pinger whose connection starts is the youngest handshake now; a handshake gives way to a
  // newer one, oldest first.
  wifi()->deliver(request1, "127.0.0.23", 1);
  const auto second = record("127.0.0.23", 1);
  wifi()->deliver(request1, "127.0.0.31", 1);
  EXPECT_TRUE(record("127.0.0.31", 1));
  EXPECT_FALSE(record("127.0.0.30", 1));
  EXPECT_EQ(record("127.0.0.23", 1), second);
  EXPECT_EQ(admission.records(), 2u);

  // The game takes one connection; the other never finishes: it leaves 5 s after its connection
  // started, and that connection (address and port) starts none for 30 s; its pings are still
  // answered, and the other ports of its address are not touched.
  fakeOf(record("127.0.0.31", 1)->serverSocket)->deliver(reply2, kGame, kGamePort);
  // It heard our reply 1 (its request 2 came after it): the abandoned handshake is its own.
  fakeOf(second->serverSocket)->deliver(kReply1, kGame, kGamePort);
  wifi()->deliver(kRequest2, "127.0.0.23", 1);
  queue.advance(4999ms);
  EXPECT_EQ(record("127.0.0.23", 1), second);
  queue.advance(1ms);
  EXPECT_FALSE(record("127.0.0.23", 1));
  wifi()->deliver(request1, "127.0.0.23", 1);
  EXPECT_FALSE(record("127.0.0.23", 1));
  EXPECT_EQ(drops.count(DropReason::heldBack), 1u);
  wifi()->deliver(ping, "127.0.0.23", 1);
  const auto heldPinger = record("127.0.0.23", 1);
  ASSERT_TRUE(heldPinger);
  EXPECT_EQ(fakeOf(heldPinger->serverSocket)->sent().size(), 1u);  // the ping went to the game
  wifi()->deliver(request1, "127.0.0.23", 1);                      // but no connection starts
  EXPECT_EQ(fakeOf(heldPinger->serverSocket)->sent().size(), 1u);
  EXPECT_EQ(drops.count(DropReason::heldBack), 2u);
  wifi()->deliver(request1, "127.0.0.23", 2);
  EXPECT_TRUE(record("127.0.0.23", 2));
  // After the hold-back the connection may try again.
  queue.advance(25s);
  wifi()->deliver(request1, "127.0.0.23", 1);
  EXPECT_FALSE(record("127.0.0.23", 1));
  EXPECT_EQ(drops.count(DropReason::heldBack), 3u);
  queue.advance(5s);
  wifi()->deliver(request1, "127.0.0.23", 1);
  EXPECT_TRUE(record("127.0.0.23", 1));
}

TEST_F(DispatcherTest, AConnectionTheGameRefusesByVersionIsNotHeldBack) {
  players::RecordAdmission admission({.handshakeTimeout = 5s, .holdBack = 30s});
  admitWithin(admission);
  sessions.worldStart();
  const Bytes ping = UnconnectedPing::build(1, 7);
  const Bytes request1 = dataFromHexString("05 00FFFF00FEFEFEFEFDFDFDFD12345678 06 0000");
  const Bytes incompatible = dataFromHexString("19 07 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788");
  wifi()->deliver(ping, "127.0.0.40", 1);
  wifi()->deliver(request1, "127.0.0.40", 1);
  const auto refused = players.find(players::wifiKey("127.0.0.40", 1));
  ASSERT_TRUE(refused);
  fakeOf(refused->serverSocket)->deliver(incompatible, kGame, kGamePort);
  EXPECT_EQ(wifi()->sent().back().data, incompatible);  // the client hears why
  // It leaves like a pinger once its time is up, and its next ping and connection come through.
  queue.advance(5s);
  EXPECT_FALSE(players.find(players::wifiKey("127.0.0.40", 1)));
  wifi()->deliver(ping, "127.0.0.40", 1);
  wifi()->deliver(request1, "127.0.0.40", 1);
  const auto again = players.find(players::wifiKey("127.0.0.40", 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(fakeOf(again->serverSocket)->sent().size(), 2u);
  EXPECT_EQ(sessions.drops().count(util::DropReason::heldBack), 0u);
}

TEST_F(DispatcherTest, EveryRefusalByTheGameEndsTheHandshakeWithoutHoldingBack) {
  players::RecordAdmission admission({.handshakeTimeout = 5s, .holdBack = 30s});
  admitWithin(admission);
  sessions.worldStart();
  struct Case {
    const char* name;
    Bytes refusal;
    bool afterConnectionRequest;  // the answer to the connection request, in a frame
  };
  const Case cases[] = {
      {"already connected", dataFromHexString("12 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"), false},
      {"no free incoming connections",
       dataFromHexString("14 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"), false},
      {"banned", dataFromHexString("17 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"), false},
      {"another version", dataFromHexString("19 07 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"),
       false},
      {"recently connected", dataFromHexString("1A 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"),
       false},
      {"no free incoming connections, in a frame", dataFromHexString("84 000000 40 0008 000000 14"), true},
  };
  std::uint16_t port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = players::wifiKey("127.0.0.60", ++port);
    // A player who hears us (his request 2 answers our reply 1), turned away by the game.
    wifi()->deliver(kRequest1, "127.0.0.60", port);
    const auto game = fakeOf(players.find(key)->serverSocket);
    game->deliver(kReply1, kGame, kGamePort);
    wifi()->deliver(kRequest2, "127.0.0.60", port);
    if (c.afterConnectionRequest) {
      game->deliver(kReply2, kGame, kGamePort);
      wifi()->deliver(kConnectionRequest, "127.0.0.60", port);
    }
    ASSERT_TRUE(admission.proved(key));
    game->deliver(c.refusal, kGame, kGamePort);
    EXPECT_EQ(wifi()->sent().back().data, c.refusal);  // he hears why
    // He tries again from the same socket 12 s later, and the game hears him.
    queue.advance(12s);
    EXPECT_EQ(admission.heldBackCount(), 0u);
    wifi()->deliver(kRequest1, "127.0.0.60", port);
    const auto again = players.find(key);
    ASSERT_TRUE(again);
    EXPECT_EQ(fakeOf(again->serverSocket)->sent().back().data, kRequest1);
    // And once more at once, on the record that stayed.
    fakeOf(again->serverSocket)->deliver(c.refusal, kGame, kGamePort);
    wifi()->deliver(kRequest1, "127.0.0.60", port);
    EXPECT_EQ(players.find(key), again);
    EXPECT_EQ(fakeOf(again->serverSocket)->sent().back().data, kRequest1);
  }
  EXPECT_EQ(sessions.drops().count(util::DropReason::heldBack), 0u);
}

TEST_F(DispatcherTest, AConnectionTheGameAcceptedIsClosedAtTheGameUnlessInTheWorld) {
  players::RecordAdmission admission({.handshakeTimeout = 5s, .holdBack = 30s, .loginTime = 10s});
  admission.followPlayers([&](const std::string& key) {
    const auto r = players.find(key);
    return r && r->gotInfo;
  });
  admitWithin(admission);
  sessions.worldStart();
  const auto key = [](std::uint16_t port) { return players::wifiKey("127.0.0.70", port); };
  const auto game = [&](std::uint16_t port) { return fakeOf(players.find(key(port))->serverSocket); };
  const auto accepted = [&](std::uint16_t port) { return acceptedConnection("127.0.0.70", port); };
  const auto idle = accepted(1);
  queue.advance(1s);
  const auto player = accepted(2);
  players.setGotInfo(players.find(key(2)), true);
  queue.advance(1s);
  const auto later = accepted(3);

  // The game refuses a newcomer for want of room: the oldest connection that is not a player's
  // is closed at the game in its name, and the newcomer's retry goes on to the game.
  wifi()->deliver(kRequest1, "127.0.0.70", 4);
  const auto newcomer = game(4);
  newcomer->deliver(kReply1, kGame, kGamePort);
  wifi()->deliver(kRequest2, "127.0.0.70", 4);
  const std::size_t toClients = wifi()->sent().size();
  newcomer->deliver(dataFromHexString("14 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"), kGame,
                    kGamePort);
  // He is not told "server full": his retry gets in.
  EXPECT_EQ(wifi()->sent().size(), toClients);
  EXPECT_EQ(sessions.drops().count(util::DropReason::refusalWithheld), 1u);
  EXPECT_FALSE(players.find(key(1)));
  EXPECT_EQ(idle->sent().back().data, kClosedAtGame);
  EXPECT_TRUE(idle->isClosed());
  EXPECT_TRUE(players.find(key(2)) && players.find(key(3)));
  wifi()->deliver(kRequest1, "127.0.0.70", 4);
  EXPECT_EQ(newcomer->sent().back().data, kRequest1);

  // Ten seconds after its acceptance a connection that is not in the world leaves the same way;
  // the player stays, and a record the game never accepted is not closed there.
  queue.advance(5s);
  // Neither is silent (an idle connection acknowledges what the game sends).
  for (std::uint16_t port : {2, 3}) wifi()->deliver(AckDatagram::build(0), "127.0.0.70", port);
  queue.advance(5s - 1ms);
  EXPECT_TRUE(players.find(key(3)));
  queue.advance(1ms);
  EXPECT_FALSE(players.find(key(3)));
  EXPECT_EQ(later->sent().back().data, kClosedAtGame);
  EXPECT_TRUE(later->isClosed());
  EXPECT_TRUE(players.find(key(2)));
  EXPECT_NE(player->sent().back().data, kClosedAtGame);
  // The newcomer's retry went no further: it left, neither closed at the game nor held back (its
  // new request 1 did not hear us).
  EXPECT_FALSE(players.find(key(4)));
  EXPECT_EQ(newcomer->sent().back().data, kRequest1);
  EXPECT_EQ(admission.heldBackCount(), 0u);
}

// Anybody can send a connection request from a player's address and port. The game answers one
// from a connection it holds with "already connected" (or any other refusal) and keeps his
// connection: so does zarn. Where nothing can give way, a full game's refusal reaches its newcomer.
TEST_F(DispatcherTest, TheGamesAnswerToARequestInAPlayersNameChangesNothingAboutHim) {
  players::RecordAdmission admission({.handshakeTimeout = 5s, .holdBack = 30s, .loginTime = 10s});
  admission.followPlayers([&](const std::string& key) {
    const auto r = players.find(key);
    return r && r->gotInfo;
  });
  admitWithin(admission);
  sessions.worldStart();
  const std::string key = players::wifiKey("127.0.0.75", 7000);
  const auto game = acceptedConnection("127.0.0.75", 7000);
  const auto ann = players.find(key);
  players.setGotInfo(ann, true);

  const Bytes refusals[] = {dataFromHexString("12 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"),
                            dataFromHexString("14 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788"),
                            dataFromHexString("1A 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788")};
  for (const Bytes& refusal : refusals) {
    queue.advance(2s);
    // A forged request 1 and 2, and the game's answers.
    wifi()->deliver(kRequest1, "127.0.0.75", 7000);
    game->deliver(kReply1, kGame, kGamePort);
    wifi()->deliver(kRequest2, "127.0.0.75", 7000);
    game->deliver(refusal, kGame, kGamePort);
    EXPECT_EQ(wifi()->sent().back().data, refusal);  // what the game alone would send his address
  }
  EXPECT_EQ(admission.inProgress(), 0u);  // no handshake deadline for him
  for (int i = 0; i < 4; ++i) {           // he plays on, and so does the game
    queue.advance(6s);
    wifi()->deliver(AckDatagram::build(1), "127.0.0.75", 7000);
    game->deliver(AckDatagram::build(1), kGame, kGamePort);
  }
  EXPECT_EQ(players.find(key), ann);
  EXPECT_NE(game->sent().back().data, kClosedAtGame);
  EXPECT_FALSE(game->isClosed());
  EXPECT_TRUE(admission.accepted(key));
}

TEST_F(DispatcherTest, AHandshakeThatHeardUsOutlastsFreshRequestsFromItsAddress) {
  players::RecordAdmission admission({.maxRecordsPerSource = 4, .handshakeTimeout = 5s});
  admitWithin(admission);
  sessions.worldStart();
  const std::string real = players::wifiKey("127.0.0.80", 50000);
  std::uint16_t port = 1;
  const auto fresh = [&](int n) {
    for (int i = 0; i < n; ++i) {
      wifi()->deliver(kRequest1, "127.0.0.80", port++);
      queue.advance(5ms);
    }
  };
  wifi()->deliver(kRequest1, "127.0.0.80", 50000);
  fakeOf(players.find(real)->serverSocket)->deliver(kReply1, kGame, kGamePort);
  // Fresh requests 1 from the same address take the record's place before its request 2 comes.
  fresh(10);
  EXPECT_FALSE(players.find(real));
  // The request 2 answers the reply that went to this connection: a record again, on to the game.
  wifi()->deliver(kRequest2, "127.0.0.80", 50000);
  const auto record = players.find(real);
  ASSERT_TRUE(record);
  EXPECT_EQ(fakeOf(record->serverSocket)->sent().back().data, kRequest2);
  fresh(200);
  EXPECT_EQ(players.find(real), record);
  EXPECT_EQ(admission.recordsOf("127.0.0.80"), 4u);
  // A request 2 from a connection that was sent no reply 1 makes no record.
  wifi()->deliver(kRequest2, "127.0.0.80", 60000);
  EXPECT_FALSE(players.find(players::wifiKey("127.0.0.80", 60000)));
}

TEST_F(DispatcherTest, ARecordTheGameNoLongerTalksToLeavesWhateverItSends) {
  sessions.worldStart();
  const Bytes ping = UnconnectedPing::build(1, 7);
  const Bytes request1 = dataFromHexString("05 00FFFF00FEFEFEFEFDFDFDFD12345678 07 0000");
  const Bytes reply2 = dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678");
  const Bytes connectedPing = dataFromHexString("84 000000 00 0048 00 0000000000000001");
  // Two finished handshakes that send a stray byte every 5 s; the game keeps one connection.
  for (std::uint16_t port : {1, 2}) {
    wifi()->deliver(ping, "127.0.0.50", port);
    wifi()->deliver(request1, "127.0.0.50", port);
    fakeOf(players.find(players::wifiKey("127.0.0.50", port))->serverSocket)
        ->deliver(reply2, kGame, kGamePort);
  }
  const auto kept = players.find(players::wifiKey("127.0.0.50", 1));
  const auto dropped = players.find(players::wifiKey("127.0.0.50", 2));
  for (int i = 0; i < 8; ++i) {
    queue.advance(5s);
    fakeOf(kept->serverSocket)->deliver(connectedPing, kGame, kGamePort);
    for (std::uint16_t port : {1, 2}) wifi()->deliver(Bytes{0x42}, "127.0.0.50", port);
    // 20 s after the game's last word the record leaves, strays or not.
    EXPECT_EQ(players.find(players::wifiKey("127.0.0.50", 2)) != nullptr, i < 3) << i;
  }
  EXPECT_TRUE(fakeOf(dropped->serverSocket)->isClosed());
  EXPECT_EQ(players.find(players::wifiKey("127.0.0.50", 1)), kept);
}

TEST_F(DispatcherTest, AWifiBatchReachesEverySenderAndTheirCountdownsShareOneTimer) {
  sessions.worldStart();
  const std::size_t timersBefore = queue.activeTimers();
  std::vector<std::string> removed;
  players.setRemovalListener([&](const std::string& key) { removed.push_back(key); });
  const Bytes ping = UnconnectedPing::build(1, 7);
  wifi()->deliverBatch({{ping, {"127.0.0.9", 3}},
                        {ping, {"127.0.0.9", 1}},
                        {ping, {"127.0.0.9", 3}},
                        {ping, {"::1", 2}},
                        {ping, {"127.0.0.9", 4}}});
  const auto three = players.find("WIFI:127.0.0.9:3");
  const auto four = players.find("WIFI:127.0.0.9:4");
  ASSERT_TRUE(three && four && players.find("WIFI:127.0.0.9:1") && players.find("WIFI:::1:2"));
  EXPECT_EQ(fakeOf(three->serverSocket)->sent().size(), 2u);
  EXPECT_TRUE(wifi()->receivePending());
  EXPECT_EQ(queue.activeTimers(), timersBefore + 1);  // one timer for every countdown

  // A record that left the registry hears the game no more, though its socket is still open.
  players.remove(four->chp);
  removed.clear();
  const auto sentBefore = wifi()->sent().size();
  fakeOf(four->serverSocket)->deliver(pong("MCPE;w"), kGame, kGamePort);
  EXPECT_EQ(wifi()->sent().size(), sentBefore);

  // Countdowns due together end in the order they were last started, as one timer each would.
  queue.advance(9999ms);
  EXPECT_TRUE(removed.empty());
  queue.advance(1ms);
  EXPECT_EQ(removed, (std::vector<std::string>{"WIFI:127.0.0.9:1", "WIFI:127.0.0.9:3", "WIFI:::1:2"}));
  EXPECT_TRUE(fakeOf(three->serverSocket)->isClosed());
  EXPECT_EQ(queue.activeTimers(), timersBefore);
}

TEST_F(DispatcherTest, WifiSwitchGatesTheListeningSocket) {
  sessions.worldStart();
  switches.localWiFiOn = false;
  wifi()->deliver(UnconnectedPing::build(1, 7), "127.0.0.9", 40000);
  EXPECT_FALSE(players.find("WIFI:127.0.0.9:40000"));
  EXPECT_TRUE(wifi()->receivePending());
  switches.localWiFiOn = true;
  wifi()->deliver(UnconnectedPing::build(1, 7), "127.0.0.9", 40000);
  EXPECT_TRUE(players.find("WIFI:127.0.0.9:40000"));
}

TEST_F(DispatcherTest, RelayPlayerInfoIsStoredAndNeverForwarded) {
  sessions.worldStart();
  const auto srv = hostThroughRelay();
  const auto& relayed = recorded.relayServer.relayed;
  const auto message = relayMessage;

  // The information alone makes no record; the player's ping does.
  srv->deliver(message(14, "p7:Steve,ses-1"), "127.0.0.5", 5000);
  EXPECT_FALSE(players.find("SRV:p7:127.0.0.5:5000"));
  srv->deliver(message(10, "p7:" + pingText()), "127.0.0.5", 5000);
  srv->deliver(message(14, "p7:Steve,ses-1"), "127.0.0.5", 5000);
  const auto record = players.find("SRV:p7:127.0.0.5:5000");
  ASSERT_TRUE(record);
  EXPECT_EQ(fakeOf(record->serverSocket)->sent().size(), 1u);
  EXPECT_EQ(record->srvClientNick, "Steve");
  EXPECT_EQ(record->srvSes, "ses-1");
  EXPECT_TRUE(srv->receivePending());

  srv->deliver(message(10, "p7:\x01game"), "127.0.0.5", 5000);
  srv->deliver(message(14, "p7:Alex,ses-2"), "127.0.0.5", 5000);
  srv->deliver(message(14, "p7:NoComma"), "127.0.0.5", 5000);
  ASSERT_EQ(fakeOf(record->serverSocket)->sent().size(), 2u);
  EXPECT_EQ(fakeOf(record->serverSocket)->sent()[1].data, util::toBytes("\x01game"));
  EXPECT_EQ(record->srvClientNick, "NoComma");
  EXPECT_EQ(record->srvSes, "ses-2");

  fakeOf(record->serverSocket)->deliver(pong("MCPE;w"), kGame, kGamePort);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(std::get<0>(relayed[0]), "p7");
  EXPECT_EQ(std::get<2>(relayed[0]), 10);

  // Hosting through the relay with "internet_on" off turns its messages away.
  switches.internetOn = false;
  srv->deliver(message(10, "p8:x"), "127.0.0.5", 5001);
  EXPECT_FALSE(players.find("SRV:p8:127.0.0.5:5001"));
  EXPECT_TRUE(srv->receivePending());
}

TEST_F(DispatcherTest, ARelayBatchFindsEachSenderByItsIdAndAddress) {
  sessions.worldStart();
  const auto srv = hostThroughRelay();
  // Identifiers alike up to their last character, or one a prefix of the other, and one sender
  // from two addresses: five players.
  const std::string longId(40, 'q');
  const FakeUdpSocket::Endpoint relay{"127.0.0.5", 5000};
  const FakeUdpSocket::Endpoint other{"127.0.0.6", 5000};
  const std::string ping = pingText();
  srv->deliverBatch({{relayMessage(10, longId + "1:" + ping), relay},
                     {relayMessage(10, longId + "2:" + ping), relay},
                     {relayMessage(10, "p7:" + ping), relay},
                     {relayMessage(10, "p70:" + ping), relay},
                     {relayMessage(10, "p7:" + ping), other}});
  srv->deliverBatch({{relayMessage(10, longId + "1:one"), relay},
                     {relayMessage(10, longId + "2:two"), relay},
                     {relayMessage(10, "p7:three"), relay},
                     {relayMessage(10, "p70:four"), relay},
                     {relayMessage(10, "p7:five"), other},
                     {relayMessage(10, longId + "1:six"), relay}});
  using Texts = std::vector<std::string>;
  EXPECT_EQ(players.size(), 1u + 5u);
  EXPECT_EQ(gameHeardFrom("SRV:" + longId + "1:127.0.0.5:5000"), (Texts{ping, "one", "six"}));
  EXPECT_EQ(gameHeardFrom("SRV:" + longId + "2:127.0.0.5:5000"), (Texts{ping, "two"}));
  EXPECT_EQ(gameHeardFrom("SRV:p7:127.0.0.5:5000"), (Texts{ping, "three"}));
  EXPECT_EQ(gameHeardFrom("SRV:p70:127.0.0.5:5000"), (Texts{ping, "four"}));
  EXPECT_EQ(gameHeardFrom("SRV:p7:127.0.0.6:5000"), (Texts{ping, "five"}));
  EXPECT_EQ(players.find("SRV:p70:127.0.0.5:5000")->pID, "p70");
  EXPECT_TRUE(srv->receivePending());
}

TEST_F(DispatcherTest, ARelayBatchStopsWhereTheSessionEndClosesTheRelaySocket) {
  sessions.worldStart();
  const auto srv = hostThroughRelay();
  recorded.relayServer.onDelete = [&] { srv->close(); };  // as the relay server's own does
  // A rule ends the session on the first datagram's connected ping.
  codec.rules().setRule(codec::RuleSlot::connectedPing, [&](codec::PacketUnderRule&) {
    sessions.worldEnd(SessionEndReason::worldClosed);
    return codec::RuleOutcome::left;
  });
  Bytes first = relayMessage(10, "p1:");
  const Bytes connectedPing = dataFromHexString("84 000000 00 0048 00 0000000000000001");
  first.insert(first.end(), connectedPing.begin(), connectedPing.end());
  srv->deliverBatch({{relayMessage(10, "p1:" + pingText()), {"127.0.0.5", 5000}},
                     {first, {"127.0.0.5", 5000}},
                     {relayMessage(10, "p2:" + pingText()), {"127.0.0.5", 5000}},
                     {relayMessage(14, "p3:Steve,ses"), {"127.0.0.5", 5000}}});
  EXPECT_EQ(sessions.session(), nullptr);
  EXPECT_TRUE(srv->isClosed());
  // The rest of the batch made no record (and no socket towards the game).
  EXPECT_EQ(players.size(), 0u);
  EXPECT_TRUE(udp.connectedTo(kGame, kGamePort).empty());
}

// What a known player sends and the road cannot pass on is counted by its reason in the sessions'
// counts, whether the dispatcher, the frame processor or the socket turned it away.
TEST_F(DispatcherTest, TheRoadCountsWhatItDropsByReason) {
  using util::DropReason;
  codec.rules().setRule(codec::RuleSlot::connectionRequest,
                        [](codec::PacketUnderRule&) { return codec::RuleOutcome::dropped; });
  sessions.worldStart();
  wifi()->deliver(UnconnectedPing::build(1, 7), "127.0.0.9", 40000);
  const auto record = players.find("WIFI:127.0.0.9:40000");
  ASSERT_TRUE(record);
  const auto server = fakeOf(record->serverSocket);
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case kCases[] = {
      {"flags 0x41", dataFromHexString("84 010000 41 0008 00")},
      {"a packet a rule drops", dataFromHexString("84 020000 60 0008 000000 000000 00 09")},
      {"a payload past the end", dataFromHexString("84 030000 60 0010 000000 000000 00 09")},
      {"an empty datagram", {}},
      {"a split count past the limit",
       dataFromHexString("84 040000 70 0008 000000 000000 00 00000800 0001 00000001 09")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    wifi()->deliver(c.datagram, "127.0.0.9", 40000);
  }
  // Larger than a datagram may be: the socket layer drops it whole.
  wifi()->deliver(Bytes(platform::kMaxDatagram + 1, 0x84), "127.0.0.9", 40000);
  server->failSend(std::make_error_code(std::errc::no_buffer_space));
  wifi()->failSend(std::make_error_code(std::errc::no_buffer_space));

  const std::pair<DropReason, std::uint64_t> kExpected[] = {{DropReason::unreadable, 1},
                                                            {DropReason::ruleVerdict, 1},
                                                            {DropReason::truncated, 3},
                                                            {DropReason::splitBudget, 1},
                                                            {DropReason::sendFailed, 2}};
  std::uint64_t total = 0;
  for (const auto& [reason, n] : kExpected) {
    EXPECT_EQ(sessions.drops().count(reason), n) << util::dropReasonKey(reason);
    total += n;
  }
  EXPECT_EQ(sessions.drops().total(), total);
  // Each frame still went to the game, cut or changed where it could not pass as it came.
  EXPECT_EQ(server->sent().size(), 1u + 4u);
}

TEST_F(DispatcherTest, SendFailuresRestartPeerToPeerBrowsing) {
  sessions.worldStart();
  for (auto e : {std::errc::connection_refused, std::errc::address_not_available, std::errc::timed_out}) {
    wifi()->failSend(std::make_error_code(e));
  }
  EXPECT_TRUE(calls.empty());  // handled after the callback
  queue.runPending();
  EXPECT_EQ(calls, (std::vector<std::string>{"joinBT", "joinBT"}));
}

}  // namespace
}  // namespace zarn::relay
