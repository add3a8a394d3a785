// The admission's rules on a clock the test moves by hand: who gets a place when all are taken,
// which records give way, what is held back and for how long.
#include "players/record_admission.h"

#include <gtest/gtest.h>

#include <chrono>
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
    for (const std::string& key : admission.expired(now)) gone.push_back(key);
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
  come("victim:1", "10.0.0.1", true);  // abandoned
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
    now += 5s;
    EXPECT_EQ(many.expired(now).size(), 1u);
  }
  EXPECT_EQ(many.heldBackCount(), RecordAdmission::kMaxHeldBack);
  // The soonest to end made room: the latest are still held back.
  EXPECT_TRUE(many.heldBack("k" + std::to_string(RecordAdmission::kMaxHeldBack + 9), now));
}

}  // namespace
}  // namespace zarn::players
