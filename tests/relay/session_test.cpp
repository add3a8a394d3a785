#include "relay/session.h"

#include <gtest/gtest.h>

#include "relay/port_watch.h"
#include "relay/raknet_datagrams.h"
#include "relay_test_support.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using platform::UdpTableEntry;
using platform::fake::FakeUdpSocket;
using util::stringWithHexFromData;

UdpTableEntry sock(std::uint16_t port, std::uint64_t inode = 1, std::string address = "0.0.0.0") {
  return {std::move(address), port, inode, false};
}

TEST(CountedPorts, OwnSocketsPortZeroMulticastDnsAndUnreachableWorldSocketsDoNotCount) {
  const std::vector<UdpTableEntry> table = {
      sock(0, 1),     sock(5353, 2),  sock(50000, 3), sock(19132, 4, "127.0.0.3"),  // another instance
      sock(40000, 5), sock(19132, 6), sock(41000, 7),
  };
  const std::uint64_t own[] = {5};
  EXPECT_EQ(countedPorts(table, own, std::nullopt, "127.0.0.1"),
            (std::vector<std::uint16_t>{50000, 19132, 41000}));
  EXPECT_TRUE(countedPorts(std::nullopt, own, std::nullopt, "127.0.0.1").empty());
  // The world bound to the game host's own address, or dual-stack, counts.
  EXPECT_EQ(countedPorts(std::vector{sock(19132, 1, "127.0.0.1")}, {}, std::nullopt, "127.0.0.1").size(), 1u);
  EXPECT_EQ(
      countedPorts(std::vector{UdpTableEntry{"::", 19132, 1, true}}, {}, std::nullopt, "127.0.0.1").size(),
      1u);
}

