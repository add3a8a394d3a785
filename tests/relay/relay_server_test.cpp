// The relay-server paths on the manual clock with in-memory sockets: hole punching and its relayed
// fallback, who a joiner and a host listen to, the joiner's data path, sending in the three forms,
// and hosting publication with its upkeep against a recording web service.
#include "relay/relay_server.h"

#include <gtest/gtest.h>

#include "codec/frame_codec.h"
#include "fakes/server_bound.h"
#include "relay/dispatcher.h"
#include "relay/injection.h"
#include "relay/raknet_datagrams.h"
#include "relay_test_support.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using fakes::parseServerBound;
using fakes::ServerBoundMessage;
using platform::fake::FakeUdpSocket;
using util::Bytes;
using namespace std::chrono_literals;

// Passed both to the server's settings and to parseServerBound() in takeSent(). The two must
// agree, or relayed datagrams no longer parse as server-bound and show up as direct or as neither.
constexpr std::string_view kSalt = "pepper";
const std::string kRelay = "127.0.0.50";  // pinned relay server address
// Used in the join string, in the listing's answer and as the source port in fromRelay(). The
// server compares senders with the address and port it was given, so these uses have to stay the
// same number.
constexpr std::uint16_t kRelayPort = 6000;
const std::string kHostPunched = "127.0.0.60";  // where the host's probe comes from
constexpr std::uint16_t kHostPunchedPort = 41000;
const std::string kHostId = "77";
const std::string kOwnId = "42";

// Stands in for both the web service and the signed-in person. A request is only stored together
// with its completion handler, so nothing is answered until a test calls the handler, which lets
// it end the world or sign out in between. Resetting person is how a test signs out.
struct RecordingAccount final : ListingRequests, SignedInPerson {
  struct Request {
    std::string action;
    account::Parameters parameters;
    account::CompletionHandler handler;
  };
  // The third value is the web session. It has a recognisable text so that a test can tell whether
  // it was put into player information: over a punched path the payload must be "Alex," with
  // nothing after the comma.
  std::optional<players::OwnerIdentity> person = players::OwnerIdentity{kOwnId, "Alex", "web-session"};
  std::vector<Request> requests;

  std::optional<players::OwnerIdentity> signedIn() const override { return person; }
  void sendServerRequest(std::string_view action, const account::Parameters& parameters,
                         account::CompletionHandler handler) override {
    requests.push_back({std::string(action), parameters, std::move(handler)});
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.action);
    return out;
  }
};

// The inputs carry a pointer to configuration, not a copy, so this object has to outlive their
// use. The version differs between listingInputs() (0.14.0) and peVersion() (0.14.2), which lets
// the heartbeat's expectation show which of the two was asked.
struct Facts final : RelayHostFacts {
  nlohmann::json configuration = {{"title", "My world"}, {"hostingSurvival", true}, {"zarnPE_on", false}};
  bool changed = false;
  ListingInputs listingInputs() const override {
    ListingInputs in;
    in.configuration = &configuration;
    in.peVersion = "0.14.0";
    return in;
  }
  std::string peVersion() const override { return "0.14.2"; }
  bool peVersionChanged() const override { return changed; }
  void clearPeVersionChanged() override { changed = false; }
};

// Writes calls and voice frames into one list, so the expectations check their order as well as
// their number. mic follows the last start or stop, which keeps micOn() consistent with the calls
// the server has made.
struct VoiceLog final : RelayVoice {
  std::vector<std::string> calls;
  bool mic = false;
  void vc_start(bool withMicrophone) override {
    calls.push_back(withMicrophone ? "vc_start(YES)" : "vc_start(NO)");
    mic = withMicrophone;
  }
  void vc_stop() override {
    calls.push_back("vc_stop");
    mic = false;
  }
  bool micOn() const override { return mic; }
  void voiceFrame(const RelayMessageView& m, const std::string&, std::uint16_t) override {
    calls.push_back("frame from " + std::string(m.senderId));
  }
};

// The dispatcher needs a protocol selection to be built. This one does nothing and returns empty
// pong texts, so no relay expectation depends on a protocol switch.
struct NoProtocolChange final : ProtocolSelection {
  void loadProtocolConfig(bool) override {}
  PongTexts pongTexts() const override { return {}; }
};

// Keeps only the ids of answered commands and drops the answer's value, so tests can check that a
// command was answered but not with what.
struct RecordingScript final : platform::ScriptSink {
  std::vector<std::string> scripts;
  std::vector<std::int64_t> answers;
  void evaluateScript(std::string script) override { scripts.push_back(std::move(script)); }
  void answerCommand(std::int64_t id, std::optional<std::string>) override { answers.push_back(id); }
};

// What one datagram that left the relay socket was.
struct Out {
  // Written as "host:port", or "peer" when the datagram was sent without an explicit destination.
  std::string to;
  std::optional<ServerBoundMessage> viaServer;  // relayed or control, digest checked
  // Filled only if the datagram did not parse as server-bound, so at most one of the two optionals
  // is set. A datagram that is neither leaves both empty.
  std::optional<RelayMessage> direct;
};

// Wires real sessions, a real relay server and a real dispatcher to a manual clock and fake
// sockets. Members are built in declaration order, whatever the constructor's list says, and the
// later ones hold references to the earlier ones: account and sessions must stay above server, and
// server and others above dispatcher.
class RelayServerTest : public ::testing::Test {
 protected:
  // The three parameters cover the variants of the derived fixtures. Without wifi the sessions get
  // default RelaySettings instead of the pinned ones; without a pinned relay address the server
  // has to ask the resolver for the relay's name.
  explicit RelayServerTest(bool wifi = true, std::optional<std::string> pinnedRelay = kRelay,
                           RelayResolver* resolver = nullptr)
      : sessions({queue, udp, table, interfaces}, players, steps,
                 wifi ? testing::pinnedSettings() : RelaySettings{}, account),
        server({queue, udp, script}, sessions, players,
               RelayServerSettings{"zarn.test", std::string(kSalt), pinnedRelay, "127.0.0.1"},
               {&account, resolver}),
        codec(ids),
        injection(players, ids, sessions, server),
        dispatcher(queue, sessions, players, codec, injection, steps, switches, protocol,
                   RelayPaths{server, others.peerToPeer, others.directJoin, others.voice}) {
    switches.internetOn = true;
    // The dispatcher takes the sessions in its constructor, while the sessions hand their
    // datagrams to the dispatcher. The circle is closed here, after both exist, and before any
    // socket is opened.
    sessions.setDatagramSink(&dispatcher);
    sessions.setRandom(&random);
    server.setHostFacts(&facts);
    server.setVoice(&voice);
  }

  // Fetched anew on every call because closing or ending the session drops the socket. The cast is
  // valid as the sockets come from the fake factory; without a relay socket the result is null,
  // which takeSent() checks and fromNet() does not.
  std::shared_ptr<FakeUdpSocket> srv() {
    return std::static_pointer_cast<FakeUdpSocket>(server.relaySocket());
  }
  std::shared_ptr<FakeUdpSocket> local() {
    return std::static_pointer_cast<FakeUdpSocket>(server.relayLocalSocket());
  }

  // Everything the relay socket sent since the last call, decoded.
  std::vector<Out> takeSent() {
    std::vector<Out> out;
    // With no relay socket the result is empty too, so an empty result alone does not prove that
    // an open socket stayed silent. Tests that care check relaySocket() or a timer as well.
    if (!srv()) return out;
    for (const auto& s : srv()->sent()) {
      Out o;
      o.to = s.to ? s.to->host + ":" + std::to_string(s.to->port) : "peer";
      // The server-bound form is tried first because its digest tells it apart. Only what fails
      // that check is read as a direct message.
      o.viaServer = parseServerBound(s.data, kSalt);
      if (!o.viaServer) o.direct = parseRelayMessage(s.data);
      out.push_back(std::move(o));
    }
    // Clearing here makes every call cover just the time since the previous one. Tests call
    // takeSent() and ignore the result to discard what the set-up sent.
    srv()->clearSent();
    return out;
  }

  // Needs an open relay socket, so join() or hostThroughRelay() comes first. The queue is run
  // before returning, so work the datagram posted is finished when the caller checks its results;
  // the clock is not advanced by the caller for this.
  void fromNet(const Bytes& d, const std::string& host, std::uint16_t port) {
    srv()->deliver(d, host, port);
    queue.runPending();
  }
  void fromRelay(std::uint8_t type, const std::string& sender, const Bytes& payload) {
    fromNet(receivedForm(type, sender, payload), kRelay, kRelayPort);
  }
  // The port is entered in the port table before the datagram arrives, so that a lookup made while
  // it is handled already finds the game's socket. This is also how the server learns where to
  // send the host's data: the joiner tests call it before expecting anything on the local socket.
  void fromLocalGame(const Bytes& d, std::uint16_t port = 50123) {
    table.showGameSocket(port);
    local()->deliver(d, "127.0.0.1", port);
    queue.runPending();
  }
  // Three comma-separated fields: the relay's short name, its port and the host's id. "eu1"
  // becomes "eu1.zarn.test" with the domain from the settings.
  void join() { server.joinSRV("eu1," + std::to_string(kRelayPort) + "," + kHostId); }

