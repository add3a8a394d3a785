// The fake player's scripted login as a pure state machine.
//
// The configuration holds each step's datagram as hex text; the machine hands out its bytes.
//
// The session's adapter owns the fake player's socket; it hands every datagram from the game (after
// the frame processor has run and filled the frame's packet identifiers) to onReply(), and every
// receive time-out to onReceiveTimeout(), then does what the answer says: send a step's datagram
// through the fake player's sender (which numbers data frames), queue the next receive with the
// given time-out, or end or restart the session. Nothing here touches a socket, a clock or a file.
//
// Main queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/protocol.h"
#include "platform/main_queue.h"
#include "relay/random_source.h"
#include "util/bytes.h"

namespace zarn::relay {

// The texts an unconnected pong must hold ("pingFind") and must not hold ("pingNotFind").
struct PongTexts {
  std::string find;
  std::string notFind;
};

// One datagram from the game to the fake player, as the dispatcher saw it.
struct LoginReply {
  util::ByteView datagram;                      // the processor's result for a data frame
  std::span<const std::string> framePacketIds;  // "%02X" of the frame's inner packets
  std::uint32_t handshakeAckSequence = 0;       // number of the fake player's last login frame
};

struct LoginStepResult {
  // The next step's datagram, sent as a whole (no frame, no wrapper byte).
  std::optional<util::Bytes> send;
  bool loggedIn = false;  // this reply completed the login
  platform::Duration receiveTimeout{};
};

enum class LoginTimeoutAction {
  resendStep0,        // send `send` again and wait `receiveTimeout`
  waitAgain,          // nothing to send (no script); wait `receiveTimeout`
  nextProtocolEntry,  // the game did not accept this entry: select the next and stop the session
  endSession,         // the game went quiet after the login
};

struct LoginTimeoutResult {
  LoginTimeoutAction action = LoginTimeoutAction::waitAgain;
  util::Bytes send;
  platform::Duration receiveTimeout{};
};

class FakePlayerLogin {
 public:
  static constexpr std::int32_t kLoginTimeoutSeconds = 4;
  static constexpr std::int32_t kLoggedInTimeoutSeconds = 10;

  // `random` draws the open-connection request's client GUID; it outlives the login.
  explicit FakePlayerLogin(RandomSource& random);

  // Session start: step 0 awaited, not logged in, 4 s time-out. Answers step 0's datagram as it
  // stands (the GUID replacement applies to later steps only); none when the script is empty.
  std::optional<util::Bytes> start(std::span<const config::HandshakeStep> steps);

  LoginStepResult onReply(std::span<const config::HandshakeStep> steps, const PongTexts& texts,
                          const LoginReply& reply);
  LoginTimeoutResult onReceiveTimeout(std::span<const config::HandshakeStep> steps) const;

  // The awaited step, or none when the index lies outside the current script (a shorter entry
  // loaded after a fallback, an empty script, an index moved back below 0).
  const config::HandshakeStep* currentStep(std::span<const config::HandshakeStep> steps) const;

  std::int32_t handshakeStepIndex() const { return handshakeStepIndex_; }
  // The packet rules move the index back by one when the game refuses the login as outdated.
  void setHandshakeStepIndex(std::int32_t index) { handshakeStepIndex_ = index; }
  bool fakePlayerLoggedIn() const { return fakePlayerLoggedIn_; }
  std::int32_t fakePlayerTimeout() const { return fakePlayerTimeout_; }
  // The world rules raise it to 20 s while players sleep.
  void setFakePlayerTimeout(std::int32_t seconds) { fakePlayerTimeout_ = seconds; }
  platform::Duration receiveTimeout() const { return std::chrono::seconds(fakePlayerTimeout_); }

  // A step datagram that is an open-connection request 2 ("07...") gets a fresh client GUID: the
  // last 16 hex digits of the text, counted with every space removed, become "%08X%08X" of a and
  // b. Any other text comes back with its spaces removed and otherwise unchanged.
  static std::string withFreshGuid(std::string_view data, std::uint32_t a, std::uint32_t b);

 private:
  bool matches(const config::HandshakeStep& step, const LoginReply& reply) const;

  RandomSource& random_;
  std::int32_t handshakeStepIndex_ = 0;
  bool fakePlayerLoggedIn_ = false;
  std::int32_t fakePlayerTimeout_ = kLoginTimeoutSeconds;
};

}  // namespace zarn::relay
