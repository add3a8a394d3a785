/*
 * Walks a fake player's login through a scripted handshake, without sockets or waiting. Each reply
 * is held against the step awaited: a match moves the index on and yields the next datagram to
 * send, or the login after the last step, while other replies leave the index where it is. Script,
 * pong texts and the received data are passed in with each call, so the login object itself keeps
 * little more than its position and whether it is logged in. Time-outs and the random numbers in
 * the GUID are tested the same way, with fixed inputs.
 */
#include "relay/fake_player_login.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "fakes/raknet_frames.h"
#include "relay/raknet_datagrams.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

using config::HandshakeStep;
using util::Bytes;
using util::dataFromHexString;
using util::stringWithHexFromData;

// A pong has to contain the first text and must not contain the second: "MCPE;w" passes,
// "MCXX;w;45" lacks the first and "MCPE;;45" has the second.
const PongTexts kTexts{"MCPE", "MCPE;;"};

// A short script with every kind of step: ping -> 1C, request 2 -> 08 (spaces inside the GUID),
// connection request -> 10 among the frame's packets, a frame -> ACK.
const std::vector<HandshakeStep> kScript = {
    {"01 00000000 000C2BB3 00FFFF00FEFEFEFEFDFDFDFD12345678", "1C", false},
    {"07 00FFFF00FEFEFEFEFDFDFDFD12345678 04 80FFFFFE 4ABC 05D4 1122 3344 5566 7788", "08", false},
    {"84 000000 40 0090 000000 09 0000000000000000 0000000000000000 00", "10", true},
    {"84 000000 60 02F0 010000 000000 00 13", "ACK", false},
};

Bytes pong(std::string_view text) {
  return fakes::buildPong(text);
}

struct Harness {
  // Draws these numbers in turn.
  struct Queued final : RandomSource {
    // There are four numbers and no refill, and front() on an empty deque is undefined. A GUID
    // uses two of them, so a test can afford two request 2 datagrams.
    std::uint32_t next() override {
      const auto v = randoms.front();
      randoms.pop_front();
      return v;
    }
    std::deque<std::uint32_t> randoms{0xDEADBEEF, 0x01020304, 0xAAAAAAAA, 0x55555555};
  } random;
  FakePlayerLogin login{random};
  // Identifiers of the packets in the received frame, used by steps that wait for a packet in a
  // frame. They stay set between replies until a test changes them.
  std::vector<std::string> ids;

  LoginStepResult reply(const Bytes& d, std::uint32_t ackSequence = 0,
                        const std::vector<HandshakeStep>& steps = kScript) {
    return login.onReply(steps, kTexts, LoginReply{d, ids, ackSequence});
  }
};

TEST(FakePlayerLogin, WalksTheScriptToLoggedIn) {
  Harness h;
  EXPECT_EQ(h.login.start(kScript), dataFromHexString(kScript[0].data));  // step 0 unchanged
  EXPECT_EQ(h.login.receiveTimeout(), std::chrono::seconds(4));

  auto r = h.reply(pong("MCPE;world;45;0.14.0;1;4"));
  ASSERT_TRUE(r.send);
  // The GUID of the request 2 is fresh: the last 8 bytes of the datagram, whatever the spacing.
  const Bytes sent = *r.send;
  const Bytes expected =
      dataFromHexString("07 00FFFF00FEFEFEFEFDFDFDFD12345678 04 80FFFFFE 4ABC 05D4 DEADBEEF 01020304");
  EXPECT_EQ(sent, expected);
  // The index names the step whose reply is awaited, so it moves on as soon as that step's
  // datagram is handed out.
  EXPECT_EQ(h.login.handshakeStepIndex(), 1);

  r = h.reply(dataFromHexString("08 00FFFF00FEFEFEFEFDFDFDFD12345678"));
  EXPECT_EQ(r.send, dataFromHexString(kScript[2].data));

  // wait84: the identifier is looked for among the frame's packets, whatever the first byte.
  h.ids = {"03", "10"};
  r = h.reply(dataFromHexString("84 010000 00 0008 10"));
  EXPECT_EQ(r.send, dataFromHexString(kScript[3].data));
  EXPECT_FALSE(r.loggedIn);
  EXPECT_EQ(r.receiveTimeout, std::chrono::seconds(4));

  h.ids.clear();
  // The acknowledgement must cover the sequence number passed along, here 7. As this is the last
  // step there is nothing left to send, and the time-out grows from 4 to 10 seconds.
  r = h.reply(AckDatagram::build(7), 7);
  EXPECT_TRUE(r.loggedIn);
  EXPECT_FALSE(r.send);
  EXPECT_TRUE(h.login.fakePlayerLoggedIn());
  EXPECT_EQ(r.receiveTimeout, std::chrono::seconds(10));

  // Once logged in nothing more is matched.
  r = h.reply(AckDatagram::build(7), 7);
  // The flag in the result marks the one reply that completes the login, so a repeat gives false.
  EXPECT_FALSE(r.loggedIn);
  EXPECT_FALSE(r.send);
  // One past the last of the four steps.
  EXPECT_EQ(h.login.handshakeStepIndex(), 4);
}