  // The world is up and listed: the listing's answer named relay "eu1".
  void hostThroughRelay() {
    // The world has to be active before the listing is requested, because an answer that arrives
    // without a session removes the listing again. On return the registration has already been
    // sent, so tests that count datagrams call takeSent() first. A failed ASSERT leaves only this
    // helper, not the calling test.
    sessions.worldStart();
    server.hostInternet();
    ASSERT_EQ(account.requests.back().action, "insertServer");
    account.requests.back().handler({account::AnswerKind::ok, "eu1," + std::to_string(kRelayPort), {}});
    queue.runPending();
  }

  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  testing::FakePortTable table;
  testing::FakeInterfaces interfaces;
  players::PlayerRegistry players;
  testing::FixedRandom random{0x01020304u};
  std::vector<config::HandshakeStep> steps{
      {"01 00000000 00000001 00FFFF00FEFEFEFEFDFDFDFD12345678", "1C", false}};
  RecordingAccount account;
  // In the order data flows: the sessions, the relay server made with them, the dispatcher given
  // the paths (the other paths record).
  Sessions sessions;
  RecordingScript script;
  Facts facts;
  VoiceLog voice;
  RelayServer server;
  config::ProtocolPacketIds ids;
  config::HostingSwitches switches;
  NoProtocolChange protocol;
  codec::FrameCodec codec;
  Injection injection;
  testing::RecordingPaths others;
  Dispatcher dispatcher;
};

class RelayServerNoWifiTest : public RelayServerTest {
 protected:
  RelayServerNoWifiTest() : RelayServerTest(false) {}
};

// The relay server's name is looked up; the test answers the lookups.
struct HeldResolver final : RelayResolver {
  struct Lookup {
    std::string host;
    std::function<void(std::optional<std::string>)> done;
  };
  // Kept in the order asked, with their callbacks, so a test can answer an older lookup after a
  // newer one has started.
  std::vector<Lookup> lookups;
  void resolve(const std::string& host, std::function<void(std::optional<std::string>)> done) override {
    lookups.push_back({host, std::move(done)});
  }
};

class RelayServerLookupTest : public RelayServerTest {
 protected:
  // The base class is constructed before resolver, so at this point the server can only store the
  // pointer. No lookup may start in the base constructor, nor in the base destructor, by which
  // time resolver is gone again.
  RelayServerLookupTest() : RelayServerTest(true, std::nullopt, &resolver) {}
  HeldResolver resolver;
};

// Built at static initialization, which runs from top to bottom within one source file, so kRelay
// has to stay above this line.
const std::string kRelayTo = kRelay + ":" + std::to_string(kRelayPort);

// The join itself sends the first request, at 0 s, and one tick follows every 250 ms. Ticks 1 to
// 23 ask, ticks 24 to 47 offer the joiner's own address, and tick 48, at 47 x 250 ms = 11.75 s,
// gives up on punching and registers with the relay server.
TEST_F(RelayServerTest, PunchingOnWifiAsksTwentyThreeTimesOffersTwentyFourThenRegisters) {
  join();
  EXPECT_EQ(server.srvHostName(), "eu1.zarn.test");
  const std::uint16_t port = srv()->localPort();
  std::vector<Out> sent = takeSent();
  // Starts at 2 because join() has already sent tick 1's request. Collecting after each tick keeps
  // the datagrams in the order they left.
  for (int tick = 2; tick <= 48; ++tick) {
    queue.advance(250ms);
    for (Out& o : takeSent()) sent.push_back(std::move(o));
  }
  ASSERT_EQ(sent.size(), 48u);
  for (std::size_t i = 0; i < 47; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(sent[i].to, kRelayTo);
    ASSERT_TRUE(sent[i].viaServer);
    EXPECT_EQ(sent[i].viaServer->target, kHostId);
    EXPECT_EQ(sent[i].viaServer->type, kSrvPunchRequest);
    EXPECT_EQ(sent[i].viaServer->senderId, kOwnId);
    // The index is one less than the tick: i = 22 is the 23rd and last plain request, i = 23 the
    // first offer, which leaves 47 - 23 = 24 offers. The plain payload is a single zero byte,
    // built by count because a string made from the literal "\0" would be empty.
    const std::string expected = i < 23 ? std::string(1, '\0') : "127.0.0.9," + std::to_string(port) + ",";
    EXPECT_EQ(util::asString(sent[i].viaServer->payload), expected);
  }
  ASSERT_TRUE(sent[47].viaServer);
  // The registration is a control message: it has no target player, although its type is the
  // ordinary game data type. Checking the type alone would not tell them apart.
  EXPECT_TRUE(sent[47].viaServer->control());
  EXPECT_EQ(sent[47].viaServer->type, kSrvGameData);
  EXPECT_TRUE(server.holePunchDone());
  EXPECT_FALSE(server.punchingRunning());

  // The registration is kept alive every 10 s and nothing else goes out.
  queue.advance(9900ms);
  // 9.9 s of silence followed by one datagram in the next 0.1 s pins the interval to 10 s counted
  // from the registration, not from the join.
  EXPECT_TRUE(takeSent().empty());
  queue.advance(100ms);
  const auto keepAlive = takeSent();
  ASSERT_EQ(keepAlive.size(), 1u);
  ASSERT_TRUE(keepAlive[0].viaServer);
  EXPECT_TRUE(keepAlive[0].viaServer->control());
}

// With no offers to make, registration moves up to tick 24, at 23 x 250 ms = 5.75 s, half the time
// the wifi case takes. The keep-alive starts with it.
TEST_F(RelayServerNoWifiTest, WithoutWifiRegistrationFollowsTheTwentyThirdRequest) {
  join();
  std::vector<Out> sent = takeSent();
  for (int tick = 2; tick <= 24; ++tick) {
    queue.advance(250ms);
    for (Out& o : takeSent()) sent.push_back(std::move(o));
  }
  ASSERT_EQ(sent.size(), 24u);
  for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(sent[i].viaServer->payload, Bytes{0x00}) << i;
  EXPECT_TRUE(sent[23].viaServer->control());
  EXPECT_TRUE(server.holePunchDone());
  EXPECT_TRUE(server.keepAliveRunning());
}

TEST_F(RelayServerTest, ProbeAtTickOneSwitchesToTheDirectPath) {
  join();
  takeSent();
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), kHostPunched, kHostPunchedPort);
  EXPECT_TRUE(server.srvDirect());
  EXPECT_TRUE(server.holePunchDone());
  EXPECT_EQ(server.srvDirectHost(), kHostPunched);
  EXPECT_EQ(server.srvDirectPort(), kHostPunchedPort);
  // Long enough to cover the rest of the punching, which would end at 11.75 s, and several
  // keep-alive periods. Any timer left running after the switch would show up as a datagram.
  queue.advance(30s);
  EXPECT_TRUE(takeSent().empty());  // no more requests, no registration, no keep-alive

  // The local game's datagram goes straight to the host as 13, without a digest.
  fromLocalGame(util::dataFromHexString("AB CD"));
  const auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kHostPunched + ":" + std::to_string(kHostPunchedPort));
  ASSERT_TRUE(sent[0].direct);
  // Spelled as 13 rather than by its constant, so the number on the wire is checked too. The
  // payload is the game's datagram unchanged, and the sender is the joiner's own id.
  EXPECT_EQ(*sent[0].direct, (RelayMessage{13, kOwnId, util::dataFromHexString("AB CD")}));
}

// A probe counts when two things hold: it names the joined host, and it did not come from the
// relay server's address. A relayed probe would prove nothing about a direct path and would make
// the relay look like the host.
TEST_F(RelayServerTest, OnlyTheJoinedHostsProbeFromOutsideTheRelayCounts) {
  struct Case {
    const char* name;
    std::string sender;
    std::string host;
    std::uint16_t port;
    bool direct;
  };
  const Case cases[] = {
      {"another sender", "66", kHostPunched, kHostPunchedPort, false},
      {"through the relay server", kHostId, kRelay, kRelayPort, false},
      {"straight from the host", kHostId, kHostPunched, kHostPunchedPort, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joining again restarts the punching, so each case begins undecided whatever the one before
    // it did.
    join();
    fromNet(receivedForm(kSrvPunchProbe, c.sender, {}), c.host, c.port);
    EXPECT_EQ(server.srvDirect(), c.direct);
    EXPECT_EQ(server.punchingRunning(), !c.direct);
  }
  // A probe while hosting changes nothing.
  server.closeSRV();
  hostThroughRelay();
  // The same datagram that succeeded in the last case above. Only the role differs, so it shows
  // that probes are for joiners alone.
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), kHostPunched, kHostPunchedPort);
  EXPECT_FALSE(server.srvDirect());
  EXPECT_FALSE(server.holePunchDone());
}

