/*
 * Exercises the player registry and the records it holds, plus the float-to-integer conversions of
 * positions. Records are built free of the registry, filled by plain field writes, and then put
 * under a text key; from there on changes go through the registry's setters, because the lookups
 * by name, number, entity id and relay identifier answer from indexes. The tests therefore walk
 * records through put, replace, change, remove and clear, and ask after the steps who is found and
 * who no longer is. Apart from the record and position tests, they start from a registry that
 * already holds the owner.
 */
#include "players/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/fake/manual_queue.h"
#include "players/position.h"

namespace zarn::players {
namespace {

using platform::seconds;

// The address is the same for every record made here, whatever the key says, so two of them differ
// by their key alone. No fixed-size peer key is set; tests that look records up by address build
// their own.
PlayerPtr remote(std::string key, bool relay = false, std::optional<std::string> relayId = {}) {
  PeerStart start;
  start.key = std::move(key);
  start.host = "10.0.0.7";
  start.port = 50123;
  start.relay = relay;
  start.relayId = std::move(relayId);
  return makePeerPlayer(std::move(start));
}

// A player who has received START_GAME, with the identity the login gave it.
PlayerPtr inWorld(PlayerPtr p, std::string name, std::uint32_t number, std::uint64_t eid) {
  // Plain field writes reach no index, so this has to run before the record is put; put then
  // indexes the record as it stands.
  p->gotInfo = true;
  // The upper-case form is taken before the next line moves the name away; the other way round it
  // would be made from a moved-from string.
  p->uname = upperName(name);
  p->name = std::move(name);
  p->playerID = number;
  p->eid = eid;
  return p;
}

// The registry as a session start leaves it: the owner in, the fake player apart.
struct RegistryFixture : ::testing::Test {
  RegistryFixture() {
    // The fake player is assigned to its field and never put, which is why lookups and counts pass
    // it by.
    registry.fakePlayer = makeFakePlayer();
    registry.hostPlayer = makeOwnerPlayer(nullptr, std::nullopt);
    // The registry's entry and hostPlayer share one record, so a change made through either is
    // seen by both, and the field keeps the owner alive when the entries are cleared.
    registry.put(std::string(kOwnerKey), registry.hostPlayer);
  }
  PlayerRegistry registry;
};

TEST(PlayerRecord, StartValuesOfPeerOwnerAndFakePlayer) {
  platform::fake::ManualQueue queue;
  PeerStart start;
  start.key = srvKey("p42", "203.0.113.5", 19132);
  start.host = "203.0.113.5";
  start.port = 19132;
  start.relay = true;
  start.punchedHole = true;
  start.relayId = "p42";
  start.now = queue.now();
  const PlayerPtr relay = makePeerPlayer(start);
  EXPECT_EQ(relay->chp, "SRV:p42:203.0.113.5:19132");
  EXPECT_EQ(relay->permissions, "Default");
  EXPECT_TRUE(relay->srvClient);
  EXPECT_TRUE(relay->UDPhole);
  EXPECT_EQ(relay->pID, "p42");
  EXPECT_TRUE(relay->voiceSupported);
  EXPECT_EQ(relay->voiceStatus, "Off");
  EXPECT_EQ(relay->eid, kUnknownEid);
  EXPECT_FALSE(relay->gotInfo);
  // The expected value is worked out from start.now: for a clock at t the field begins at t minus
  // 60 s. Nothing moves the queue's clock between the two readings, so the comparison can be
  // exact.
  EXPECT_EQ(relay->lastBlockBreakMsg, queue.now() - seconds(60));

  const PlayerPtr wifi = remote(wifiKey("10.0.0.7", 50123));
  EXPECT_EQ(wifi->chp, "WIFI:10.0.0.7:50123");
  EXPECT_FALSE(wifi->srvClient);
  EXPECT_FALSE(wifi->UDPhole);
  EXPECT_FALSE(wifi->pID);
  EXPECT_FALSE(wifi->voiceSupported);
  // Voice follows the relay flag for peers: a relay record starts supported and "Off", a direct
  // one unsupported with a status text of its own, so "Off" does not mean that voice is missing.
  EXPECT_EQ(wifi->voiceStatus, "Not Supported");

  const PlayerPtr ownerOut = makeOwnerPlayer(nullptr, std::nullopt);
  EXPECT_TRUE(ownerOut->gotInfo);
  EXPECT_EQ(ownerOut->chp, "NONE:127.0.0.1:19132");
  EXPECT_EQ(ownerOut->clientHost, "127.0.0.1");
  EXPECT_EQ(ownerOut->clientPort, 19132);
  EXPECT_EQ(ownerOut->eid, kUnknownEid);
  EXPECT_EQ(ownerOut->voiceStatus, "Off");
  EXPECT_FALSE(ownerOut->pID);
  EXPECT_FALSE(ownerOut->srvSes);

  const PlayerPtr ownerIn = makeOwnerPlayer(nullptr, OwnerIdentity{"1077", "Nick", "ses-9"});
  EXPECT_EQ(ownerIn->pID, "1077");
  EXPECT_EQ(ownerIn->srvClientNick, "Nick");
  EXPECT_EQ(ownerIn->srvSes, "ses-9");

  const PlayerPtr fake = makeFakePlayer();
  EXPECT_TRUE(fake->inOVERWORLD);
  EXPECT_EQ(fake->eid, 0u);
  EXPECT_FALSE(fake->gotInfo);
  EXPECT_TRUE(fake->permissions.empty());

  EXPECT_EQ(btKey("192.168.2.3", 7), "BT:192.168.2.3:7");
}

TEST_F(RegistryFixture, RightAfterSessionStartTheOwnerIsCountedAndFoundAsNumberZero) {
  // One, not two: the owner is made with gotInfo already true and counts at once, while the fake
  // player is no member.
  EXPECT_EQ(registry.getPlayerCount(), 1u);
  EXPECT_EQ(registry.getPlayerByNAME("0"), registry.hostPlayer);
  // An empty text and no text are different questions: the empty one leads to the owner just as
  // "0" does, the absent one to nobody.
  EXPECT_EQ(registry.getPlayerByNAME(""), registry.hostPlayer);
  EXPECT_EQ(registry.getPlayerByNAME(std::nullopt), nullptr);
}

TEST_F(RegistryFixture, RelayPlayerBeforeStartGameIsFoundOnlyByRelayIdentifier) {
  const PlayerPtr joiner = remote(srvKey("p7", "198.51.100.1", 4000), true, "p7");
  joiner->name = "Alex";
  joiner->uname = "ALEX";
  joiner->playerID = 3;
  joiner->eid = 99;
  registry.put(joiner->chp, joiner);

  EXPECT_EQ(registry.getPlayerByNAME("alex"), nullptr);
  EXPECT_EQ(registry.getPlayerByNAME("3"), nullptr);
  EXPECT_EQ(registry.getPlayerByEID(99), nullptr);
  EXPECT_EQ(registry.getPlayerBySRVpID("p7"), joiner);
  // An identifier has to match whole; "p" is a prefix of "p7" and finds nobody.
  EXPECT_EQ(registry.getPlayerBySRVpID("p"), nullptr);
  EXPECT_EQ(registry.getPlayerCount(), 1u);

  // Name, number 3 and entity id 99 were written before the put and have been waiting on the
  // record. Switching the flag through the registry must bring them all into the lookups at once,
  // with no further setter call.
  registry.setGotInfo(joiner, true);
  EXPECT_EQ(registry.getPlayerByNAME("alex"), joiner);
  EXPECT_EQ(registry.getPlayerByEID(99), joiner);
  EXPECT_EQ(registry.getPlayerCount(), 2u);
}

TEST_F(RegistryFixture, NamesIgnoreCaseAndAllDigitTextsAreNumbersOnly) {
  const PlayerPtr steve = inWorld(remote("WIFI:a:1"), "Steve", 1, 10);
  const PlayerPtr digits = inWorld(remote("WIFI:a:2"), "12", 2, 11);
  // Its number, 12, is the name of the player above, so a search for "12" has two candidates and
  // shows which rule wins.
  const PlayerPtr mixed = inWorld(remote("WIFI:a:3"), "a1", 12, 12);
  const PlayerPtr accented = inWorld(remote("WIFI:a:4"), "émile", 4, 13);
  for (const auto& p : {steve, digits, mixed, accented}) registry.put(p->chp, p);

  struct Case {
    std::optional<std::string_view> text;
    PlayerPtr expected;
  };
  // Digits are read as a number first and last: "12" gives number 12, the player named "a1", and
  // the player named "12" is reached as "2". "4294967296" is 2^32; cut to 32 bits it would become
  // 0 and wrongly find the owner, so it must find nobody. "stev" shows that a name has to match
  // whole, and the accented pair that case is ignored beyond ASCII too.
  const Case cases[] = {
      {"steve", steve},    {"STEVE", steve}, {"sTeVe", steve},        {"stev", nullptr},
      {"12", mixed},  // a number: player 12, not the player named "12"
      {"2", digits},       {"a1", mixed},    {"A1", mixed},           {"ÉMILE", accented},
      {"émile", accented}, {"007", nullptr}, {"4294967296", nullptr},  // beyond any player number
      {"1 ", nullptr},                                                 // not all digits: a name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("<none>")));
    EXPECT_EQ(registry.getPlayerByNAME(c.text), c.expected);
  }
}

TEST_F(RegistryFixture, FakePlayerIsNeverFoundNorCounted) {
  PlayerPtr fake = registry.fakePlayer;
  // He gets a value for each lookup below, and even counts as having his start info, so the only
  // thing left that can keep him out is that he was never put.
  fake->gotInfo = true;
  fake->name = "Bot";
  fake->uname = "BOT";
  fake->eid = 5;
  fake->pID = "bot";
  EXPECT_EQ(registry.getPlayerByNAME("bot"), nullptr);
  EXPECT_EQ(registry.getPlayerByEID(5), nullptr);
  EXPECT_EQ(registry.getPlayerBySRVpID("bot"), nullptr);
  EXPECT_EQ(registry.getPlayerCount(), 1u);
}

// Answers the registry's questions from two fields a test can flip in between, and keeps the
// reports in the order they were sent.
struct RecordingReport final : PlayerCountReport {
  bool srvHostingActive() const override { return hosting; }
  std::optional<std::string> signedInPersonId() const override { return person; }
  void sendNoPlayers(const std::string& playerId, const std::string& count) override {
    sent.emplace_back(playerId, count);
  }
  bool hosting = false;
  std::optional<std::string> person = "1077";
  std::vector<std::pair<std::string, std::string>> sent;
};

TEST_F(RegistryFixture, PlayerCountIsReportedOncePerChangeAndOnlyWhileRelayHosting) {
  RecordingReport report;
  registry.setCountReport(&report);
  const PlayerPtr joiner = remote(srvKey("p7", "198.51.100.1", 4000), true, "p7");
  // This count goes by a started connection: the joiner has no gotInfo and is still part of the 2
  // expected below.
  joiner->gotSocketStart = true;
  registry.put(joiner->chp, joiner);
  const PlayerPtr pinging = remote("WIFI:b:1");  // no connection started: not counted
  registry.put(pinging->chp, pinging);

  // Seeded with a number the count never reaches here. While hosting is off it must stay 5, which
  // shows that the check neither sends nor remembers; once hosting is on, 2 differs from 5 and a
  // report is due.
  registry.lastReportedPlayerCount = 5;
  registry.checkAndUpdateSrvPlayerCount();
  EXPECT_TRUE(report.sent.empty());
  EXPECT_EQ(registry.lastReportedPlayerCount, 5);

  report.hosting = true;
  registry.checkAndUpdateSrvPlayerCount();
  // The second call finds the 2 remembered by the first and sends nothing, so one report is
  // expected from two calls.
  registry.checkAndUpdateSrvPlayerCount();
  ASSERT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(report.sent[0], std::make_pair(std::string("1077"), std::string("2")));

  // A kicked player drops out of the count though his record is still registered: 2 becomes 1, the
  // owner alone.
  joiner->kicked = true;
  report.person.reset();  // nobody signed in: nothing sent, the count still remembered
  registry.checkAndUpdateSrvPlayerCount();
  EXPECT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(registry.lastReportedPlayerCount, 1);
}

TEST_F(RegistryFixture, RemovalReleasesTimersAndChatPartnersAndTellsTheListener) {
  platform::fake::ManualQueue queue;
  std::vector<std::string> left;
  registry.setRemovalListener([&](const std::string& key) { left.push_back(key); });

  // Weak pointers observe the records without keeping them alive, so they can tell when the last
  // real holder is gone.
  std::weak_ptr<MCPlayer> watchA, watchB;
  {
    PlayerPtr a = remote("WIFI:a:1");
    PlayerPtr b = remote("WIFI:a:2");
    // Each record now holds the other. Unless the registry drops these links when records leave
    // it, the two would keep each other alive for good and the checks at the end would fail.
    a->chatPlayer = b;
    b->chatPlayer = a;
    a->removeDeadline = queue.now() + seconds(10);
    registry.put(a->chp, a);
    registry.put(b->chp, b);
    watchA = a;
    watchB = b;
  }
  {
    // The inner block ends the life of this returned pointer; kept any longer, it would itself
    // hold the record and make the next check on watchA meaningless.
    const PlayerPtr removed = registry.remove("WIFI:a:1");
    ASSERT_NE(removed, nullptr);
    EXPECT_FALSE(removed->removeDeadline);  // its countdown stops
    EXPECT_FALSE(removed->registered);
  }
  EXPECT_FALSE(watchA.expired());  // its partner still refers to it
  EXPECT_EQ(registry.remove("WIFI:a:1"), nullptr);
  registry.clear();
  EXPECT_TRUE(watchA.expired());
  EXPECT_TRUE(watchB.expired());
  // The first entry comes from the single removal, the others from clear in key order, "NONE"
  // before "WIFI". The second removal of the same key found nothing and so told the listener
  // nothing.
  EXPECT_EQ(left, (std::vector<std::string>{"WIFI:a:1", "NONE:127.0.0.1:19132", "WIFI:a:2"}));
  EXPECT_NE(registry.hostPlayer, nullptr);  // kept until the next session start
}

TEST_F(RegistryFixture, FixedSizeKeyFollowsPutRemoveReplaceAndClear) {
  // The text key and the fixed-size key are given separately here and must describe the same peer,
  // because the registry keeps an index for each.
  auto withKey = [](std::string text, const char* host, std::uint16_t port, PeerPath path) {
    PeerStart start;
    start.key = std::move(text);
    start.host = host;
    start.port = port;
    start.peerKey = PeerKey{platform::PeerAddress::fromText(host, port), path};
    return makePeerPlayer(std::move(start));
  };
  const PlayerPtr a = withKey("WIFI:10.0.0.7:5000", "10.0.0.7", 5000, PeerPath::wifi);
  const PlayerPtr v6 = withKey("BT:fe80::1:5000", "fe80::1", 5000, PeerPath::bt);
  registry.put(a->chp, a);
  registry.put(v6->chp, v6);
  EXPECT_EQ(registry.findPeer(*a->peerKey), a);
  EXPECT_EQ(registry.findPeer(*v6->peerKey), v6);
  EXPECT_TRUE(a->registered);
  // The same address on the other path, or another port, is somebody else.
  EXPECT_EQ(registry.findPeer(PeerKey{a->peerKey->address, PeerPath::bt}), nullptr);
  EXPECT_EQ(registry.findPeer(PeerKey{platform::PeerAddress::fromText("10.0.0.7", 5001), PeerPath::wifi}),
            nullptr);

  // A newcomer under the same key replaces the record in both indexes.
  const PlayerPtr b = withKey("WIFI:10.0.0.7:5000", "10.0.0.7", 5000, PeerPath::wifi);
  // Nobody calls remove for the old record: put itself has to turn off its registered flag and
  // point the fixed-size index at the newcomer.
  registry.put(b->chp, b);
  EXPECT_EQ(registry.findPeer(*b->peerKey), b);
  EXPECT_FALSE(a->registered);
  // Only the text key is named, yet the fixed-size entry has to go with it, or findPeer would go
  // on returning a record that left.
  registry.remove(b->chp);
  EXPECT_EQ(registry.findPeer(*b->peerKey), nullptr);
  EXPECT_FALSE(b->registered);
  registry.clear();
  EXPECT_EQ(registry.findPeer(*v6->peerKey), nullptr);
  EXPECT_FALSE(v6->registered);
}

TEST_F(RegistryFixture, RelayKeyFollowsPutRemoveReplaceAndClear) {
  auto relayPlayer = [](std::string id, const char* host, std::uint16_t port) {
    PeerStart start;
    // The key is built while id still holds its text; the last assignment below moves it into
    // relayId.
    start.key = srvKey(id, host, port);
    start.host = host;
    start.port = port;
    start.relay = true;
    start.relayId = std::move(id);
    return makePeerPlayer(std::move(start));
  };
  // RelayKeyView refers to the identifier's characters without owning them. A temporary such as
  // longId + "1" lives to the end of the caller's full expression, which is long enough for the
  // lookup.
  auto find = [this](std::string_view id, const char* host, std::uint16_t port) {
    return registry.findRelay(RelayKeyView{id, platform::PeerAddress::fromText(host, port)});
  };
  // Identifiers of any length, alike up to their last character or one a prefix of the other.
  const std::string longId(40, 'q');
  // The two identifiers first differ at their 41st character, with the same address and port, so a
  // key that kept just the beginning of an identifier would take one player for the other.
  const PlayerPtr a = relayPlayer(longId + "1", "10.0.0.7", 5000);
  const PlayerPtr b = relayPlayer(longId + "2", "10.0.0.7", 5000);
  const PlayerPtr p7 = relayPlayer("p7", "10.0.0.7", 5000);
  const PlayerPtr p70 = relayPlayer("p70", "10.0.0.7", 5000);
  for (const PlayerPtr& p : {a, b, p7, p70}) registry.put(p->chp, p);
  EXPECT_EQ(find(longId + "1", "10.0.0.7", 5000), a);
  EXPECT_EQ(find(longId + "2", "10.0.0.7", 5000), b);
  EXPECT_EQ(find("p7", "10.0.0.7", 5000), p7);
  EXPECT_EQ(find("p70", "10.0.0.7", 5000), p70);
  EXPECT_EQ(find(longId, "10.0.0.7", 5000), nullptr);
  EXPECT_EQ(find("p7", "10.0.0.7", 5001), nullptr);
  EXPECT_EQ(find("p7", "10.0.0.8", 5000), nullptr);
  // The owner, whose relay id is the signed-in person's, is no relay player.
  registry.hostPlayer->pID = "p7";
  registry.put(registry.hostPlayer->chp, registry.hostPlayer);
  EXPECT_EQ(find("p7", "10.0.0.7", 5000), p7);

  const PlayerPtr again = relayPlayer("p7", "10.0.0.7", 5000);
  // Same identifier, address and port give the same text key, so this replaces p7. The relay index
  // must end up on the new record, not lose its entry while the old one is taken out.
  registry.put(again->chp, again);
  EXPECT_EQ(find("p7", "10.0.0.7", 5000), again);
  registry.remove(again->chp);
  EXPECT_EQ(find("p7", "10.0.0.7", 5000), nullptr);
  EXPECT_EQ(find("p70", "10.0.0.7", 5000), p70);
  registry.clear();
  EXPECT_EQ(find(longId + "1", "10.0.0.7", 5000), nullptr);
}

// The lookups of players in the world answer from indexes: every change of what a record is found
// by, and every change of the membership, must reach them. Each step changes something and then
// names every lookup that finds somebody; every other lookup of the table must find nobody.
TEST_F(RegistryFixture, InWorldLookupsFollowEveryChangeOfTheRecords) {
  const PlayerPtr owner = registry.hostPlayer;  // in the world, number 0, entity id not yet known
  const PlayerPtr a = inWorld(remote("WIFI:a:1"), "Alex", 1, 10);
  const PlayerPtr b = remote("WIFI:a:2");                          // before its start game
  registry.setName(b, "Bea");                                      // not registered yet: just the fields
  // It shares the key "WIFI:a:1" with a, so putting it later pushes a out without a remove.
  const PlayerPtr c = inWorld(remote("WIFI:a:1"), "Cleo", 3, 30);  // a newcomer under a's key

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<std::uint64_t, PlayerPtr>> byEid;
    std::vector<std::pair<std::string, PlayerPtr>> byText;  // names and numbers as typed
  };
  // The steps build on one another, so their order matters. When both are called Alan, the search
  // finds a, since "WIFI:a:1" sorts before "WIFI:a:2"; b must still be remembered, because once c
  // takes a's key the same search has to find b. The unknown entity id is looked up like any other
  // value: it finds the owner until he gets 11, and not b, who has it as well but is not yet in
  // the world.
  const Step steps[] = {
      {"put",
       [&] { registry.put(a->chp, a), registry.put(b->chp, b); },
       {{10, a}, {kUnknownEid, owner}},
       {{"alex", a}, {"1", a}, {"0", owner}}},
      {"start game: entity id known, in the world",
       [&] { registry.setEid(b, 20), registry.setGotInfo(b, true); },
       {{10, a}, {20, b}, {kUnknownEid, owner}},
       {{"alex", a}, {"BEA", b}, {"1", a}, {"0", owner}}},
      {"spawned: a player number",
       [&] { registry.setPlayerNumber(b, 2); },
       {{10, a}, {20, b}, {kUnknownEid, owner}},
       {{"alex", a}, {"bea", b}, {"1", a}, {"2", b}, {"0", owner}}},
      {"renamed",
       [&] { registry.setName(a, "Alan"); },
       {{10, a}, {20, b}, {kUnknownEid, owner}},
       {{"alan", a}, {"bea", b}, {"1", a}, {"2", b}, {"0", owner}}},
      {"owner's entity id known",
       [&] { registry.setEid(owner, 11); },
       {{10, a}, {20, b}, {11, owner}},
       {{"alan", a}, {"bea", b}, {"1", a}, {"2", b}, {"0", owner}}},
      {"a name twice: the first by key",
       [&] { registry.setName(b, "ALAN"); },
       {{10, a}, {20, b}, {11, owner}},
       {{"alan", a}, {"1", a}, {"2", b}, {"0", owner}}},
      {"replaced under the same key",
       [&] { registry.put(c->chp, c); },
       {{30, c}, {20, b}, {11, owner}},
       {{"alan", b}, {"cleo", c}, {"3", c}, {"2", b}, {"0", owner}}},
      {"out of the world",
       [&] { registry.setGotInfo(c, false); },
       {{20, b}, {11, owner}},
       {{"alan", b}, {"2", b}, {"0", owner}}},
      {"removed", [&] { registry.remove(b->chp); }, {{11, owner}}, {{"0", owner}}},
      {"a removed record changes: no index takes it",
       [&] { registry.setEid(b, 40), registry.setName(b, "Dan"); },
       {{11, owner}},
       {{"0", owner}}},
      {"put again: indexed as it then stands",
       [&] { c->gotInfo = true, c->eid = 31, registry.put(c->chp, c); },
       {{31, c}, {11, owner}},
       {{"cleo", c}, {"3", c}, {"0", owner}}},
      {"cleared", [&] { registry.clear(); }, {}, {}},
  };
  // These lists hold the values used at any step, including those given up since and the 40 and
  // "dan" set on a removed record, so an entry left behind in an index shows up as an unexpected
  // find.
  const std::uint64_t eids[] = {10, 11, 20, 30, 31, 40, kUnknownEid};
  const char* texts[] = {"alex", "alan", "bea", "cleo", "dan", "0", "1", "2", "3"};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const std::uint64_t eid : eids) {
      PlayerPtr expected;
      // Expected stays null unless the step names this id, which turns whatever the step leaves
      // out into a check that nobody is found.
      for (const auto& [e, p] : step.byEid)
        if (e == eid) expected = p;
      EXPECT_EQ(registry.getPlayerByEID(eid), expected) << "entity id " << eid;
    }
    for (const char* text : texts) {
      PlayerPtr expected;
      for (const auto& [t, p] : step.byText)
        if (upperName(t) == upperName(text)) expected = p;
      EXPECT_EQ(registry.getPlayerByNAME(text), expected) << "text " << text;
    }
  }
  EXPECT_FALSE(a->registered);

  // A record that left is held by no index, whatever it was found by meanwhile.
  const PlayerPtr d = inWorld(remote("WIFI:a:4"), "Dee", 4, 40);
  registry.put(d->chp, d);
  // All three things the record is found by change while it is registered, so the indexes have to
  // let go of the old values as well as take the new ones.
  registry.setName(d, "Dora"), registry.setEid(d, 41), registry.setPlayerNumber(d, 5);
  registry.put(d->chp, d);  // the same record again
  EXPECT_EQ(registry.getPlayerByEID(41), d);
  registry.remove(d->chp);
  // One is this local pointer alone. An index entry forgotten under an old name, number or id
  // would hold a share too and raise the count to 2.
  EXPECT_EQ(d.use_count(), 1);
}