TEST(FakePlayerLogin, RepliesThatDoNotMatchLeaveTheStep) {
  struct Case {
    const char* name;
    int step;
    Bytes datagram;
    std::vector<std::string> ids;
    std::uint32_t ackSequence;
    bool advances;
  };
  // In the first row the range runs from 1 to 6, low byte first, and misses 7; in the second it
  // runs to 7 and includes it. The short one breaks off after two of the three bytes of its number
  // and must not be read as 7.
  const std::vector<Case> cases = {
      {"ack range ends one below", 3, dataFromHexString("C0 0001 00 010000 060000"), {}, 7, false},
      {"ack range reaches it", 3, dataFromHexString("C0 0001 00 010000 070000"), {}, 7, true},
      {"ack of exactly it", 3, AckDatagram::build(7), {}, 7, true},
      {"short ack", 3, dataFromHexString("C0 0001 01 0700"), {}, 7, false},
      {"wait84 looks at packets, not byte 0", 2, dataFromHexString("10 000000"), {"09"}, 0, false},
      {"wait84 in a frame of other packets", 2, dataFromHexString("84 000000"), {"8E", "13"}, 0, false},
      {"wrong identifier", 1, dataFromHexString("06 00"), {}, 0, false},
      {"empty datagram", 1, {}, {}, 0, false},
      {"identifier upper case", 0, pong("MCPE;w;"), {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.login.start(kScript);
    h.login.setHandshakeStepIndex(c.step);
    h.ids = c.ids;
    const auto r = h.reply(c.datagram, c.ackSequence);
    EXPECT_EQ(h.login.handshakeStepIndex(), c.step + (c.advances ? 1 : 0));
    // Progress shows as a datagram to send or, from the last step, as the login. Checking both
    // lets one table cover all steps.
    EXPECT_EQ(r.send.has_value() || r.loggedIn, c.advances);
  }
}

TEST(FakePlayerLogin, PongFailingTheTextTestRetriesInOneSecond) {
  Harness h;
  h.login.start(kScript);
  for (const char* text : {"MCPE;;45;0.14.0;0;4", "MCXX;w;45"}) {
    SCOPED_TRACE(text);
    const auto r = h.reply(pong(text));
    EXPECT_FALSE(r.send);
    EXPECT_EQ(r.receiveTimeout, std::chrono::seconds(1));
    // The index stays at 0, where a time-out sends the ping again, so the short wait leads to a
    // new try.
    EXPECT_EQ(h.login.handshakeStepIndex(), 0);
  }
  // A pong that does not match the awaited step is not text-tested at all.
  h.login.setHandshakeStepIndex(1);
  // Step 1 awaits 08, so this pong gets the usual 4 seconds although its text would fail the test.
  EXPECT_EQ(h.reply(pong("MCPE;;")).receiveTimeout, std::chrono::seconds(4));
}

TEST(FakePlayerLogin, TimeOutOutcomes) {
  struct Case {
    const char* name;
    std::vector<HandshakeStep> steps;
    int step;
    bool loggedIn;
    LoginTimeoutAction action;
  };
  // Only index 0 of a script with steps leads to a resend. Any other index, inside the script or
  // not, gives up on this protocol entry, while an empty script just waits.
  const std::vector<Case> cases = {
      {"step 0 is sent again", kScript, 0, false, LoginTimeoutAction::resendStep0},
      {"later step: next entry", kScript, 3, false, LoginTimeoutAction::nextProtocolEntry},
      {"after the login: end", kScript, 0, true, LoginTimeoutAction::endSession},
      {"empty script waits", {}, 0, false, LoginTimeoutAction::waitAgain},
      {"index moved back below 0", kScript, -1, false, LoginTimeoutAction::nextProtocolEntry},
      {"index past a shorter script", {kScript[0]}, 3, false, LoginTimeoutAction::nextProtocolEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.login.start(c.steps);
    if (c.loggedIn) {
      // Log in through a one-step script.
      const std::vector<HandshakeStep> one = {{"01", "1C", false}};
      // The script is an argument of each call, so a shorter one can be used here: its only step
      // is also its last, and the matching pong logs in at once.
      ASSERT_TRUE(h.reply(pong("MCPE;w"), 0, one).loggedIn);
    }
    // Index 1 is a valid step of kScript, yet the expected action is endSession: being logged in
    // outweighs the index.
    h.login.setHandshakeStepIndex(c.loggedIn ? 1 : c.step);
    const auto r = h.login.onReceiveTimeout(c.steps);
    EXPECT_EQ(r.action, c.action);
    if (c.action == LoginTimeoutAction::resendStep0) {
      EXPECT_EQ(r.send, dataFromHexString(c.steps[0].data));
    }
    EXPECT_EQ(r.receiveTimeout, std::chrono::seconds(c.loggedIn ? 10 : 4));
  }
}

TEST(FakePlayerLogin, IndexOutsideTheScriptIsNeverRead) {
  // Just before the script, just past its four steps, and far beyond.
  for (int index : {-1, 4, 100}) {
    SCOPED_TRACE(index);
    Harness h;
    h.login.start(kScript);
    h.login.setHandshakeStepIndex(index);
    EXPECT_EQ(h.login.currentStep(kScript), nullptr);
    // These identifiers and the acknowledgement of 0 would satisfy steps of the script, so nothing
    // happens only if no step is read.
    h.ids = {"10", "08"};
    const auto r = h.reply(AckDatagram::build(0));
    EXPECT_FALSE(r.send);
    EXPECT_FALSE(r.loggedIn);
    // The index is left as set and not pulled back into range.
    EXPECT_EQ(h.login.handshakeStepIndex(), index);
  }
  Harness h;
  EXPECT_FALSE(h.login.start({}));
  EXPECT_FALSE(h.reply(pong("MCPE;w"), 0, {}).send);
}

TEST(FakePlayerLogin, FreshGuidReplacesTheLastEightBytes) {
  struct Case {
    const char* data;
    const char* expected;
  };
  // The two numbers are written as eight hex digits each, so 1 and 2 give 0000000100000002. "0711"
  // has fewer than 16 digits and is replaced whole, its 07 included. Data that does not begin with
  // 07 keeps its bytes and loses only the spaces.
  const Case cases[] = {
      // Spaces anywhere: still the last 16 digits of the datagram.
      {"07 AA BB 11 22 33 44 55 66 77 88", "07AABB0000000100000002"},
      {"07AABB1122334455667788", "07AABB0000000100000002"},
      {"07 AABB 1122 3344 5566 77 88 ", "07AABB0000000100000002"},
      {"0711", "0000000100000002"},
      {"08 1122", "081122"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(FakePlayerLogin::withFreshGuid(c.data, 1, 2), c.expected);
  }
}

TEST(FakePlayerLogin, EachAttemptDrawsANewGuid) {
  Harness h;
  std::vector<std::string> sent;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Starting again has to return the index to 0, otherwise the second pong would not match and
    // there would be no datagram to dereference below.
    h.login.start(kScript);
    sent.push_back(stringWithHexFromData(*h.reply(pong("MCPE;w")).send));
  }
  EXPECT_NE(sent[0], sent[1]);
  // Sixteen hex digits are the 8 bytes of the GUID, made from the third and fourth number of the
  // queue; the first attempt used up the other two.
  EXPECT_EQ(sent[1].substr(sent[1].size() - 16), "AAAAAAAA55555555");
}

}  // namespace
}  // namespace zarn::relay