TEST_F(RelayServerTest, JoinerTakesTheHostsDataOnlyThroughTheRelayOrThePunchedAddress) {
  join();
  const Bytes pong = util::dataFromHexString("1C 0000 AB");
  // The game's port is not known yet: nothing goes to port 0.
  fromRelay(kSrvGameData, kHostId, pong);
  // The host's answer still counts as a sign of life: connectedToServer() is reported although the
  // datagram itself could not be handed to the game.
  EXPECT_TRUE(local()->sent().empty());
  EXPECT_EQ(script.scripts, std::vector<std::string>{"connectedToServer()"});

  fromLocalGame(util::dataFromHexString("01 02"), 50123);
  EXPECT_EQ(sessions.gamePort(), 50123);
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string sender;
    std::string host;
    std::uint16_t port;
    Bytes payload;
    bool reachesGame;
  };
  // The refused rows each change one thing from an accepted one: the id, the address, the port or
  // the length. All three parts of the source must match the relay server, while the type may be
  // either form of game data.
  const Case cases[] = {
      {"pong through the relay", kSrvGameData, kHostId, kRelay, kRelayPort, pong, true},
      {"data as 13 through the relay", kSrvHoleData, kHostId, kRelay, kRelayPort, Bytes{0x84, 1, 0, 0}, true},
      {"another sender", kSrvGameData, "66", kRelay, kRelayPort, pong, false},
      {"the host's id from elsewhere", kSrvGameData, kHostId, kHostPunched, kHostPunchedPort, pong, false},
      {"the relay's address, another port", kSrvGameData, kHostId, kRelay, 6001, pong, false},
      {"empty payload", kSrvGameData, kHostId, kRelay, kRelayPort, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local()->clearSent();
    fromNet(receivedForm(c.type, c.sender, c.payload), c.host, c.port);
    if (c.reachesGame) {
      ASSERT_EQ(local()->sent().size(), 1u);
      EXPECT_EQ(local()->sent()[0].data, c.payload);
      EXPECT_EQ(local()->sent()[0].to, (FakeUdpSocket::Endpoint{"127.0.0.1", 50123}));
    } else {
      EXPECT_TRUE(local()->sent().empty());
    }
    // Checked after refused datagrams too. The receive must be armed again on every path, or a
    // single unwanted datagram would leave the socket deaf for the rest of the session.
    EXPECT_TRUE(srv()->receivePending());
  }
  // Once the probe came, the punched address is heard too.
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), kHostPunched, kHostPunchedPort);
  local()->clearSent();
  fromNet(receivedForm(kSrvHoleData, kHostId, pong), kHostPunched, kHostPunchedPort);
  EXPECT_EQ(local()->sent().size(), 1u);

  // "connectedToServer()" once per join; a new join allows it again.
  EXPECT_EQ(script.scripts.size(), 1u);
  join();
  fromLocalGame(util::dataFromHexString("01 02"), 50123);
  fromRelay(kSrvGameData, kHostId, pong);
  EXPECT_EQ(script.scripts.size(), 2u);
}

// A receive may bring several datagrams at once. State changed by one of them has to apply to the
// next, and a datagram that is dropped must not end the batch.
TEST_F(RelayServerTest, ABatchOnTheRelaySocketIsTakenDatagramByDatagramInOrder) {
  using Incoming = FakeUdpSocket::Incoming;
  const FakeUdpSocket::Endpoint relay{kRelay, kRelayPort};
  const FakeUdpSocket::Endpoint punched{kHostPunched, kHostPunchedPort};
  // Joining: the punched address is heard from its probe on, also within one batch.
  join();
  fromLocalGame(util::dataFromHexString("01 02"), 50123);
  // 0xA1 comes before the probe and is dropped; the probe makes the address known, so 0xA2 passes.
  // The voice start and 0xA4 show that the relay server is still heard after the switch to the
  // direct path, and 0xA3 fails for its sender. Two payloads remain for the game. There is no
  // queue run here, so the batch has to be handled within the deliver call.
  srv()->deliverBatch(std::vector<Incoming>{{receivedForm(kSrvHoleData, kHostId, Bytes{0xA1}), punched},
                                            {receivedForm(kSrvPunchProbe, kHostId, {}), punched},
                                            {receivedForm(kSrvHoleData, kHostId, Bytes{0xA2}), punched},
                                            {receivedForm(kSrvVoiceStart, kHostId, Bytes{0x00}), relay},
                                            {receivedForm(kSrvGameData, "66", Bytes{0xA3}), relay},
                                            {receivedForm(kSrvGameData, kHostId, Bytes{0xA4}), relay}});
  ASSERT_EQ(local()->sent().size(), 2u);
  EXPECT_EQ(local()->sent()[0].data, Bytes{0xA2});
  EXPECT_EQ(local()->sent()[1].data, Bytes{0xA4});
  EXPECT_TRUE(server.srvDirect());
  EXPECT_EQ(voice.calls, std::vector<std::string>{"vc_start(YES)"});

  // Hosting: punch requests, players' data and information, and what is no message at all.
  server.closeSRV();
  hostThroughRelay();
  takeSent();
  // (A player's first message opens its connection: here, its ping.)
  const Bytes ping = UnconnectedPing::build(1, 7);
  // The two-byte datagram parses as no relay message and sits before p1's last one, so p1's data
  // arriving shows that the loop went on past it. p2's information follows p2's ping because
  // information alone opens no connection.
  srv()->deliverBatch(
      std::vector<Incoming>{{receivedForm(kSrvGameData, "p1", ping), relay},
                            {receivedForm(kSrvPunchRequest, "91", util::toBytes("127.0.0.70,40000")), relay},
                            {receivedForm(kSrvGameData, "p2", ping), relay},
                            {receivedForm(kSrvPlayerInfo, "p2", util::toBytes("Steve,ses")), relay},
                            {Bytes{0x01, 0x02}, relay},
                            {receivedForm(kSrvGameData, "p1", Bytes{0x01, 0xB2}), relay}});
  const auto p1 = players.find(players::srvKey("p1", kRelay, kRelayPort));
  const auto p2 = players.find(players::srvKey("p2", kRelay, kRelayPort));
  ASSERT_TRUE(p1 && p2);
  const auto& toGame = std::static_pointer_cast<FakeUdpSocket>(p1->serverSocket)->sent();
  // p1's ping and its later data, in that order. p2 has a socket of its own, so its ping is not
  // counted here.
  ASSERT_EQ(toGame.size(), 2u);
  EXPECT_EQ(toGame[1].data, (Bytes{0x01, 0xB2}));
  EXPECT_EQ(p2->srvClientNick, "Steve");
  const auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "127.0.0.70:40000");
  EXPECT_TRUE(srv()->receivePending());
}

// The probe targets here are loopback addresses, which are accepted only because the pinned relay
// server is on loopback itself. The trailing comma of a joiner's offer is optional, and the port
// has to be between 1 and 65535: 0 and 70000 are both refused, not wrapped.
TEST_F(RelayServerTest, PunchRequestsAreAnsweredOnlyThroughTheRelayAndOnlyToDottedAddresses) {
  hostThroughRelay();
  struct Case {
    const char* name;
    std::string payload;
    std::string from;
    std::optional<std::string> probeTo;
  };
  const Case cases[] = {
      {"filled in by the server", "127.0.0.70,40000", kRelay, "127.0.0.70:40000"},
      {"a joiner's offer", "127.0.0.71,40001,", kRelay, "127.0.0.71:40001"},
      {"not through the relay", "127.0.0.70,40000", kHostPunched, std::nullopt},
      {"a name", "localhost,40000", kRelay, std::nullopt},
      {"port 0", "127.0.0.70,0", kRelay, std::nullopt},
      {"port too large", "127.0.0.70,70000", kRelay, std::nullopt},
      {"one field", "127.0.0.70", kRelay, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    takeSent();
    // The port is the relay's in every case, so the row from the punched host differs by its
    // address alone.
    fromNet(receivedForm(kSrvPunchRequest, "91", util::toBytes(c.payload)), c.from, kRelayPort);
    const auto sent = takeSent();
    if (!c.probeTo) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, *c.probeTo);
    ASSERT_TRUE(sent[0].direct);
    // The probe goes straight to the joiner with an empty payload and the host's own id. It has to
    // leave from the relay socket itself, since that is the socket whose address mapping the
    // joiner will be using.
    EXPECT_EQ(*sent[0].direct, (RelayMessage{kSrvPunchProbe, kOwnId, {}}));
  }
}

