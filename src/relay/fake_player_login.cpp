/*
 * Walks a login script one step at a time. start() hands out step 0's datagram, each reply that
 * matches the awaited step moves the index on and hands out the next datagram, and the match of
 * the last step completes the login. Only the index, the logged-in flag and the time-out live
 * between calls. The script is passed in with every call and may have changed since the last one,
 * so the index is checked against its size before a step is read.
 */
#include "relay/fake_player_login.h"

#include <algorithm>
#include <cstdio>

#include "relay/raknet_datagrams.h"
#include "util/hex.h"

namespace zarn::relay {
namespace {

constexpr platform::Duration kPongRetry = std::chrono::seconds(1);

std::string withoutSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

}  // namespace

FakePlayerLogin::FakePlayerLogin(RandomSource& random) : random_(random) {}

std::optional<util::Bytes> FakePlayerLogin::start(std::span<const config::HandshakeStep> steps) {
  handshakeStepIndex_ = 0;
  fakePlayerLoggedIn_ = false;
  fakePlayerTimeout_ = kLoginTimeoutSeconds;
  if (steps.empty()) return std::nullopt;
  return util::dataFromHexString(steps.front().data);
}

const config::HandshakeStep* FakePlayerLogin::currentStep(
    std::span<const config::HandshakeStep> steps) const {
  if (handshakeStepIndex_ < 0 || static_cast<std::size_t>(handshakeStepIndex_) >= steps.size())
    return nullptr;
  return &steps[static_cast<std::size_t>(handshakeStepIndex_)];
}

bool FakePlayerLogin::matches(const config::HandshakeStep& step, const LoginReply& reply) const {
  const util::ByteView d = reply.datagram;
  // An acknowledgement of some other frame falls through and fails below: "ACK" has three
  // characters, the packet identifiers there two digits.
  if (step.waitfor == "ACK") {
    if (const auto ack = AckDatagram::parse(d); ack && ack->contains(reply.handshakeAckSequence)) return true;
  }
  if (step.wait84) {
    return std::find(reply.framePacketIds.begin(), reply.framePacketIds.end(), step.waitfor) !=
           reply.framePacketIds.end();
  }
  if (d.empty()) return false;
  // Room for two digits and the final zero. The digits are upper case, so a first byte of 0x1C
  // matches "1C" and not "1c".
  char id[3];
  std::snprintf(id, sizeof id, "%02X", d[0]);
  return step.waitfor == id;
}

LoginStepResult FakePlayerLogin::onReply(std::span<const config::HandshakeStep> steps, const PongTexts& texts,
                                         const LoginReply& reply) {
  LoginStepResult result;
  // After the login no step is awaited, so a reply then only renews the time-out.
  const config::HandshakeStep* step = fakePlayerLoggedIn_ ? nullptr : currentStep(steps);
  if (step == nullptr || !matches(*step, reply)) {
    result.receiveTimeout = receiveTimeout();
    return result;
  }
  if (UnconnectedPong::is(reply.datagram) &&
      !UnconnectedPong::passesTextTest(reply.datagram, texts.find, texts.notFind)) {
    // The game answers but does not host a world it would let us into yet: ask again in a second.
    result.receiveTimeout = kPongRetry;
    return result;
  }
  // With three steps, the first two matches send steps 1 and 2; the third takes the index to 3 and
  // completes the login.
  ++handshakeStepIndex_;
  if (static_cast<std::size_t>(handshakeStepIndex_) >= steps.size()) {
    fakePlayerTimeout_ = kLoggedInTimeoutSeconds;
    fakePlayerLoggedIn_ = true;
    result.loggedIn = true;
  } else {
    const std::string& data = steps[static_cast<std::size_t>(handshakeStepIndex_)].data;
    if (withoutSpaces(data).starts_with("07")) {
      // Two statements fix the order of the draws; as arguments of one call they could be
      // evaluated in either order.
      const std::uint32_t a = random_.next();
      const std::uint32_t b = random_.next();
      result.send = util::dataFromHexString(withFreshGuid(data, a, b));
    } else {
      result.send = util::dataFromHexString(data);
    }
  }
  result.receiveTimeout = receiveTimeout();
  return result;
}

LoginTimeoutResult FakePlayerLogin::onReceiveTimeout(std::span<const config::HandshakeStep> steps) const {
  LoginTimeoutResult result;
  result.receiveTimeout = receiveTimeout();
  // Tested first, because a completed login leaves the index past the script's end, which the last
  // branch would take for a refused entry.
  if (fakePlayerLoggedIn_) {
    result.action = LoginTimeoutAction::endSession;
  } else if (handshakeStepIndex_ == 0) {
    if (steps.empty()) {
      result.action = LoginTimeoutAction::waitAgain;
    } else {
      result.action = LoginTimeoutAction::resendStep0;
      result.send = util::dataFromHexString(steps.front().data);
    }
  } else {
    // A later step, or an index that no longer names a step of the current script.
    result.action = LoginTimeoutAction::nextProtocolEntry;
  }
  return result;
}

std::string FakePlayerLogin::withFreshGuid(std::string_view data, std::uint32_t a, std::uint32_t b) {
  std::string text = withoutSpaces(data);
  if (!text.starts_with("07")) return text;
  char guid[17];
  std::snprintf(guid, sizeof guid, "%08X%08X", a, b);
  // A text of 40 digits keeps its first 24 and gets 16 new ones, so its length stays the same. One
  // of 16 characters or fewer is replaced entirely.
  text.resize(text.size() > 16 ? text.size() - 16 : 0);
  text += guid;
  return text;
}

}  // namespace zarn::relay