// Whether everybody sleeps is counted, not walked: the count follows the bed of every registered
// record, whoever joins, leaves or takes another's key. Each step's answer is what a walk over the
// records would say.
TEST_F(RegistryFixture, EveryoneInBedFollowsBedsAndMembership) {
  const PlayerPtr owner = registry.hostPlayer;
  const PlayerPtr a = remote("WIFI:a:1");
  const PlayerPtr b = remote("WIFI:a:2");
  const PlayerPtr sleeper = remote("WIFI:a:1");  // comes under a's key, already in bed
  // Written directly, as the record is not registered yet; put has to add the occupied bed to the
  // count by itself.
  sleeper->inBed = true;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool everyoneInBed;
  };
  // Counted as beds over records, the owner lying down gives 1 of 1, an awake player 1 of 2, his
  // lying down 2 of 2. Saying it twice must not make it 3. When the sleeper takes a's key, one
  // occupied bed leaves and another comes, still 2 of 2, and a getting up afterwards must not
  // lower it, since he is no longer a member. An empty registry answers true: nobody is awake.
  const Step steps[] = {
      {"the owner alone, awake", [] {}, false},
      {"the owner lies down", [&] { registry.setInBed(owner, true); }, true},
      {"an awake player joins", [&] { registry.put(a->chp, a); }, false},
      {"he lies down", [&] { registry.setInBed(a, true); }, true},
      {"in bed twice changes nothing", [&] { registry.setInBed(a, true); }, true},
      {"another awake one joins", [&] { registry.put(b->chp, b); }, false},
      {"the awake one leaves", [&] { registry.remove(b->chp); }, true},
      {"a record that left gets up: nobody here",
       [&] { registry.setInBed(b, true), registry.setInBed(b, false); }, true},
      {"the owner gets up", [&] { registry.setInBed(owner, false); }, false},
      {"put again, as he stands", [&] { registry.put(owner->chp, owner); }, false},
      {"back in bed", [&] { registry.setInBed(owner, true); }, true},
      {"a sleeper takes a's key, a gets up elsewhere",
       [&] { registry.put(sleeper->chp, sleeper), registry.setInBed(a, false); }, true},
      {"the sleeper gets up", [&] { registry.setInBed(sleeper, false); }, false},
      {"cleared", [&] { registry.clear(); }, true},
      {"an awake one in the emptied registry", [&] { registry.put(b->chp, b); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The walk works the answer out anew from the records, so a mistake in the table is told apart
    // from a mistake in the registry's count.
    bool walked = true;
    for (const auto& [key, p] : registry.records()) walked = walked && p->inBed;
    EXPECT_EQ(walked, step.everyoneInBed);
    EXPECT_EQ(registry.everyoneInBed(), step.everyoneInBed);
  }
}

// A relay player's records (relayed and over a punched hole) share his identifier; the owner's
// record carries the signed-in person's. The index by identifier follows put, remove, replace and
// clear, and takes no identifier for a longer or shorter one.
TEST_F(RegistryFixture, RelayIdentifierFindsEveryRecordOfItsSender) {
  // Whether the hole is punched does not enter the key; the two records of one sender are kept
  // apart by their address and port.
  auto relayPlayer = [](std::string id, const char* host, std::uint16_t port, bool punched) {
    PeerStart start;
    start.key = srvKey(id, host, port);
    start.host = host;
    start.port = port;
    start.relay = true;
    start.punchedHole = punched;
    start.relayId = std::move(id);
    return makePeerPlayer(std::move(start));
  };
  auto visited = [this](std::string_view id) {
    std::vector<PlayerPtr> seen;
    registry.forEachWithRelayId(id, [&seen](const PlayerPtr& p) { seen.push_back(p); });
    // Sorted by key, so that the comparisons do not depend on the order in which the registry
    // visits the records.
    std::sort(seen.begin(), seen.end(),
              [](const PlayerPtr& x, const PlayerPtr& y) { return x->chp < y->chp; });
    return seen;
  };
  const PlayerPtr relayed = relayPlayer("p7", "10.0.0.1", 19132, false);
  const PlayerPtr punched = relayPlayer("p7", "10.0.0.70", 40000, true);
  const PlayerPtr other = relayPlayer("p70", "10.0.0.1", 19132, false);
  for (const PlayerPtr& p : {relayed, punched, other}) registry.put(p->chp, p);
  EXPECT_EQ(visited("p7"), (std::vector<PlayerPtr>{relayed, punched}));
  EXPECT_EQ(visited("p70"), (std::vector<PlayerPtr>{other}));
  EXPECT_TRUE(visited("p").empty());
  EXPECT_EQ(registry.getPlayerBySRVpID("p7"), relayed);  // the first by key

  registry.hostPlayer->pID = "p7";  // the signed-in person's id, as the owner's record is made with it
  // The identifier was written straight into a registered record, so the record is put again to
  // have it indexed.
  registry.put(registry.hostPlayer->chp, registry.hostPlayer);
  EXPECT_EQ(visited("p7"), (std::vector<PlayerPtr>{registry.hostPlayer, relayed, punched}));
  // The owner now comes first by key, as "NONE:" sorts before "SRV:", and takes over the answer
  // that was the relayed record's.
  EXPECT_EQ(registry.getPlayerBySRVpID("p7"), registry.hostPlayer);
  // The owner is no relay player: the relay key does not find him at any address.
  EXPECT_EQ(registry.findRelay(RelayKeyView{"p7", registry.hostPlayer->clientAddress}), nullptr);

  // Taking out one of several records with the same identifier must leave the others findable
  // under it.
  registry.remove(punched->chp);
  const PlayerPtr again = relayPlayer("p7", "10.0.0.1", 19132, false);
  registry.put(again->chp, again);  // replaces `relayed`
  EXPECT_EQ(visited("p7"), (std::vector<PlayerPtr>{registry.hostPlayer, again}));
  EXPECT_EQ(registry.findRelay(RelayKeyView{"p7", platform::PeerAddress::fromText("10.0.0.1", 19132)}),
            again);
  EXPECT_EQ(registry.findRelay(RelayKeyView{"p7", platform::PeerAddress::fromText("10.0.0.70", 40000)}),
            nullptr);
  registry.clear();
  EXPECT_TRUE(visited("p7").empty());
  EXPECT_TRUE(visited("p70").empty());
  EXPECT_EQ(registry.getPlayerBySRVpID("p70"), nullptr);
}

TEST_F(RegistryFixture, SnapshotFollowsMembershipAndOldSnapshotsStayValid) {
  // Taken while the owner is the sole member and held to the end, to be compared after the
  // registry has changed.
  const auto before = registry.snapshot();
  ASSERT_EQ(before->size(), 1u);
  // A record joins the list once it is in the world (the voice engine mixes only such players).
  const PlayerPtr p = remote("WIFI:a:1");
  registry.put(p->chp, p);
  EXPECT_EQ(registry.snapshot()->size(), 1u);
  registry.setGotInfo(p, true);
  EXPECT_EQ(registry.snapshot()->size(), 2u);
  const PlayerPtr q = remote("WIFI:a:2");
  // Set before the put, so joining the registry is enough to enter the list; the other record
  // needed the setter, being registered already.
  q->gotInfo = true;
  registry.put(q->chp, q);
  EXPECT_EQ(registry.snapshot()->size(), 3u);
  registry.remove(q->chp);
  EXPECT_EQ(registry.snapshot()->size(), 2u);
  registry.clear();
  EXPECT_TRUE(registry.snapshot()->empty());
  // The list taken at the start still has its one entry after the clear: changes lead to a new
  // list and leave those already handed out alone. It also keeps the owner's record reachable for
  // whoever is still reading it.
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front()->chp, "NONE:127.0.0.1:19132");
}

TEST(Position, WholeNumbersNeverComeFromAnUndefinedCast) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float v;
    std::int32_t asInt;
    std::uint32_t cut;
  };
  // Converting a float to an integer type that cannot hold its whole part is undefined in C++, so
  // the limits have to be tested before the cast. Fractions are cut toward zero, values past a
  // limit stop at it, and NaN gives 0. The value 3e9 separates the two functions: it is above
  // 2147483647, so the signed result stops there, but below 4294967295, so the unsigned one is
  // exact. Negative values give 0 when unsigned.
  const Case cases[] = {
      {3.9f, 3, 3},
      {-3.9f, -3, 0},
      {0.0f, 0, 0},
      {nan, 0, 0},
      {inf, INT32_MAX, UINT32_MAX},
      {-inf, INT32_MIN, 0},
      {3e9f, INT32_MAX, 3000000000u},
      {1e20f, INT32_MAX, UINT32_MAX},
      {-1e20f, INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(positionToInt(c.v), c.asInt);
    EXPECT_EQ(cutPosition(c.v), c.cut);
  }
}

}  // namespace
}  // namespace zarn::players