// Whoever sends a punch request chooses where the host sends a datagram. The rules therefore keep
// probes off the machine itself, off its game server and off addresses that reach many machines at
// once, while ordinary unicast addresses pass.
TEST(PunchTargets, AProbeGoesOnlyWhereAJoinerCanBe) {
  PunchTargetRules remote;  // a relay server elsewhere
  remote.ownAddresses = {"192.168.1.5", "10.0.0.2"};
  remote.gameHost = "127.0.0.1";
  remote.gamePort = 19132;
  remote.broadcastAddresses = {"192.168.1.255"};
  // A copy, so the fields above must be filled in first. The flag lifts only the loopback rule:
  // the game's own endpoint, this machine's network addresses and broadcast stay refused with it.
  PunchTargetRules local = remote;  // a relay server on this machine
  local.relayOnLoopback = true;
  struct Case {
    const char* name;
    const PunchTargetRules& rules;
    PunchAddress to;
    bool probe;
  };
  const Case cases[] = {
      {"a public address", remote, {"203.0.113.7", 40000}, true},
      {"another machine on the network", remote, {"192.168.1.6", 40000}, true},
      {"loopback", remote, {"127.0.0.1", 40000}, false},
      {"loopback beyond 127.0.0.1", remote, {"127.1.2.3", 40000}, false},
      {"the game's own port", remote, {"127.0.0.1", 19132}, false},
      {"this machine's address", remote, {"192.168.1.5", 40000}, false},
      {"this machine's address with leading zeros", remote, {"192.168.001.005", 40000}, false},
      {"0.0.0.0", remote, {"0.0.0.0", 40000}, false},
      {"0.1.2.3", remote, {"0.1.2.3", 40000}, false},
      {"port 0", remote, {"203.0.113.7", 0}, false},
      {"a name", remote, {"localhost", 40000}, false},
      {"loopback with a relay server on loopback", local, {"127.0.0.1", 40000}, true},
      {"the game's port with a relay server on loopback", local, {"127.0.0.1", 19132}, false},
      {"the game's port written otherwise", local, {"127.000.000.001", 19132}, false},
      {"this machine's address with a relay server on loopback", local, {"10.0.0.2", 40000}, false},
      {"the limited broadcast", remote, {"255.255.255.255", 40000}, false},
      {"the limited broadcast with a relay server on loopback", local, {"255.255.255.255", 40000}, false},
      {"this machine's subnet broadcast", remote, {"192.168.1.255", 40000}, false},
      {"another subnet's .255, one host there", remote, {"192.168.2.255", 40000}, true},
      {"all hosts multicast", remote, {"224.0.0.1", 40000}, false},
      {"multicast's last", remote, {"239.255.255.250", 1900}, false},
      {"reserved 240.0.0.0/4", remote, {"240.0.0.1", 40000}, false},
      {"reserved, high", remote, {"254.1.2.3", 40000}, false},
      {"the last unicast address", remote, {"223.255.255.254", 40000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayProbe(c.to, c.rules), c.probe);
  }
}

// Two limits apply together. One is per target address, a burst of eight that refills at eight a
// second and is shared by all joiners; the other is per joiner, the 47 probes of one full punch
// within a window of time.
TEST(ProbeBudget, AFewProbesATargetAddressASecondAndOnePunchsWorthAJoiner) {
  ProbeBudget budget;
  const platform::TimePoint t0{};
  struct Step {
    const char* name;
    platform::Duration at;
    std::string joiner;
    std::string host;
    int asked;
    int allowed;
  };
  // The steps share one budget, so their order matters. The first empties the address's allowance;
  // 0.25 s later 0.25 x 8 = 2 have come back and are used up; after another full second it is back
  // at eight, and 20 requests still get only those eight.
  const Step steps[] = {
      {"a burst to one address: the first eight", 0s, "a", "203.0.113.7", 20, 8},
      {"another joiner to that address waits too", 0s, "b", "203.0.113.7", 3, 0},
      {"another address is not touched", 0s, "b", "203.0.113.8", 3, 3},
      {"a quarter of a second later: two more", 250ms, "a", "203.0.113.7", 5, 2},
      {"a second later: eight again", 1250ms, "a", "203.0.113.7", 20, 8},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    int allowed = 0;
    for (int i = 0; i < s.asked; ++i) allowed += budget.allow(s.joiner, s.host, t0 + s.at) ? 1 : 0;
    EXPECT_EQ(allowed, s.allowed);
  }
  // A joiner's punch, one request every 0.25 s, is answered whole; a 48th probe within the
  // punch's window is not, whatever address it asks for; the next punch starts afresh.
  ProbeBudget punch;
  int probes = 0;
  for (int i = 0; i < 60; ++i)
    probes += punch.allow("j", "198.51.100." + std::to_string(i % 2), t0 + i * 250ms) ? 1 : 0;
  // Alternating between two addresses gives each a request every 0.5 s, far below the address
  // limit, so the joiner's limit alone decides. Requests 1 to 47 pass, the last at 46 x 0.25 =
  // 11.5 s, and the remaining 13 are refused.
  EXPECT_EQ(probes, HolePunch::kLastOfferTick);
  // The window runs from the joiner's first probe: closed at 14 s, open at 15 s. The refusals in
  // the loop, the last at 14.75 s, did not extend it.
  EXPECT_FALSE(punch.allow("j", "198.51.100.9", t0 + 14s));
  EXPECT_TRUE(punch.allow("j", "198.51.100.9", t0 + 15s));
  // Remembered addresses and joiners are bounded: a flood of either still lets a joiner through.
  ProbeBudget many;
  for (int i = 0; i < 10000; ++i)
    many.allow("f" + std::to_string(i),
               "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1", t0 + 1s);
  // The 10,000 addresses and joiners above are all different and all came at the same instant, so
  // none has expired. A newcomer still has to find room, which a table that refuses entries when
  // full would not give.
  EXPECT_TRUE(many.allow("j", "203.0.113.7", t0 + 1s));
}

// Remembers which joiner was probed at which address and port, so that the host can later accept
// direct data from there. All three parts form the key: changing the port or the joiner's id finds
// nothing.
TEST(ProbedPeers, KeptForAMinuteAndBoundedByTheOldestProbe) {
  ProbedPeers peers;
  const platform::TimePoint t0{};
  peers.probed("j1", {"203.0.113.7", 40000}, t0);
  EXPECT_TRUE(peers.wasProbed("j1", "203.0.113.7", 40000, t0 + 59s));
  EXPECT_FALSE(peers.wasProbed("j1", "203.0.113.7", 40001, t0));
  EXPECT_FALSE(peers.wasProbed("j2", "203.0.113.7", 40000, t0));
  // The minute excludes its end: 59 s after the probe is still inside, 60 s is not.
  EXPECT_FALSE(peers.wasProbed("j1", "203.0.113.7", 40000, t0 + 60s));
  // A second probe keeps it for another minute.
  peers.probed("j1", {"203.0.113.7", 40000}, t0 + 30s);
  EXPECT_TRUE(peers.wasProbed("j1", "203.0.113.7", 40000, t0 + 89s));
  // Full: the oldest probe makes room, the others stay.
  for (std::size_t i = 1; i < ProbedPeers::kMaxPeers; ++i)
    peers.probed("f" + std::to_string(i), {"203.0.113.8", 1000}, t0 + 40s);
  // j1, probed twice, plus kMaxPeers - 1 others. The second probe therefore refreshed j1's entry
  // and did not add another.
  EXPECT_EQ(peers.size(), ProbedPeers::kMaxPeers);
  peers.probed("late", {"203.0.113.9", 1000}, t0 + 41s);
  EXPECT_EQ(peers.size(), ProbedPeers::kMaxPeers);
  // j1's entry would have lasted until 30 + 60 = 90 s, so at 41 s it can only be missing because
  // it was pushed out. Its last probe at 30 s is older than the others' at 40 s, so age is judged
  // by the latest probe.
  EXPECT_FALSE(peers.wasProbed("j1", "203.0.113.7", 40000, t0 + 41s));
  EXPECT_TRUE(peers.wasProbed("late", "203.0.113.9", 1000, t0 + 41s));
  EXPECT_TRUE(peers.wasProbed("f1", "203.0.113.8", 1000, t0 + 41s));
}

TEST_F(RelayServerTest, PunchRequestsProbeOnceAndNeverThisMachine) {
  interfaces.addresses = std::vector<platform::InterfaceAddress>{{"lo", true, true, "127.0.0.1"},
                                                                 {"eth0", true, false, "10.1.2.3"}};
  hostThroughRelay();
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> probeTo;
  };
  const std::string gamePort = std::to_string(sessions.settings().gamePort);
  // A payload that lists two addresses must not cause two datagrams, or a request could be used to
  // multiply traffic. The game's port is taken from the settings so that the row stays right if
  // the default changes.
  const Case cases[] = {
      {"two addresses: only the first", "127.0.0.70,40000,127.0.0.71,40001,", "127.0.0.70:40000"},
      {"this machine's address", "10.1.2.3,40000", std::nullopt},
      {"the game's port", "127.0.0.1," + gamePort, std::nullopt},
      {"0.0.0.0", "0.0.0.0,40000", std::nullopt},
  };
  std::uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    takeSent();
    fromRelay(kSrvPunchRequest, "91", util::toBytes(c.payload));
    const auto sent = takeSent();
    if (c.probeTo) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, *c.probeTo);
    } else {
      EXPECT_TRUE(sent.empty());
      ++refused;
    }
    // The counter runs on across the cases, so it is compared with a running total. This also
    // shows that the accepted first case was not counted and that each refusal is counted exactly
    // once.
    EXPECT_EQ(sessions.drops().count(util::DropReason::punchTarget), refused);
  }
}