// The sockets that can be the local game's, one socket at a time, as this user (1000) sees them;
// and whether the socket is another user's in the world's place, which the host is told of.
TEST(CountedPorts, OnlyUnconnectedSocketsOfThisUserThatTheGameHostReachesCount) {
  constexpr std::uint32_t kUser = 1000;
  const std::uint64_t own[] = {99};
  struct Case {
    const char* name;
    UdpTableEntry entry;
    bool counts;
    bool anotherUsersWorld = false;
  };
  const Case cases[] = {
      {"the game's client on all addresses", {"0.0.0.0", 41000, 1, false, kUser, "0.0.0.0", 0}, true},
      {"the game's client on loopback", {"127.0.0.1", 41000, 1, false, kUser, "0.0.0.0", 0}, true},
      {"the game's client, IPv6 on all addresses", {"::", 41000, 1, true, kUser, "::", 0}, true},
      {"the game's client, IPv4-mapped loopback", {"127.0.0.1", 41000, 1, true, kUser, "::", 0}, true},
      {"the world on all addresses", {"0.0.0.0", 19132, 1, false, kUser, "0.0.0.0", 0}, true},
      {"the world on loopback", {"127.0.0.1", 19132, 1, false, kUser, "0.0.0.0", 0}, true},
      {"the world of another instance elsewhere", {"127.0.0.3", 19132, 1, false, kUser, "0.0.0.0", 0}, false},
      // Another user's socket on the world port is never the game's: it would get the players.
      {"the world of another user's game",
       {"0.0.0.0", 19132, 1, false, kUser + 1, "0.0.0.0", 0},
       false,
       true},
      {"connected (a name look-up)", {"127.0.0.1", 41000, 1, false, kUser, "127.0.0.53", 53}, false},
      {"connected over IPv6", {"::", 41000, 1, true, kUser, "::1", 53}, false},
      {"another user's", {"0.0.0.0", 41000, 1, false, kUser + 1, "0.0.0.0", 0}, false},
      {"root's", {"0.0.0.0", 41000, 1, false, 0, "0.0.0.0", 0}, false},
      {"our own", {"0.0.0.0", 41000, 99, false, kUser, "0.0.0.0", 0}, false},
      {"multicast DNS", {"0.0.0.0", 5353, 1, false, kUser, "0.0.0.0", 0}, false},
      {"multicast DNS over IPv6", {"::", 5353, 1, true, kUser, "::", 0}, false},
      {"port 0", {"0.0.0.0", 0, 1, false, kUser, "0.0.0.0", 0}, false},
      {"IPv6 loopback alone (no IPv4 datagram reaches it)", {"::1", 41000, 1, true, kUser, "::", 0}, false},
      {"another loopback address", {"127.0.0.9", 41000, 1, false, kUser, "0.0.0.0", 0}, false},
      // On the joining side, a socket of another user on the world port would get the joined
      // world's pongs and log in through the join in this user's name.
      {"another user's on the world port, loopback",
       {"127.0.0.1", 19132, 1, false, kUser + 1, "0.0.0.0", 0},
       false,
       true},
      {"root's on the world port", {"0.0.0.0", 19132, 1, false, 0, "0.0.0.0", 0}, false, true},
      {"another user's on the world port, IPv6", {"::", 19132, 1, true, kUser + 1, "::", 0}, false, true},
      {"another user's on the world port elsewhere",
       {"127.0.0.3", 19132, 1, false, kUser + 1, "0.0.0.0", 0},
       false},
      {"another user's on the world port, connected",
       {"0.0.0.0", 19132, 1, false, kUser + 1, "127.0.0.1", 41000},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ports = countedPorts(std::vector{c.entry}, own, kUser, "127.0.0.1");
    EXPECT_EQ(ports.size(), c.counts ? 1u : 0u);
    EXPECT_EQ(anotherUsersWorld(std::vector{c.entry}, own, kUser, "127.0.0.1", 19132).has_value(),
              c.anotherUsersWorld);
  }
  // Beside the user's own world, another user's socket on the port is nobody's business here.
  EXPECT_FALSE(
      anotherUsersWorld(std::vector{cases[7].entry, cases[4].entry}, own, kUser, "127.0.0.1", 19132));
  EXPECT_EQ(countedPorts(std::vector{cases[7].entry, cases[4].entry}, own, kUser, "127.0.0.1"),
            (std::vector<std::uint16_t>{19132}));
  // A table that names no owners has no other users.
  EXPECT_FALSE(anotherUsersWorld(std::vector{cases[7].entry}, own, std::nullopt, "127.0.0.1", 19132));
  // A table that names no owners counts every user's socket; the other tests still hold.
  EXPECT_EQ(countedPorts(std::vector{cases[10].entry}, own, std::nullopt, "127.0.0.1").size(), 1u);
  EXPECT_TRUE(countedPorts(std::vector{cases[8].entry}, own, std::nullopt, "127.0.0.1").empty());
}

TEST(NewestClientPorts, YoungestSocketsFirstWithoutTheWorldAndAtMostTheLimit) {
  const auto entry = [](std::uint16_t port, std::uint64_t inode, std::uint32_t uid = 1000) {
    return UdpTableEntry{"0.0.0.0", port, inode, false, uid, "0.0.0.0", 0};
  };
  // An IPv4 and an IPv6 socket on one port (dual binding) give the port once.
  const std::vector<UdpTableEntry> table = {entry(41000, 5),     entry(19132, 90), entry(42000, 70),
                                            entry(43000, 80, 7), entry(44000, 60), entry(44000, 61)};
  EXPECT_EQ(newestClientPorts(table, {}, 1000u, "127.0.0.1", 19132, 16),
            (std::vector<std::uint16_t>{42000, 44000, 41000}));
  EXPECT_EQ(newestClientPorts(table, {}, 1000u, "127.0.0.1", 19132, 2),
            (std::vector<std::uint16_t>{42000, 44000}));
  EXPECT_TRUE(newestClientPorts(std::nullopt, {}, 1000u, "127.0.0.1", 19132, 16).empty());
}

// A sequence of passes, each with the table it sees and what it must leave behind.
TEST(PortCheckPass, TableOfPasses) {
  struct Pass {
    const char* name;
    std::vector<std::uint16_t> ports;
    PortWatchFlags flags;
    bool start, end;
    std::uint16_t gamePort;
    std::vector<std::uint16_t> known;
  };
  const PortWatchFlags fg{false, true, false, false};  // foreground, no session
  const PortWatchFlags bg{false, false, false, false};
  const PortWatchFlags bgActive{true, false, false, false};
  const PortWatchFlags pm{true, false, true, false};
  const PortWatchFlags pmIdle{false, false, true, false};
  const Pass passes[] = {
      {"world while in the foreground", {19132}, fg, false, false, 19132, {}},
      {"world in the background", {19132}, bg, true, false, 19132, {}},
      {"second pass, session running", {19132}, bgActive, false, false, 19132, {}},
      {"ports after the world are not looked at", {19132, 50000}, bgActive, false, false, 19132, {}},
      {"world with a direct join ends the session", {19132}, pm, false, true, 19132, {}},
      {"world with a direct join and no session", {19132}, pmIdle, false, false, 19132, {}},
      {"world gone", {}, bgActive, false, true, 0, {}},
  };
  std::uint16_t gamePort = 0;
  std::vector<std::uint16_t> known;
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    const auto out = portCheckPass(p.ports, 19132, gamePort, known, p.flags);
    EXPECT_EQ(out.startWorld, p.start);
    EXPECT_EQ(out.endWorld, p.end);
    EXPECT_EQ(out.gamePort, p.gamePort);
    EXPECT_EQ(out.knownGamePorts, p.known);
    gamePort = out.gamePort;
    known = out.knownGamePorts;
  }
}

