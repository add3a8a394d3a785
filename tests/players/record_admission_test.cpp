// The admission's rules on a clock the test moves by hand: who gets a place when all are taken,
// which records give way, what is held back and for how long.
#include "players/record_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

namespace zarn::players {
namespace {

using namespace std::chrono_literals;
using util::DropReason;

// A record admitted under its key, its place taken from whoever the admission names, as the
// dispatcher does it.
class Admission : public ::testing::Test {
 protected:
  Admission() {
    admission.followPlayers([this](const std::string& key) { return inWorld.contains(key); });
  }
  AdmissionDecision come(const std::string& key, const std::string& source, bool connecting) {
    const AdmissionDecision d = admission.mayAdmit(key, source, connecting, now);
    if (d.evict) {
      admission.removed(*d.evict);
      gone.push_back(*d.evict);
    }
    if (d.admit) admission.admitted(key, source, now, connecting);
    return d;
  }
  void expire() {
    for (const Removal& r : admission.expired(now)) gone.push_back(r.key);
  }

  RecordAdmission admission{AdmissionLimits{.maxPlayers = 2,
                                            .handshakeMargin = 2,
                                            .maxRecordsPerSource = 3,
                                            .handshakeTimeout = 5s,
                                            .holdBack = 30s}};
  std::set<std::string> inWorld;
  std::vector<std::string> gone;
  platform::TimePoint now{};
};

TEST_F(Admission, WhenFullTheOldestRecordThatIsNotAPlayerGivesWay) {
  struct Step {
    const char* name;
    std::string key;
    std::string source;
    bool connecting;
    bool admit;
    std::string evict;  // empty: none
    DropReason refusal = DropReason::sourceBounds;
  };
  const Step steps[] = {
      {"a pinger", "p1", "10.0.0.1", false, true, ""},
      {"a connection", "c1", "10.0.0.2", true, true, ""},
      {"a second connection", "c2", "10.0.0.3", true, true, ""},
      {"the last free place", "c3", "10.0.0.4", true, true, ""},
      {"full: a ping takes the pinger's place", "p2", "10.0.0.5", false, true, "p1"},
      {"a connection start a pinger's before any handshake's", "c4", "10.0.0.6", true, true, "p2"},
      {"with no pinger left, the oldest handshake's", "c5", "10.0.0.7", true, true, "c1"},
      {"and so does a ping", "p3", "10.0.0.8", false, true, "c2"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now += 1ms;
    const AdmissionDecision d = come(s.key, s.source, s.connecting);
    EXPECT_EQ(d.admit, s.admit);
    EXPECT_EQ(d.evict.value_or(""), s.evict);
    if (!d.admit) {
      EXPECT_EQ(d.refusal, s.refusal);
    }
  }
  EXPECT_EQ(admission.records(), 4u);
  // A pinger whose connection starts counts from then on: the handshake before it goes first.
  EXPECT_EQ(admission.connectionStarted("p3", now), ConnectionStartOutcome::started);
  EXPECT_EQ(come("p4", "10.0.0.9", false).evict, "c3");
  // Players in the world never give way; with every place a player's a newcomer is refused.
  inWorld = {"p4", "p3", "c4", "c5"};
  EXPECT_FALSE(come("c6", "10.0.0.10", true).admit);
  EXPECT_EQ(admission.mayAdmit("c6", "10.0.0.10", true, now).refusal, DropReason::noPlace);
}

TEST_F(Admission, AHandshakeUnderWayIsTheLastToGoAndItsSourceCompetesWithItself) {
  come("c1", "10.0.0.1", true);
  come("p1", "10.0.0.2", false);
  now += 1s;
  come("c2", "10.0.0.3", true);
  come("c3", "10.0.0.4", true);
  // The pinger starts its connection: it counts as the youngest from now on.
  now += 1s;
  EXPECT_EQ(admission.connectionStarted("p1", now), ConnectionStartOutcome::started);
  EXPECT_EQ(admission.connectionStarted("p1", now), ConnectionStartOutcome::unchanged);
  EXPECT_EQ(come("c4", "10.0.0.5", true).evict, "c1");
  EXPECT_EQ(come("c5", "10.0.0.6", true).evict, "c2");
  EXPECT_EQ(come("c6", "10.0.0.7", true).evict, "c3");
  EXPECT_EQ(come("c7", "10.0.0.8", true).evict, "p1");

  // A source at its share (three here) takes the place of its own oldest record that is not a
  // player, whatever the other sources hold, and never more than its share.
  RecordAdmission roomy(AdmissionLimits{.maxPlayers = 10, .handshakeMargin = 10, .maxRecordsPerSource = 3});
  std::set<std::string> players{"n1"};
  roomy.followPlayers([&](const std::string& key) { return players.contains(key); });
  for (const char* key : {"n1", "n2", "n3"}) roomy.admitted(key, "10.0.0.9", now, true);
  const AdmissionDecision d = roomy.mayAdmit("n4", "10.0.0.9", true, now);
  EXPECT_TRUE(d.admit);
  EXPECT_EQ(d.evict.value_or(""), "n2");
  players = {"n1", "n2", "n3"};
  EXPECT_FALSE(roomy.mayAdmit("n4", "10.0.0.9", true, now).admit);
  EXPECT_TRUE(roomy.mayAdmit("o1", "10.0.0.10", true, now).admit);
}

TEST_F(Admission, AnAbandonedHandshakeHoldsBackItsOwnConnectionOnly) {
  come("victim:1", "10.0.0.1", true);  // abandoned after it answered our reply 1
  admission.replySent("victim:1", now);
  admission.secondRequest("victim:1", now);
  come("victim:2", "10.0.0.1", false);
  admission.connectionStarted("victim:2", now + 1s);  // forged, abandoned too
  come("victim:3", "10.0.0.1", true);
  admission.handshakeDone("victim:3");  // the game took this one
  now += 5s;
  expire();
  EXPECT_EQ(gone, (std::vector<std::string>{"victim:1"}));
  now += 1s;
  expire();
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(admission.records(), 1u);
  EXPECT_EQ(admission.inProgress(), 0u);
  EXPECT_EQ(admission.nextDeadline(), std::nullopt);

  struct Case {
    const char* name;
    std::string key;
    bool connecting;
    bool admit;
  };
  const Case cases[] = {
      {"the abandoned connection starts none", "victim:1", true, false},
      {"a forged connection that never heard us is not held back", "victim:2", true, true},
      {"its pings are answered", "victim:1", false, true},
      {"another port of the address connects", "victim:4", true, true},
      {"a reconnect after a crash, from a new port", "victim:5", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdmissionDecision d = admission.mayAdmit(c.key, "10.0.0.1", c.connecting, now);
    EXPECT_EQ(d.admit, c.admit);
    if (!d.admit) {
      EXPECT_EQ(d.refusal, DropReason::heldBack);
    }
  }
  // A pinger record of a held connection starts no connection either, until the hold-back ends
  // (30 s from the expiry).
  come("victim:1", "10.0.0.1", false);
  EXPECT_EQ(admission.connectionStarted("victim:1", now), ConnectionStartOutcome::heldBack);
  now += 28999ms;
  EXPECT_EQ(admission.connectionStarted("victim:1", now), ConnectionStartOutcome::heldBack);
  now += 1ms;
  EXPECT_EQ(admission.connectionStarted("victim:1", now), ConnectionStartOutcome::started);
}

TEST_F(Admission, ARefusalByTheGameIsNotAnAbandonedHandshake) {
  come("old:1", "10.0.0.1", true);
  now += 2s;
  admission.refusedByGame("old:1", now);
  EXPECT_EQ(admission.inProgress(), 1u);
  now += 4999ms;
  expire();
  EXPECT_TRUE(gone.empty());  // its time runs from the refusal, as a pinger's
  now += 1ms;
  expire();
  EXPECT_EQ(gone, (std::vector<std::string>{"old:1"}));
  EXPECT_TRUE(admission.mayAdmit("old:1", "10.0.0.1", true, now).admit);
  EXPECT_EQ(admission.heldBackCount(), 0u);
}

TEST_F(Admission, HeldBackConnectionsAreBounded) {
  RecordAdmission many(
      AdmissionLimits{.maxPlayers = 1, .handshakeMargin = 1, .maxRecordsPerSource = 1, .holdBack = 24h});
  for (std::size_t i = 0; i < RecordAdmission::kMaxHeldBack + 10; ++i) {
    const std::string key = "k" + std::to_string(i);
    many.admitted(key, key, now, true);
    many.replySent(key, now);
    many.secondRequest(key, now);
    now += 5s;
    EXPECT_EQ(many.expired(now).size(), 1u);
  }
  EXPECT_EQ(many.heldBackCount(), RecordAdmission::kMaxHeldBack);
  // The soonest to end made room: the latest are still held back.
  EXPECT_TRUE(many.heldBack("k" + std::to_string(RecordAdmission::kMaxHeldBack + 9), now));
}

TEST_F(Admission, OnlyAConnectionThatHeardOurReplyIsHeldBack) {
  // Each connection starts, then (as far as it goes) is sent our reply 1 and sends a request 2;
  // its handshake never finishes.
  struct Case {
    const char* name;
    bool replied;        // our reply 1 went out
    bool secondRequest;  // a request 2 came
    bool requestFirst;   // ... before our reply 1 (sent blind)
    bool refused;        // the game refused it afterwards
    bool heldBack;
  };
  const Case cases[] = {
      {"a request 1 alone (forged from the player's socket)", true, false, false, false, false},
      {"a request 2 before our reply 1 (blind)", true, true, true, false, false},
      {"a request 2 after our reply 1", true, true, false, false, true},
      {"a request 2 without any reply 1", false, true, false, false, false},
      {"a refusal after the request 2", true, true, false, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k:" + std::to_string(++n);
    come(key, "10.1.0." + std::to_string(n), true);
    if (c.secondRequest && c.requestFirst) admission.secondRequest(key, now);
    if (c.replied) admission.replySent(key, now + 1ms);
    if (c.secondRequest && !c.requestFirst) admission.secondRequest(key, now + 2ms);
    EXPECT_EQ(admission.proved(key), c.secondRequest && c.replied && !c.requestFirst);
    if (c.refused) admission.refusedByGame(key, now + 3ms);
    now += 10s;
    expire();
    EXPECT_EQ(admission.heldBack(key, now), c.heldBack);
    EXPECT_EQ(admission.mayAdmit(key, "10.1.0." + std::to_string(n), true, now).admit, !c.heldBack);
  }
}

TEST_F(Admission, AHandshakeThatHeardUsOutlastsFreshRequestsFromItsAddress) {
  // Behind one address (a NAT), a real handshake and a flood of fresh requests 1 from new ports.
  RecordAdmission nat(AdmissionLimits{.maxRecordsPerSource = 4});
  std::set<std::string> records;
  int port = 0;
  const auto fresh = [&] {
    const std::string key = "nat:" + std::to_string(++port);
    const AdmissionDecision d = nat.mayAdmit(key, "10.2.0.1", true, now);
    EXPECT_TRUE(d.admit);
    if (d.evict) {
      nat.removed(*d.evict);
      records.erase(*d.evict);
    }
    nat.admitted(key, "10.2.0.1", now, true);
    records.insert(key);
    now += 5ms;  // 200 a second
  };
  nat.admitted("real", "10.2.0.1", now, true);
  records.insert("real");
  nat.replySent("real", now);
  // Its request 2 is 50 ms away: four fresh requests take the record's place before it comes.
  for (int i = 0; i < 4; ++i) fresh();
  EXPECT_FALSE(records.contains("real"));
  for (int i = 0; i < 6; ++i) fresh();
  // The request 2 answers the reply that went to this very connection: its record is made anew,
  // proved, and a flood of fresh requests takes its places from itself.
  EXPECT_TRUE(nat.answers("real", now));
  EXPECT_FALSE(nat.answers("nat:1", now));
  const AdmissionDecision back = nat.mayAdmit("real", "10.2.0.1", true, now);
  ASSERT_TRUE(back.admit);
  if (back.evict) {
    nat.removed(*back.evict);
    records.erase(*back.evict);
  }
  nat.admitted("real", "10.2.0.1", now, true);
  nat.secondRequest("real", now);
  records.insert("real");
  for (int i = 0; i < 1000; ++i) fresh();
  EXPECT_TRUE(records.contains("real"));
  EXPECT_EQ(nat.recordsOf("10.2.0.1"), 4u);
  // The reply is answered within the handshake time only.
  nat.replySent("late", now);
  EXPECT_TRUE(nat.answers("late", now + 4999ms));
  EXPECT_FALSE(nat.answers("late", now + 5s));
}

TEST_F(Admission, AHandshakeThatHeardUsOutlastsEveryOneThatDidNotWhateverItsAddress) {
  // A real client's handshake among connection starts from addresses nobody answers at.
  RecordAdmission flood(AdmissionLimits{.maxPlayers = 4, .handshakeMargin = 12, .maxRecordsPerSource = 4});
  std::set<std::string> records;
  const auto come = [&](const std::string& key, const std::string& source) {
    const AdmissionDecision d = flood.mayAdmit(key, source, true, now);
    EXPECT_TRUE(d.admit);
    if (d.evict) {
      flood.removed(*d.evict);
      records.erase(*d.evict);
    }
    flood.admitted(key, source, now, true);
    records.insert(key);
    now += 250us;
  };
  come("real", "10.3.0.1");
  flood.replySent("real", now);
  flood.secondRequest("real", now);
  for (int i = 0; i < 4000; ++i) come("f" + std::to_string(i), "10.4.0." + std::to_string(i % 100));
  EXPECT_TRUE(records.contains("real"));
  EXPECT_EQ(flood.records(), 16u);
  // Its handshake done, it is a connection like any other, and still the last to go.
  flood.handshakeDone("real");
  for (int i = 0; i < 100; ++i) come("g" + std::to_string(i), "10.5.0.1");
  EXPECT_TRUE(records.contains("real"));
}

TEST_F(Admission, EveryRecordThatLeavesIsNamedWithItsRule) {
  come("pinger", "10.6.0.1", false);
  come("abandoned", "10.6.0.2", true);
  come("refused", "10.6.0.3", true);
  admission.refusedByGame("refused", now);
  come("idle", "10.6.0.4", true);
  admission.handshakeDone("idle");
  admission.connectionAccepted("idle", now);
  now += 10s;
  std::map<std::string, GiveWay> why;
  for (const Removal& r : admission.expired(now)) why[r.key] = r.why;
  EXPECT_EQ(why, (std::map<std::string, GiveWay>{{"pinger", GiveWay::pingerLeft},
                                                 {"abandoned", GiveWay::handshakeTimedOut},
                                                 {"refused", GiveWay::refusedByGame},
                                                 {"idle", GiveWay::notInWorld}}));
  EXPECT_EQ(giveWayText(GiveWay::notInWorld, AdmissionLimits{}),
            "it was not in the world 10 s after the game accepted its connection");
  // A newcomer's place: "newcomer" when every place is taken, "sourceShare" past its source's share.
  for (const char* key : {"s1", "s2", "s3"}) come(key, "10.6.0.5", true);
  EXPECT_EQ(admission.mayAdmit("s4", "10.6.0.5", true, now).evictedBecause, GiveWay::sourceShare);
  come("o1", "10.6.0.6", true);
  EXPECT_EQ(admission.mayAdmit("o2", "10.6.0.7", true, now).evictedBecause, GiveWay::newcomer);
}

TEST_F(Admission, AConnectionTheGameAcceptedMustBeInTheWorldInTimeAndGivesWayWhenTheGameIsFull) {
  // Three connections the game accepted, a second apart; one of them is a player in the world.
  for (const char* key : {"idle:1", "player:2", "idle:3"}) {
    come(key, key, true);
    admission.handshakeDone(key);
    admission.connectionAccepted(key, now);
    now += 1s;
  }
  inWorld = {"player:2"};
  // The game refuses the newcomer for want of room: the oldest that is not a player gives way,
  // never the newcomer itself or a player.
  EXPECT_EQ(admission.gameFull("new:4"), "idle:1");
  EXPECT_EQ(admission.gameFull("idle:1"), "idle:3");
  inWorld = {"player:2", "idle:1", "idle:3"};
  EXPECT_EQ(admission.gameFull("new:4"), std::nullopt);
  inWorld = {"player:2"};
  // A repeated acceptance does not make a connection younger.
  admission.connectionAccepted("idle:1", now);
  EXPECT_EQ(admission.gameFull("new:4"), "idle:1");

  // Ten seconds after its acceptance a connection not in the world leaves; a player stays.
  EXPECT_EQ(admission.nextDeadline(), platform::TimePoint{} + 10s);
  now = platform::TimePoint{} + 10s - 1ms;
  expire();
  EXPECT_TRUE(gone.empty());
  now = platform::TimePoint{} + 12s;
  expire();
  EXPECT_EQ(gone, (std::vector<std::string>{"idle:1", "idle:3"}));
  EXPECT_EQ(admission.records(), 1u);  // the player
  EXPECT_EQ(admission.heldBackCount(), 0u);
  // The game's answer to a connection request from the address and port of a connection it
  // accepted (anybody may send one in its name) changes nothing about that connection.
  come("late:5", "late:5", true);
  admission.handshakeDone("late:5");
  admission.connectionAccepted("late:5", now);
  EXPECT_EQ(admission.gameFull("x"), "late:5");
  admission.refusedByGame("late:5", now);
  const RefusalVerdict v = admission.refusal("late:5", true, true, now);
  EXPECT_FALSE(v.givesWay);
  EXPECT_TRUE(v.tellNewcomer);
  EXPECT_EQ(admission.gameFull("x"), "late:5");
  EXPECT_EQ(admission.nextDeadline(), now + 10s);
}

}  // namespace
}  // namespace zarn::players