// Every request carries a new id, so the limit per joiner never applies and only the limit on the
// target address can hold the flood back.
TEST_F(RelayServerTest, AFloodOfPunchRequestsGivesItsTargetAFewProbesASecond) {
  hostThroughRelay();
  // 2,000 requests at 1,000 a second under as many ids, all aimed at one victim.
  std::size_t probes = 0;
  for (int i = 0; i < 2000; ++i) {
    // Ten requests for every 10 ms make 1,000 a second. The first ten come at 10 ms and the last
    // ten at 2,000 ms, so 1.99 s pass between them and 8 + 1.99 x 8 gives 23 whole probes.
    if (i % 10 == 0) queue.advance(10ms);
    fromRelay(kSrvPunchRequest, std::to_string(1000 + i), util::toBytes("127.0.0.80,40000"));
    for (const auto& sent : takeSent()) probes += sent.to == "127.0.0.80:40000" ? 1 : 0;
  }
  // Eight at once, then eight a second: 23 in two seconds.
  EXPECT_LE(probes, 8u + 2u * 8u);
  EXPECT_GE(probes, 8u + 2u * 8u - 2u);
  // The bounds above are 24 and 22, leaving room for rounding in the refill. This equation leaves
  // none: every request that did not lead to a probe must appear in the drop count.
  EXPECT_EQ(sessions.drops().count(util::DropReason::punchRate), 2000u - probes);
  // A joiner punching another address meanwhile is answered.
  fromRelay(kSrvPunchRequest, "j9", util::toBytes("127.0.0.81,40000"));
  EXPECT_EQ(takeSent().size(), 1u);
}

// At the host a datagram may speak for a player if it comes from the relay server, or in the
// direct form from an address that was probed for that very id. Anything else must be dropped
// before a record is made, since a record gives its sender a connection to the game.
TEST_F(RelayServerTest, AtTheHostOnlyTheRelayServerAndProbedPeersSpeakForAPlayer) {
  hostThroughRelay();
  // Each new connection opens with a ping, as the game's clients do.
  const Bytes ping = UnconnectedPing::build(1, 7);
  // The relay server passes on j1's punch request: its address is probed, and may speak for j1.
  fromRelay(kSrvPunchRequest, "j1", util::toBytes("127.0.0.70,40000"));
  const std::string stranger = "127.0.0.2";  // sorts before every other address here
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string sender;
    std::string host;
    std::uint16_t port;
    bool record;
  };
  // The two accepted rows come last, so the refused ones run while j1 has no record that could let
  // them through. The refused rows cover a foreign address, a wrong id at the probed address, a
  // wrong port there, and the direct form arriving through the relay server, which does not use
  // it.
  const Case cases[] = {
      {"game data from a stranger under a forged id", kSrvGameData, "f1", stranger, 5000, false},
      {"game data from a stranger under the real id", kSrvGameData, "j1", stranger, 5000, false},
      {"player info from a stranger", kSrvPlayerInfo, "f2", stranger, 5000, false},
      {"direct data from a stranger under the real id", kSrvHoleData, "j1", stranger, 5000, false},
      {"direct data from a stranger under a forged id", kSrvHoleData, "f3", stranger, 5000, false},
      {"direct data from the probed address under another id", kSrvHoleData, "f4", "127.0.0.70", 40000,
       false},
      {"direct data from the probed address, another port", kSrvHoleData, "j1", "127.0.0.70", 40001, false},
      {"direct data through the relay server", kSrvHoleData, "j2", kRelay, kRelayPort, false},
      {"game data through the relay server", kSrvGameData, "j1", kRelay, kRelayPort, true},
      {"direct data from the probed address", kSrvHoleData, "j1", "127.0.0.70", 40000, true},
  };
  std::uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = players.size();
    fromNet(receivedForm(c.type, c.sender, ping), c.host, c.port);
    // The key consists of id, address and port, so j1 through the relay server and j1 over the
    // punched hole are two separate records with separate sockets to the game.
    const auto record = players.find(players::srvKey(c.sender, c.host, c.port));
    EXPECT_EQ(record != nullptr, c.record);
    EXPECT_EQ(players.size(), before + (c.record ? 1 : 0));
    if (!c.record) ++refused;
    EXPECT_EQ(sessions.drops().count(util::DropReason::untrustedSender), refused);
  }
  // Player information through the relay server is trusted, but alone it opens no connection.
  fromNet(receivedForm(kSrvPlayerInfo, "p3", util::toBytes("Pat,ses-3")), kRelay, kRelayPort);
  EXPECT_EQ(players.find(players::srvKey("p3", kRelay, kRelayPort)), nullptr);
  EXPECT_EQ(sessions.drops().count(util::DropReason::untrustedSender), refused);
  // A punched player counts by its own address, a relayed one by the id the relay server vouches
  // for; either way its record carries on after the probe is long forgotten.
  const auto punched = players.find(players::srvKey("j1", "127.0.0.70", 40000));
  EXPECT_EQ(players::sourceAddress(*punched), "127.0.0.70");
  EXPECT_EQ(players::sourceAddress(*players.find(players::srvKey("j1", kRelay, kRelayPort))), "SRV:j1");
  fromNet(receivedForm(kSrvHoleData, "j1", Bytes{0x05, 0x00}), "127.0.0.70", 40000);  // connecting
  // The player keeps talking past the probe's minute (a silent one leaves after 30 s), and the
  // game answers it.
  for (int i = 0; i < 5; ++i) {
    // Five rounds of 16 s make 80 s, beyond the 60 s a probe is remembered, while no single gap
    // reaches the 30 s after which a silent player is removed. The game's side answers in each
    // round as well.
    queue.advance(16s);
    fromNet(receivedForm(kSrvHoleData, "j1", ping), "127.0.0.70", 40000);
    std::static_pointer_cast<FakeUdpSocket>(punched->serverSocket)->deliver(Bytes{0x1C}, "127.0.0.1", 19132);
  }
  const auto& toGame = std::static_pointer_cast<FakeUdpSocket>(punched->serverSocket)->sent();
  // toGame refers to the socket's own list and grows with it, so the size has to be copied before
  // the next datagram is delivered.
  const std::size_t sentBefore = toGame.size();
  fromNet(receivedForm(kSrvHoleData, "j1", Bytes{0x01, 0xB2}), "127.0.0.70", 40000);
  EXPECT_EQ(toGame.size(), sentBefore + 1);
  // A probe that nobody used is forgotten: its address no longer speaks for the id.
  fromRelay(kSrvPunchRequest, "j4", util::toBytes("127.0.0.74,40000"));
  // j4 was probed like j1 but sent nothing within the minute, so no record exists to carry on and
  // the late ping is refused.
  queue.advance(61s);
  fromNet(receivedForm(kSrvHoleData, "j4", ping), "127.0.0.74", 40000);
  EXPECT_EQ(players.find(players::srvKey("j4", "127.0.0.74", 40000)), nullptr);
}