TEST(PortCheckPass, ClientPortIsKeptWhilePresentThenReplacedByTheNewestNewPort) {
  const PortWatchFlags fg{false, true, false, false};
  struct Pass {
    std::vector<std::uint16_t> ports;
    std::uint16_t gamePort;
  };
  const Pass passes[] = {
      {{50000}, 50000},
      {{50000}, 50000},
      {{40000, 50000, 41000}, 50000},         // kept while present, new ports notwithstanding
      {{40000, 41000, 42000, 43000}, 43000},  // gone: the newest new port (last in table order)
      {{40000, 41000, 42000}, 0},             // gone, nothing new
      {{40000, 41000, 42000}, 0},
  };
  std::uint16_t gamePort = 0;
  std::vector<std::uint16_t> known;
  int i = 0;
  for (const Pass& p : passes) {
    SCOPED_TRACE(i++);
    const auto out = portCheckPass(p.ports, 19132, gamePort, known, fg);
    EXPECT_EQ(out.gamePort, p.gamePort);
    EXPECT_EQ(out.knownGamePorts, p.ports);
    gamePort = out.gamePort;
    known = out.knownGamePorts;
  }
}

// The world socket on which a session ended by the game's doing (or as a reading lost it) starts
// none until its game answers and the socket is still there a pass later; another socket on the
// world port is another world. Each row is one pass with the world socket 7 held.
TEST(PortCheckPass, ASilentWorldStartsNoSessionUntilItsGameAnswers) {
  struct Pass {
    const char* name;
    std::vector<std::uint16_t> ports;
    std::uint64_t worldSocket;
    bool answered;
    bool start;
    std::uint64_t silentAfter;
    bool ping;
  };
  const Pass passes[] = {
      {"the hung game's socket, no answer", {19132}, 7, false, false, 7, true},
      {"a reading that leaves the socket out", {50000}, 0, false, false, 7, false},
      {"answered, then gone: a closing game", {}, 0, true, false, 7, false},
      {"answered and still there", {50000, 19132}, 7, true, true, 0, false},
      {"another socket on the world port: another world", {19132}, 9, false, true, 0, false},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    PortWatchFlags flags;
    flags.appActive = false;
    flags.worldSocket = p.worldSocket;
    flags.silentWorld = 7;
    flags.worldAnswered = p.answered;
    const auto out = portCheckPass(p.ports, 19132, 0, {}, flags);
    EXPECT_EQ(out.startWorld, p.start);
    EXPECT_FALSE(out.endWorld);
    EXPECT_EQ(out.silentWorld, p.silentAfter);
    EXPECT_EQ(out.pingWorld, p.ping);
  }
  // No silent world: the world starts a session as it always did.
  PortWatchFlags flags;
  flags.worldSocket = 7;
  EXPECT_TRUE(portCheckPass(std::vector<std::uint16_t>{19132}, 19132, 0, {}, flags).startWorld);
}