// One player id can have two connections at once, relayed and punched. An answer from the game has
// to return the way its question came, while the player's name and session belong to the person
// and go to both.
TEST_F(RelayServerTest, AnswersGoToThePlayersOwnConnectionAndItsInformationToEachOfItsRecords) {
  hostThroughRelay();
  const Bytes ping = UnconnectedPing::build(1, 7);  // each connection opens with a ping
  fromRelay(kSrvPunchRequest, "j1", util::toBytes("127.0.0.70,40000"));
  fromRelay(kSrvGameData, "j1", ping);
  fromNet(receivedForm(kSrvHoleData, "j1", ping), "127.0.0.70", 40000);
  // A stranger at an address that sorts first, under the same id, gets no record.
  fromNet(receivedForm(kSrvHoleData, "j1", ping), "127.0.0.2", 5000);
  const auto relayed = players.find(players::srvKey("j1", kRelay, kRelayPort));
  const auto punched = players.find(players::srvKey("j1", "127.0.0.70", 40000));
  ASSERT_TRUE(relayed && punched);
  ASSERT_EQ(players.size(), 3u);  // the owner and j1's two connections
  takeSent();
  const std::string game = sessions.settings().gameHost;
  const std::uint16_t gamePort = sessions.settings().gamePort;
  // Each record has its own socket towards the game, and the socket an answer arrives on is what
  // tells the connections apart. Different last bytes, 0x01 and 0x02, make a mix-up visible below.
  std::static_pointer_cast<FakeUdpSocket>(punched->serverSocket)->deliver(Bytes{0x1C, 0x01}, game, gamePort);
  std::static_pointer_cast<FakeUdpSocket>(relayed->serverSocket)->deliver(Bytes{0x1C, 0x02}, game, gamePort);
  queue.runPending();
  const auto sent = takeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "127.0.0.70:40000");
  ASSERT_TRUE(sent[0].direct);
  EXPECT_EQ(*sent[0].direct, (RelayMessage{kSrvHoleData, kOwnId, Bytes{0x1C, 0x01}}));
  EXPECT_EQ(sent[1].to, kRelayTo);
  ASSERT_TRUE(sent[1].viaServer);
  EXPECT_EQ(sent[1].viaServer->target, "j1");
  EXPECT_EQ(sent[1].viaServer->payload, (Bytes{0x1C, 0x02}));

  // The player information comes through the relay server and names both, making no record.
  fromRelay(kSrvPlayerInfo, "j1", util::toBytes("Jay,ses-1"));
  EXPECT_EQ(players.size(), 3u);
  for (const auto& record : {relayed, punched}) {
    EXPECT_EQ(record->srvClientNick, "Jay");
    EXPECT_EQ(record->srvSes, "ses-1");
  }
}

// Direct player information is accepted when it comes from a connection the player already has. It
// must match in id, address and port, because otherwise anyone who knows an id could rename its
// player.
TEST_F(RelayServerTest, APunchedJoinersDirectPlayerInformationNamesItsOwnConnectionAndNoStrangerDoes) {
  hostThroughRelay();
  const Bytes ping = UnconnectedPing::build(1, 7);
  fromRelay(kSrvPunchRequest, "j1", util::toBytes("127.0.0.70,40000"));
  fromNet(receivedForm(kSrvHoleData, "j1", ping), "127.0.0.70", 40000);
  const auto punched = players.find(players::srvKey("j1", "127.0.0.70", 40000));
  ASSERT_TRUE(punched);
  ASSERT_EQ(players.size(), 2u);  // the owner and j1
  // Once punched, a joiner that follows the protocol sends its information in the direct form.
  fromNet(receivedForm(kSrvPlayerInfo, "j1", util::toBytes("Jay,ses-1")), "127.0.0.70", 40000);
  EXPECT_EQ(punched->srvClientNick, "Jay");
  EXPECT_EQ(punched->srvSes, "ses-1");
  EXPECT_EQ(players.size(), 2u);  // filed under its own connection: no second record
  EXPECT_EQ(sessions.drops().count(util::DropReason::untrustedSender), 0u);

  // Anybody else's direct information is dropped and names nobody.
  struct Case {
    const char* name;
    std::string sender;
    std::string host;
    std::uint16_t port;
  };
  const Case strangers[] = {
      {"under the punched id from elsewhere", "j1", "127.0.0.2", 5000},
      {"under the punched id from the punched host, another port", "j1", "127.0.0.70", 40001},
      {"under another id from the punched address", "f1", "127.0.0.70", 40000},
  };
  std::uint64_t refused = 0;
  for (const Case& c : strangers) {
    SCOPED_TRACE(c.name);
    fromNet(receivedForm(kSrvPlayerInfo, c.sender, util::toBytes("Mallory,stolen")), c.host, c.port);
    // The counter is raised inside the check; the macro evaluates its argument once, so each case
    // adds exactly one.
    EXPECT_EQ(sessions.drops().count(util::DropReason::untrustedSender), ++refused);
    EXPECT_EQ(punched->srvClientNick, "Jay");
    EXPECT_EQ(punched->srvSes, "ses-1");
    EXPECT_EQ(players.size(), 2u);
  }

  // Our own joiner, once punched, leaves the web session out: the nickname stays known.
  fromNet(receivedForm(kSrvPlayerInfo, "j1", util::toBytes("Jay2,")), "127.0.0.70", 40000);
  // The comma is still there with nothing after it. An empty session field must not make the whole
  // message invalid, or the new nickname would be lost with it.
  EXPECT_EQ(punched->srvClientNick, "Jay2");
  EXPECT_EQ(players.size(), 2u);

  // A nickname and session that are not UTF-8 are kept as valid text (the nickname becomes the
  // player's name at his login, and the page shows it).
  fromNet(receivedForm(kSrvPlayerInfo, "j1", util::toBytes("J\xFFy\xE2\x82,s\xC0\xAF")), "127.0.0.70", 40000);
  // Each invalid piece becomes U+FFFD, the bytes EF BF BD. 0xFF gives one, the cut-off sequence E2
  // 82 gives one for both its bytes, and C0 AF gives two, since neither byte can begin or continue
  // a valid character there. The valid letters around them stay.
  EXPECT_EQ(punched->srvClientNick, "J\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(punched->srvSes, "s\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Follows one joiner through both outcomes of punching. The first valid probe settles the path,
// and so does giving up; after either, further probes must not move the traffic, since a probe
// carries no digest and its sender id can be copied.
TEST_F(RelayServerTest, AJoinerTakesOnlyTheFirstProbeOfItsOwnPunching) {
  const std::string stranger = "127.0.0.66";
  join();
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), kHostPunched, kHostPunchedPort);
  ASSERT_TRUE(server.srvDirect());
  // The host answers every request still in flight; a stranger's probe moves nothing.
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), kHostPunched, kHostPunchedPort);
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), stranger, 1234);
  EXPECT_EQ(server.srvDirectHost(), kHostPunched);
  EXPECT_EQ(server.srvDirectPort(), kHostPunchedPort);
  // Only the stranger's probe is counted. The repeated one from the address already in use is
  // expected and is not treated as a bad one.
  EXPECT_EQ(sessions.drops().count(util::DropReason::badProbe), 1u);
  // The pings and the player information take the punched path, so that the host files them under
  // one connection; the web session never goes over it (nobody vouches for that path).
  takeSent();
  server.pingJoinedHost();
  const auto sent = takeSent();
  // Two pings and one player information, in that order, all to the punched address and none to
  // the relay server.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].to, kHostPunched + ":" + std::to_string(kHostPunchedPort));
  EXPECT_EQ(sent[1].to, kHostPunched + ":" + std::to_string(kHostPunchedPort));
  EXPECT_EQ(sent[2].to, kHostPunched + ":" + std::to_string(kHostPunchedPort));
  ASSERT_TRUE(sent[2].direct);
  EXPECT_EQ(*sent[2].direct, (RelayMessage{kSrvPlayerInfo, kOwnId, util::toBytes("Alex,")}));
  // The host's direct form never carries type 10 or player information.
  fromLocalGame(util::dataFromHexString("01 02"), 50123);
  local()->clearSent();
  // From the punched address only the direct data type is taken. The game's port is known by now
  // and the sender is right, so the type is the only reason left for dropping these two.
  fromNet(receivedForm(kSrvGameData, kHostId, Bytes{0x1C}), kHostPunched, kHostPunchedPort);
  fromNet(receivedForm(kSrvPlayerInfo, kHostId, Bytes{0x1C}), kHostPunched, kHostPunchedPort);
  EXPECT_TRUE(local()->sent().empty());

  // Once punching gave up, no probe moves the join off the relay server, and no voice start but
  // the relay server's starts the microphone.
  join();
  // Runs the punching to its end without a probe: the 47 requests and offers, then the
  // registration at tick 48.
  for (int tick = 2; tick <= 48; ++tick) queue.advance(250ms);
  ASSERT_TRUE(server.holePunchDone());
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), stranger, 1234);
  fromNet(receivedForm(kSrvPunchProbe, kHostId, {}), kHostPunched, kHostPunchedPort);
  EXPECT_FALSE(server.srvDirect());
  EXPECT_TRUE(server.keepAliveRunning());
  // The one from the first join plus two now. Even the host's true address is refused here,
  // because the host would otherwise be heard on one path while the keep-alive holds the other.
  EXPECT_EQ(sessions.drops().count(util::DropReason::badProbe), 3u);
  fromNet(receivedForm(kSrvVoiceStart, kHostId, Bytes{0x00}), stranger, 1234);
  EXPECT_TRUE(voice.calls.empty());
  fromRelay(kSrvVoiceStart, kHostId, Bytes{0x00});
  EXPECT_EQ(voice.calls, std::vector<std::string>{"vc_start(YES)"});
}

TEST_F(RelayServerTest, SendingPicksTheForm) {
  // No relay socket, nothing sent; nobody signed in, nothing sent.
  server.sendtoSRV(kHostId, Bytes{1}, kSrvGameData);
  hostThroughRelay();
  takeSent();
  account.person.reset();
  server.sendtoSRV(kHostId, Bytes{1}, kSrvGameData);
  EXPECT_TRUE(takeSent().empty());
  account.person = players::OwnerIdentity{kOwnId, "Alex", "web-session"};

  // A player who came over a punched hole is answered directly; others through the server.
  players::PeerStart start;
  // The record is built by hand, with no probe and no datagram behind it. sendToPlayer() therefore
  // has to choose the direct form from the record alone.
  start.key = players::srvKey("55", "127.0.0.80", 42000);
  start.host = "127.0.0.80";
  start.port = 42000;
  start.relay = true;
  start.punchedHole = true;
  start.relayId = "55";
  const players::PlayerPtr punched = players::makePeerPlayer(start);
  players.put(start.key, punched);

  // The same payload goes out in three forms. A punched player gets it directly as type 13, an id
  // without a record gets it through the relay server with that id as target, and no target at all
  // makes a control message, from which the payload is left out.
  server.sendToPlayer(*punched, Bytes{0xAB}, kSrvGameData);
  server.sendtoSRV(std::string("56"), Bytes{0xAB}, kSrvGameData);
  server.sendtoSRV(std::string("56"), Bytes{0x00}, kSrvVoiceStart);
  server.sendtoSRV(std::nullopt, Bytes{0xAB}, kSrvGameData);
  const auto sent = takeSent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].to, "127.0.0.80:42000");
  EXPECT_EQ(*sent[0].direct, (RelayMessage{13, kOwnId, Bytes{0xAB}}));
  EXPECT_EQ(sent[1].to, kRelayTo);
  EXPECT_EQ(sent[1].viaServer->type, 10);
  EXPECT_EQ(sent[1].viaServer->target, "56");
  EXPECT_EQ(sent[2].viaServer->type, 16);
  EXPECT_TRUE(sent[3].viaServer->control());
  EXPECT_TRUE(sent[3].viaServer->payload.empty());  // a control message carries no payload
}

// Starting and stopping are passed on only when they change something: two starts and two stops
// give one call each, with the frame in between.
TEST_F(RelayServerTest, VoiceControlOnlyWhileJoining) {
  join();
  fromRelay(kSrvVoiceStart, kHostId, Bytes{0x00});
  fromRelay(kSrvVoiceStart, kHostId, Bytes{0x00});  // the microphone is on already
  fromRelay(kSrvVoiceFrame, kHostId, Bytes{1, 2});
  fromRelay(kSrvVoiceStop, kHostId, Bytes{0x00});
  fromRelay(kSrvVoiceStop, kHostId, Bytes{0x00});
  EXPECT_EQ(voice.calls, (std::vector<std::string>{"vc_start(YES)", "frame from 77", "vc_stop"}));
  server.closeSRV();
  // Cleared after the close, so that only calls made by the hosting set-up and the message after
  // it remain.
  voice.calls.clear();
  hostThroughRelay();
  fromRelay(kSrvVoiceStart, "55", Bytes{0x00});
  // The start message from player 55 adds nothing. If a host obeyed it, any player could switch on
  // the host's microphone.
  EXPECT_EQ(voice.calls, std::vector<std::string>{"vc_start(NO)"});  // listen-only from the set-up
}

TEST_F(RelayServerTest, PingsOfARelayJoinCarryPlayerInfoWithEmptyFieldsForWhatIsMissing) {
  join();
  takeSent();
  // An empty nickname and no web session leave just the comma between the two fields. The receiver
  // can still split the payload into two and see that both are empty.
  account.person = players::OwnerIdentity{kOwnId, "", std::nullopt};
  server.pingJoinedHost();
  const auto sent = takeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].viaServer->payload[0], 0x01);
  EXPECT_EQ(sent[1].viaServer->payload[0], 0x02);
  EXPECT_EQ(sent[2].viaServer->type, kSrvPlayerInfo);
  EXPECT_EQ(util::asString(sent[2].viaServer->payload), ",");
}

TEST_F(RelayServerTest, CommandsAnswerAndCloseLeavesNothingRunning) {
  platform::CommandRouter router;
  server.registerCommands(router);
  router.dispatch({1, "closeSRV", nlohmann::json::array()});
  // An ignored join still gets its answer, as the list of ids below shows; without one the page
  // would wait for command 2. Nothing may be opened for it, which the next two checks cover.
  router.dispatch({2, "joinSRV", nlohmann::json::array({"eu1,6000"})});  // two fields: ignored
  EXPECT_FALSE(server.joined());
  EXPECT_EQ(server.relaySocket(), nullptr);
  router.dispatch({3, "joinSRV", nlohmann::json::array({"eu1,6000,77"})});
  EXPECT_TRUE(server.joined());
  router.dispatch({4, "closeSRV", nlohmann::json::array()});
  EXPECT_EQ(script.answers, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(server.joined());
  EXPECT_FALSE(server.punchingRunning());
  EXPECT_FALSE(server.keepAliveRunning());
  EXPECT_EQ(server.relaySocket(), nullptr);
  EXPECT_EQ(server.relayLocalSocket(), nullptr);
  // Covers timers that have no accessor of their own. A timer that outlived the close would go on
  // running against sockets that are gone.
  EXPECT_EQ(queue.activeTimers(), 0u);
}

TEST_F(RelayServerTest, ListingIsMadeKeptAliveAndRemoved) {
  sessions.worldStart();
  // Set before the listing is made. The listing already carries the version, so the flag must be
  // cleared, or the first heartbeat would report the same change again.
  facts.changed = true;
  server.hostInternet();
  EXPECT_FALSE(facts.changed);  // the listing carries the current version
  ASSERT_EQ(account.actions(), std::vector<std::string>{"insertServer"});
  const auto& listing = account.requests[0].parameters;
  EXPECT_EQ(listing.size(), 18u);
  EXPECT_EQ(listing.at("playerId"), kOwnId);
  EXPECT_EQ(listing.at("_alias"), "Alex");
  EXPECT_EQ(listing.at("_onWifi"), "true");
  // The owner counts as a player, so the number reported with a new listing is 1, not 0.
  EXPECT_EQ(players.lastReportedPlayerCount, 1);

  account.requests[0].handler({account::AnswerKind::ok, "eu1,6000", {}});
  EXPECT_TRUE(server.hostingActive());
  EXPECT_EQ(server.srvHostName(), "eu1.zarn.test");
  EXPECT_EQ(server.srvPort(), 6000);
  auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].viaServer->control());

  // Keep-alive every 10 s, heartbeat every 30 s; a version change goes with the next one only.
  queue.advance(10s);
  EXPECT_EQ(takeSent().size(), 1u);
  facts.changed = true;
  queue.advance(20s);
  EXPECT_EQ(takeSent().size(), 2u);
  ASSERT_EQ(account.actions().back(), "ping");
  EXPECT_EQ(account.requests.back().parameters,
            (account::Parameters{{"playerId", "42"}, {"PEVersion", "0.14.2"}}));
  queue.advance(30s);
  EXPECT_EQ(account.requests.back().parameters, (account::Parameters{{"playerId", "42"}}));

  // "banned" does not end the world; "BANNED" does, and the listing is removed with it.
  account.requests.back().handler({account::AnswerKind::ok, "banned", {}});
  EXPECT_TRUE(sessions.worldActive());
  account.requests.back().handler({account::AnswerKind::ok, "BANNED", {}});
  EXPECT_FALSE(sessions.worldActive());
  EXPECT_EQ(account.actions().back(), "deleteServer");
  EXPECT_EQ(account.requests.back().parameters, (account::Parameters{{"playerId", "42"}}));
  EXPECT_EQ(server.relaySocket(), nullptr);
  EXPECT_FALSE(server.keepAliveRunning());
  EXPECT_FALSE(server.listingUpkeepRunning());
  EXPECT_TRUE(server.hostingActive());  // stays set until the next join or close
}