// What the sessions' listeners heard, in order.
struct StartsAndEnds final : SessionListener {
  void sessionStarted() override { events.push_back("start"); }
  void sessionEnded() override { events.push_back("end"); }
  std::vector<std::string> events;
};

// The socket that pings a silent world: connected to the game, and none of the session's.
std::shared_ptr<FakeUdpSocket> worldPinger(testing::SessionRig& rig) {
  for (const auto& s : rig.udp.connectedTo("127.0.0.1", 19132))
    if (!s->isClosed() && s != rig.fakePlayerSocket()) return s;
  return nullptr;
}

// A game that stops answering (frozen) keeps its world socket in the table: the session it ended
// is not followed by another until the game answers a ping, so that no session starts on a game
// that cannot have it.
TEST(PortCheck, AGameThatStoppedAnsweringGetsNoSessionUntilItAnswersAgain) {
  const struct Case {
    const char* name;
    SessionEndReason reason;
  } cases[] = {
      {"the logged-in game fell silent", SessionEndReason::gameStoppedAnswering},
      {"the game dropped the fake player", SessionEndReason::gameDroppedFakePlayer},
      {"the game refused the fake player's datagrams", SessionEndReason::noGameAnswers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SessionRig rig;
    StartsAndEnds heard;
    rig.sessions.addListener(heard);
    rig.sessions.setAppActive(false);
    rig.table.table = std::vector{sock(19132, 2)};
    rig.sessions.portCheck();
    ASSERT_TRUE(rig.sessions.worldActive());
    EXPECT_FALSE(rig.sessions.gameSilent());
    rig.sessions.worldEnd(c.reason);  // as the dispatcher or the packet rules end it

    for (int pass = 0; pass < 3; ++pass) {
      rig.sessions.portCheck();
      rig.queue.advanceSeconds(1.0);
    }
    EXPECT_FALSE(rig.sessions.worldActive());
    EXPECT_TRUE(rig.sessions.gameSilent());
    const auto pinger = worldPinger(rig);
    ASSERT_NE(pinger, nullptr);
    ASSERT_EQ(pinger->sent().size(), 3u);  // one unconnected ping a pass
    for (const auto& sent : pinger->sent())
      EXPECT_EQ(connectionStart(sent.data), ConnectionStart::ping) << stringWithHexFromData(sent.data);

    // Anything but a pong is no answer.
    pinger->deliver(util::Bytes{0x84, 0, 0, 0}, "127.0.0.1", 19132);
    rig.sessions.portCheck();
    EXPECT_FALSE(rig.sessions.worldActive());
    EXPECT_EQ(rig.sessions.drops().count(util::DropReason::unreadable), 1u);

    // The game answers: the next pass that still finds its socket starts the session.
    pinger->deliver(util::Bytes{0x1C, 0, 0, 0, 0, 0, 0, 0, 0}, "127.0.0.1", 19132);
    rig.sessions.portCheck();
    EXPECT_TRUE(rig.sessions.worldActive());
    EXPECT_FALSE(rig.sessions.gameSilent());
    EXPECT_TRUE(pinger->isClosed());
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start", "end", "start"}));
    rig.sessions.removeListener(heard);
  }
}

// A closing game's socket can leave a reading and show in the next before it goes for good, and a
// game that drops the fake player as it closes keeps its socket for a moment (an answer it gives
// then counts only if the socket is still there a pass later): either way the closing is one end,
// and the next world, on a socket of its own, starts at once.
TEST(PortCheck, AClosingGameGivesOneEnd) {
  const std::vector<UdpTableEntry> open{sock(40000, 1), sock(19132, 2)};
  const std::vector<UdpTableEntry> lost{sock(40000, 1)};
  const std::vector<UdpTableEntry> reopened{sock(19132, 5)};
  struct Step {
    std::vector<UdpTableEntry> table;
    std::optional<SessionEndReason> endedBy;  // the game ends the session before the pass
    bool pong;                                // the game answers the ping of the pass before
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the socket leaves two readings, shows again, then goes",
       {{lost, {}, false}, {open, {}, false}, {open, {}, false}, {lost, {}, false}, {lost, {}, false}}},
      {"the game drops the fake player, its socket lingers and answers as it goes",
       {{open, SessionEndReason::gameDroppedFakePlayer, false}, {open, {}, false}, {lost, {}, true}}},
      {"the game falls silent as it closes",
       {{open, SessionEndReason::gameStoppedAnswering, false}, {lost, {}, true}, {lost, {}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SessionRig rig;
    StartsAndEnds heard;
    rig.sessions.addListener(heard);
    rig.sessions.setAppActive(false);
    rig.table.table = open;
    rig.sessions.portCheck();
    for (const Step& step : c.steps) {
      if (step.endedBy) rig.sessions.worldEnd(*step.endedBy);
      if (const auto pinger = worldPinger(rig); step.pong && pinger)
        pinger->deliver(util::Bytes{0x1C, 0, 0, 0, 0, 0, 0, 0, 0}, "127.0.0.1", 19132);
      rig.table.table = step.table;
      rig.sessions.portCheck();
    }
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start", "end"}));

    rig.table.table = reopened;
    rig.sessions.portCheck();
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start", "end", "start"}));
    rig.sessions.removeListener(heard);
  }
}

TEST(PortCheck, TwoPassesStartOneSessionAndOwnSocketsNeverCountAsTheWorld) {
  testing::SessionRig rig;
  rig.sessions.setAppActive(false);
  rig.table.table = std::vector{sock(5353, 1), sock(19132, 2)};
  rig.sessions.portCheck();
  auto first = rig.fakePlayerSocket();
  ASSERT_NE(first, nullptr);
  rig.sessions.portCheck();
  EXPECT_EQ(rig.fakePlayerSocket(), first);
  EXPECT_EQ(rig.udp.connectedTo("127.0.0.1", 19132).size(), 1u);
  EXPECT_TRUE(rig.sessions.worldActive());
  EXPECT_EQ(rig.sessions.gamePort(), 19132);

  // An unreadable table (no descriptor left, say) tells nothing: the session goes on and the
  // next pass reads the table again.
  const auto readable = rig.table.table;
  rig.table.table.reset();
  rig.sessions.portCheck();
  EXPECT_TRUE(rig.sessions.worldActive());
  EXPECT_FALSE(first->isClosed());
  EXPECT_EQ(rig.sessions.gamePort(), 19132);
  rig.table.table = readable;
  rig.sessions.portCheck();
  EXPECT_EQ(rig.fakePlayerSocket(), first);

  // The world goes; only our own WiFi socket is left on the game port (by inode).
  rig.table.table = std::vector{sock(19132, rig.wifiSocket()->inode(), "127.0.0.9")};
  rig.sessions.portCheck();
  EXPECT_FALSE(rig.sessions.worldActive());
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(rig.sessions.gamePort(), 0);

  // Nor does it start one.
  rig.table.table.reset();
  rig.sessions.portCheck();
  EXPECT_FALSE(rig.sessions.worldActive());
}

// The kernel's table is read a page at a time, and a reading can leave out a socket that stays when
// others close between two pages: one reading without the world does not end a session (nor drop
// its players); two in a row do.
TEST(PortCheck, AWorldMissingFromOneReadingIsLookedForAgainBeforeItsSessionEnds) {
  testing::SessionRig rig;
  rig.sessions.setAppActive(false);
  const std::vector<UdpTableEntry> withWorld{sock(40000, 1), sock(19132, 2), sock(41000, 3)};
  const std::vector<UdpTableEntry> missed{sock(40000, 1), sock(41000, 3)};
  rig.table.table = withWorld;
  rig.sessions.portCheck();
  rig.sessions.portCheck();
  const auto fakePlayer = rig.fakePlayerSocket();
  ASSERT_TRUE(rig.sessions.worldActive());
  ASSERT_NE(fakePlayer, nullptr);
  const std::uint16_t gamePort = rig.sessions.gamePort();

  rig.table.once = missed;
  const int before = rig.table.reads;
  rig.sessions.portCheck();
  EXPECT_EQ(rig.table.reads - before, 2);
  EXPECT_TRUE(rig.sessions.worldActive());
  EXPECT_FALSE(fakePlayer->isClosed());
  EXPECT_EQ(rig.sessions.gamePort(), gamePort);

  // A world that is there takes one reading per pass.
  rig.sessions.portCheck();
  EXPECT_EQ(rig.table.reads - before, 3);

  rig.table.table = missed;
  rig.sessions.portCheck();
  EXPECT_FALSE(rig.sessions.worldActive());
  EXPECT_TRUE(fakePlayer->isClosed());
}

TEST(PortCheck, JoiningPathsGetTheirPingsFirstCaseFirst) {
  testing::SessionRig rig;
  const auto& calls = rig.recorded.calls;
  bool& pm = rig.recorded.directJoin.pmJoined;
  bool& punched = rig.recorded.relayServer.punched;
  bool& hosting = rig.recorded.relayServer.hosting;

  rig.sessions.portCheck();  // no game port, nothing joined
  rig.table.table = std::vector{sock(50000)};
  rig.sessions.portCheck();
  punched = true;
  rig.sessions.portCheck();
  hosting = true;  // relay hosting: no relay-join pings
  rig.sessions.portCheck();
  pm = true;
  rig.sessions.portCheck();
  EXPECT_EQ(calls,
            (std::vector<std::string>{"pingBtPairs", "pingRelayJoin", "pingBtPairs", "pingDirectJoin"}));
}

TEST(ConstructPing, TwentyFiveBytesWithIdentifierZeroesRandomAndMagic) {
  testing::SessionRig rig;
  testing::FixedRandom chosen{0xA1B2C3D4u};
  rig.sessions.setRandom(&chosen);
  EXPECT_EQ(stringWithHexFromData(rig.sessions.constructPing(2)),
            "02"
            "00000000"
            "A1B2C3D4"
            "00FFFF00FEFEFEFEFDFDFDFD12345678");
  rig.sessions.setRandom(nullptr);
  const auto a = rig.sessions.constructPing(1);
  const auto b = rig.sessions.constructPing(1);
  EXPECT_EQ(a.size(), 25u);
  EXPECT_EQ(a[0], 1);
  EXPECT_NE(a, b);  // a fresh time field each time (equal with odds 2^-32)
}

TEST(WorldStart, OpensSocketsMakesRecordsAndSendsStepZero) {
  testing::SessionRig rig;
  rig.recorded.signIn.person = players::OwnerIdentity{"1077", "Nick", "ses"};
  struct Counter final : SessionListener {
    void sessionStarted() override { ++started; }
    void sessionEnded() override {}
    int started = 0;
  } splitStoresCleared;
  rig.sessions.addListener(splitStoresCleared);
  rig.sessions.worldStart();
  EXPECT_EQ(splitStoresCleared.started, 1);

  auto wifi = rig.wifiSocket();
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->binds(), (std::vector<FakeUdpSocket::Endpoint>{{"127.0.0.9", 19132}}));
  EXPECT_TRUE(wifi->receivePending());
  EXPECT_FALSE(wifi->pendingTimeout());

  auto fp = rig.fakePlayerSocket();
  EXPECT_EQ(fp->connects(), (std::vector<FakeUdpSocket::Endpoint>{{"127.0.0.1", 19132}}));
  EXPECT_EQ(fp->pendingTimeout(), platform::seconds(4));
  ASSERT_EQ(fp->sent().size(), 1u);
  EXPECT_EQ(stringWithHexFromData(fp->sent()[0].data),
            "01"
            "00000000"
            "00000001"
            "00FFFF00FEFEFEFEFDFDFDFD12345678");

  EXPECT_EQ(rig.players.getPlayerCount(), 1u);
  EXPECT_EQ(rig.players.getPlayerByNAME("0"), rig.players.hostPlayer);
  EXPECT_EQ(rig.players.hostPlayer->serverSocket, rig.sessions.session()->fakePlayerSocket);
  EXPECT_EQ(rig.players.hostPlayer->pID, "1077");
  EXPECT_TRUE(rig.players.fakePlayer->inOVERWORLD);
  EXPECT_EQ(rig.sessions.session()->fakePlayerSequence, 0u);
}

TEST(WorldStart, WithoutLoginScriptOrWifiAddressItStillStartsAndSendsNothing) {
  RelaySettings settings;  // no address override
  settings.wifiInterface = "wl";
  testing::SessionRig rig(settings);
  rig.interfaces.addresses = std::vector<platform::InterfaceAddress>{
      {"lo", true, true, "127.0.0.1"}, {"wlan0", false, false, "fe80::1"}, {"eth0", true, false, "10.1.1.1"}};
  rig.steps.clear();
  rig.sessions.worldStart();
  EXPECT_TRUE(rig.sessions.worldActive());
  EXPECT_EQ(rig.wifiSocket(), nullptr);
  EXPECT_TRUE(rig.fakePlayerSocket()->sent().empty());
  EXPECT_TRUE(rig.fakePlayerSocket()->receivePending());

  rig.interfaces.addresses->push_back({"wlan0", true, false, "192.168.1.20"});
  EXPECT_TRUE(rig.sessions.getWiFiAddress());
  EXPECT_EQ(rig.sessions.wifiAddress(), "192.168.1.20");
  rig.interfaces.addresses.reset();
  EXPECT_FALSE(rig.sessions.getWiFiAddress());
  EXPECT_EQ(rig.sessions.wifiAddress(), "192.168.1.20");
}

TEST(WorldEnd, ClosesEverySocketEmptiesTheRegistryAndCallsTheHooksInOrder) {
  testing::SessionRig rig;
  auto& calls = rig.recorded.calls;
  bool& hosting = rig.recorded.relayServer.hosting;
  rig.recorded.peerToPeer.onJoinBT = [&] {
    if (rig.sessions.worldActive()) calls.back() = "joinBT active";
    rig.sessions.resetGamePorts();
  };
  rig.recorded.relayServer.onDelete = [&] {
    calls.back() = rig.players.size() == 0 ? "delete after clear" : "delete";
  };

  rig.sessions.worldStart();
  auto wifi = rig.wifiSocket();
  auto fp = rig.fakePlayerSocket();
  players::PeerStart start;
  start.serverSocket = rig.sessions.createSocket(rig.strays);
  start.key = "WIFI:10.0.0.2:5000";
  auto peer = players::makePeerPlayer(start);
  rig.players.put(start.key, peer);

  rig.sessions.worldEnd(SessionEndReason::worldClosed);
  EXPECT_TRUE(wifi->isClosed());
  EXPECT_TRUE(fp->isClosed());
  EXPECT_TRUE(peer->serverSocket->isClosed());
  EXPECT_EQ(rig.players.size(), 0u);
  EXPECT_EQ(rig.sessions.session(), nullptr);
  EXPECT_NE(rig.players.hostPlayer, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"vc_stop", "joinBT"}));

  calls.clear();
  hosting = true;
  rig.sessions.worldStart();
  rig.sessions.worldEnd(SessionEndReason::worldClosed);
  EXPECT_EQ(calls, (std::vector<std::string>{"vc_stop", "joinBT", "delete after clear"}));
}

// The game looks for local worlds with a broadcast ping, which Linux never hands to the WiFi
// socket bound to the interface's own address: the session listens on both broadcast addresses as
// well, and what they hear is the WiFi socket's to answer.
TEST(WorldStart, TheBroadcastAddressesAreHeardAsTheWiFiSocket) {
  struct Sink final : DatagramSink {
    std::vector<std::pair<platform::UdpSocket*, std::string>> heard;
    void wifiBatch(platform::UdpSocket& s, std::span<const platform::ReceivedDatagram> batch) override {
      for (const auto& d : batch) heard.emplace_back(&s, *d.host);
    }
    void didNotReceiveDatagram(platform::UdpSocket&, std::error_code) override {}
    void didNotSendDatagram(platform::UdpSocket&, std::error_code) override {}
  } sink;
  testing::SessionRig rig;
  rig.interfaces.broadcastFor = "127.0.0.9";
  rig.interfaces.broadcast = "127.255.255.255";
  rig.sessions.setDatagramSink(&sink);
  rig.sessions.worldStart();
  const Session& session = *rig.sessions.session();
  ASSERT_EQ(session.discoverySockets.size(), 2u);
  EXPECT_EQ(session.discoveryBindProblem, "");
  std::vector<std::string> bound;
  for (const auto& socket : session.discoverySockets) {
    auto fake = std::static_pointer_cast<FakeUdpSocket>(socket);
    bound.push_back(fake->localAddress() + ":" + std::to_string(fake->localPort()));
    fake->deliver(UnconnectedPing::build(1, 7), "127.0.0.20", 40000);
  }
  EXPECT_EQ(bound, (std::vector<std::string>{"255.255.255.255:19132", "127.255.255.255:19132"}));
  ASSERT_EQ(sink.heard.size(), 2u);
  for (const auto& [socket, host] : sink.heard) {
    EXPECT_EQ(socket, session.wifiSocket.get());
    EXPECT_EQ(host, "127.0.0.20");
  }
  // They close with the session.
  const auto first = session.discoverySockets.front();
  rig.sessions.worldEnd(SessionEndReason::worldClosed);
  EXPECT_TRUE(first->isClosed());

  // Without the WiFi socket (a busy port) there is nothing to answer with: no broadcast listener.
  rig.udp.failBind(19132, std::make_error_code(std::errc::address_in_use));
  rig.sessions.worldStart();
  EXPECT_TRUE(rig.sessions.session()->discoverySockets.empty());
}