TEST_F(RelayServerTest, ListingAnswersThatStartNothing) {
  struct Case {
    const char* name;
    account::WebAnswer answer;
    bool endWorldFirst;
    std::vector<std::string> scripts;
    std::vector<std::string> actions;
  };
  // The failure text is given to the server but does not appear in the expected script, which is a
  // plain connectionError().
  const std::string failed = "timed out";
  const Case cases[] = {
      {"one field", {account::AnswerKind::ok, "eu1", {}}, false, {}, {"insertServer"}},
      {"three fields", {account::AnswerKind::ok, "eu1,6000,1", {}}, false, {}, {"insertServer"}},
      {"a port out of range", {account::AnswerKind::ok, "eu1,0", {}}, false, {}, {"insertServer"}},
      {"not a host name", {account::AnswerKind::ok, "eu1/x,6000", {}}, false, {}, {"insertServer"}},
      {"transport failure",
       {account::AnswerKind::transportFailure, "", failed},
       false,
       {"connectionError()"},
       {"insertServer"}},
      // The world went while the listing was made: the listing goes too.
      {"after the session ended",
       {account::AnswerKind::ok, "eu1,6000", {}},
       true,
       {},
       {"insertServer", "deleteServer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case because the handler is taken from requests[0], which has to be this
    // case's own insertServer.
    account.requests.clear();
    script.scripts.clear();
    sessions.worldStart();
    server.hostInternet();
    // The world ends between the request and its answer. At that moment there is no confirmed
    // listing to remove, so the removal has to follow when the answer arrives; otherwise a world
    // that is gone would stay listed.
    if (c.endWorldFirst) sessions.worldEnd(SessionEndReason::worldClosed);
    account.requests[0].handler(c.answer);
    EXPECT_FALSE(server.hostingActive());
    EXPECT_EQ(server.relaySocket(), nullptr);
    EXPECT_FALSE(server.keepAliveRunning());
    EXPECT_EQ(script.scripts, c.scripts);
    EXPECT_EQ(account.actions(), c.actions);
  }
}

TEST_F(RelayServerTest, JoiningOrClosingWhileHostingTakesTheListingDown) {
  for (const bool viaJoin : {true, false}) {
    SCOPED_TRACE(viaJoin ? "joinSRV" : "closeSRV");
    hostThroughRelay();
    // Drops the insertServer of the set-up, so the lists compared below contain only what taking
    // the listing down caused.
    account.requests.clear();
    if (viaJoin) {
      join();
    } else {
      server.closeSRV();
    }
    EXPECT_EQ(account.actions(), std::vector<std::string>{"deleteServer"});
    EXPECT_FALSE(server.listingUpkeepRunning());
    EXPECT_FALSE(server.hostingActive());
    EXPECT_EQ(server.joined(), viaJoin);
    // The session then ends without a second removal.
    sessions.worldEnd(SessionEndReason::worldClosed);
    // Two heartbeat periods. A timer still running would add a "ping" to the list, and a second
    // removal at the world's end would add another "deleteServer".
    queue.advance(60s);
    EXPECT_EQ(account.actions(), std::vector<std::string>{"deleteServer"});
    server.closeSRV();
  }
}

TEST_F(RelayServerTest, SigningOutEndsRelayHostingAtTheNextTickWithoutDeleteServer) {
  hostThroughRelay();
  account.requests.clear();
  account.person.reset();
  // Reaches the first 10 s tick but not the heartbeat at 30 s, so the sign-out is noticed without
  // asking the web service. With nobody signed in there is no player id to send, hence no request
  // at all.
  queue.advance(10s);
  EXPECT_EQ(server.relaySocket(), nullptr);
  EXPECT_FALSE(server.keepAliveRunning());
  EXPECT_FALSE(server.listingUpkeepRunning());
  EXPECT_TRUE(account.requests.empty());
}

// Until the name resolves there is no address to send to, so sends are held in a bounded queue.
// The lookup belongs to one join: its answer must be ignored once another join has started, or
// traffic would go to the wrong relay server.
TEST_F(RelayServerLookupTest, SendsWaitForTheRelayNameAndGoToItsAddress) {
  join();
  ASSERT_EQ(resolver.lookups.size(), 1u);
  EXPECT_EQ(resolver.lookups[0].host, "eu1.zarn.test");
  for (int i = 0; i < 100; ++i) server.sendtoSRV(kHostId, Bytes{1}, kSrvGameData);
  EXPECT_TRUE(takeSent().empty());
  // A lookup of an earlier join answers late: ignored.
  join();
  resolver.lookups[0].done(std::string("127.0.0.51"));
  EXPECT_TRUE(takeSent().empty());

  // The first punch request and what waited with it (up to the bound) go out once the name resolves.
  for (int i = 0; i < 100; ++i) server.sendtoSRV(kHostId, Bytes{1}, kSrvGameData);
  resolver.lookups[1].done(std::string(kRelay));
  const auto sent = takeSent();
  // The join's punch request and 100 sends were offered, and only the bound's worth went out. As
  // the first one sent is the punch request, a full queue turns away newcomers and keeps its
  // oldest entries.
  EXPECT_EQ(sent.size(), RelayServer::kMaxWaitingSends);
  for (const Out& o : sent) EXPECT_EQ(o.to, kRelayTo);
  EXPECT_EQ(sent[0].viaServer->type, kSrvPunchRequest);

  // From now on the source check knows the relay by that address.
  fromLocalGame(Bytes{0x01}, 50123);
  local()->clearSent();
  fromRelay(kSrvGameData, kHostId, Bytes{0x1C});
  EXPECT_EQ(local()->sent().size(), 1u);
}

// An IPv6 text counts as no answer, just like an empty result, since relay addresses are taken as
// dotted IPv4 only. The 20 s cover the whole punching and the time of a first registration, none
// of which may send anything.
TEST_F(RelayServerLookupTest, ANameThatDoesNotResolveSendsNothing) {
  for (const std::optional<std::string>& answer :
       {std::optional<std::string>(), std::optional<std::string>("::1")}) {
    join();
    resolver.lookups.back().done(answer);
    queue.advance(20s);
    EXPECT_TRUE(takeSent().empty());
  }
}

TEST(RelayServerSettings, PinnedAddressOnlyAsDottedIPv4) {
  const auto read = [](nlohmann::json values) {
    return RelayServerSettings::fromSettings(platform::Settings(std::move(values)));
  };
  EXPECT_EQ(read({{"relayAddress", "127.0.0.50"}}).relayAddress, "127.0.0.50");
  // A name is treated as if nothing had been set, which leaves the relay's address to be looked
  // up. Accepting it would pin a text that the source check could never match with a sender's
  // address.
  EXPECT_EQ(read({{"relayAddress", "relay.example"}}).relayAddress, std::nullopt);
  EXPECT_EQ(read(nlohmann::json::object()).relayAddress, std::nullopt);
  const auto s = read({{"webServiceHost", "127.0.0.1:8080"}, {"webServiceScheme", "http"}});
  EXPECT_EQ(s.webServiceHost, "127.0.0.1:8080");
  EXPECT_EQ(s.localGameHost, "127.0.0.1");
}

TEST(ServerListing, FriendsBlockedAndValuesAsText) {
  ListingInputs in;
  // The values mix booleans, numbers and strings on purpose, as a configuration may hold any of
  // them: "1", 1 and true all count as on, 0 and false as off.
  nlohmann::json configuration = {{"title", "T"},
                                  {"description", "D"},
                                  {"hostingSurvival", "1"},
                                  {"hostingPublic", 1},
                                  {"hostedFriends", {{"11", true}, {"12", "x"}}},
                                  {"zarnPE_on", true},
                                  {"adventureMode_break_on", 0},
                                  {"adventureMode_place_on", false}};
  in.configuration = &configuration;
  in.playerId = "42";
  in.worldGameMode = 1;
  // Only an entry with exactly two fields is used, and its second field is the id: "alex,77"
  // becomes "77":"ba", while "bob" and "c,d,e" are left out. Friends need no such check; both ids
  // appear as "pr" whether their value is true or "x".
  in.banEntries = {"alex,77", "bob", "c,d,e"};
  in.playerJoinLimit = 5;
  in.peVersion = "0.14.0";
  in.appVersion = "1.0";
  in.model = "Box";
  const account::Parameters p = serverListing(in);
  // _mode comes from the running world's game mode and _modeconfig from the configuration, so the
  // two can differ, as they do here. Values not set in the inputs still appear, with _alias empty
  // and _onWifi "false", so the web service gets the same 18 keys each time.
  const account::Parameters expected{
      {"playerId", "42"},
      {"_title", "T"},
      {"_description", "D"},
      {"_mode", "Creative"},
      {"_modeconfig", "Survival"},
      {"_public", "Public"},
      {"_friends", R"({"11":"pr","12":"pr"})"},
      {"_blocked", R"({"77":"ba"})"},
      {"_noPlayers", "1"},
      {"_maxPlayers", "5"},
      {"_PEversion", "0.14.0"},
      {"_app_version", "1.0"},
      {"_model", "Box"},
      {"_alias", ""},
      {"_zarn", "1"},
      {"_adventure_break", "0"},
      {"_adventure_place", "0"},
      {"_onWifi", "false"},
  };
  EXPECT_EQ(p, expected);

  // An empty configuration must not throw. Missing texts become empty, missing lists become "{}",
  // and missing switches count as off, which makes the listing Private and the configured mode
  // Creative. The inputs keep a pointer, so bare has to live until the call is done.
  nlohmann::json bare = nlohmann::json::object();
  in.configuration = &bare;
  in.banEntries.clear();
  const account::Parameters q = serverListing(in);
  EXPECT_EQ(q.at("_friends"), "{}");
  EXPECT_EQ(q.at("_blocked"), "{}");
  EXPECT_EQ(q.at("_title"), "");
  EXPECT_EQ(q.at("_modeconfig"), "Creative");
  EXPECT_EQ(q.at("_public"), "Private");
}

}  // namespace
}  // namespace zarn::relay