// A session's end keeps its reason and the named players it dropped, for the console and the page.
TEST(WorldEnd, TheLastEndKeepsItsReasonAndThePlayersItDropped) {
  testing::SessionRig rig;
  EXPECT_FALSE(rig.sessions.lastEnd());
  rig.sessions.worldEnd(SessionEndReason::applicationActive);  // no session: no end to tell
  EXPECT_FALSE(rig.sessions.lastEnd());
  rig.sessions.worldStart();
  for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
           {"WIFI:10.0.0.2:5001", "Bo"}, {"WIFI:10.0.0.2:5000", "Alex"}, {"WIFI:10.0.0.2:5002", ""}}) {
    players::PeerStart start;
    start.serverSocket = rig.sessions.createSocket(rig.strays);
    start.key = key;
    auto peer = players::makePeerPlayer(start);
    peer->name = name;
    rig.players.put(key, peer);
  }
  rig.sessions.worldEnd(SessionEndReason::gameStoppedAnswering);
  ASSERT_TRUE(rig.sessions.lastEnd());
  EXPECT_EQ(rig.sessions.lastEnd()->reason, SessionEndReason::gameStoppedAnswering);
  EXPECT_EQ(rig.sessions.lastEnd()->players, (std::vector<std::string>{"Alex", "Bo"}));
  EXPECT_EQ(sessionEndText(SessionEndReason::gameStoppedAnswering), "the game stopped answering");
}

TEST(WorldStart, AfterAMidLoginStopTheNextStartClosesTheOldSockets) {
  testing::SessionRig rig;
  rig.sessions.worldStart();
  auto oldFp = rig.fakePlayerSocket();
  auto oldWifi = rig.wifiSocket();
  rig.sessions.setWorldActive(false);  // what a mid-login time-out does
  EXPECT_FALSE(oldFp->isClosed());
  rig.sessions.worldStart();
  EXPECT_TRUE(oldFp->isClosed());
  EXPECT_TRUE(oldWifi->isClosed());
  EXPECT_FALSE(rig.fakePlayerSocket()->isClosed());
}

TEST(RelaySettings, ReadFromTheSettingsFileWithDefaults) {
  const auto d = RelaySettings::fromSettings(platform::Settings{});
  EXPECT_EQ(d.gameHost, "127.0.0.1");
  EXPECT_EQ(d.gamePort, 19132);
  EXPECT_EQ(d.wifiPort, 19132);
  EXPECT_FALSE(d.wifiAddress);
  const auto s = RelaySettings::fromSettings(platform::Settings{{{"gameHost", "127.0.0.5"},
                                                                 {"gamePort", 20000},
                                                                 {"wifiAddress", "127.0.0.6"},
                                                                 {"wifiPort", 70000},
                                                                 {"wifiInterface", "wlp"}}});
  EXPECT_EQ(s.gameHost, "127.0.0.5");
  EXPECT_EQ(s.gamePort, 20000);
  EXPECT_EQ(s.wifiAddress, "127.0.0.6");
  EXPECT_EQ(s.wifiPort, 19132);  // out of range: default
  EXPECT_EQ(s.wifiInterface, "wlp");
}

}  // namespace
}  // namespace zarn::relay
