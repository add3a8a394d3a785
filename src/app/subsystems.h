// What the start-up needs of the subsystems that come after the Core's own: the sign-in, audio
// and push registration. The Core declares each as a small interface; the subsystem implements it
// when it lands, and until then the Core runs on the explicit "not built" implementation below
// (does nothing, answers false).
//
// Plugging one in: pass its object in Subsystems when the Core is made (main() builds them on
// the Linux layers, tests pass recorders); a subsystem that needs the Core's own objects is made
// in the Core's constructor and put in place of the not-built one there. The relay's paths
// (relay/paths.h) travel in the same struct.
//
// Main queue only.
#pragma once

#include <string>

#include "relay/paths.h"

namespace zarn::app {

// The sign-in. Implemented by the sign-in subsystem (which also implements relay::SignedInPerson).
class SignIn {
 public:
  virtual ~SignIn() = default;
  // Start-up: client id, scope and e-mail; completion goes to the sign-in flow.
  virtual void configureSignIn() = 0;
  // The sign-in page, shown in the application, was asked for (the authorization notification).
  virtual void receiveURLOpenEvent(const std::string& url) = 0;
  // True when a silent sign-in has started; silentSignInFail follows 10.0 s later.
  virtual bool trySilentSignIn() = 0;
  virtual void silentSignInFail() = 0;
  // A URL opened from outside the application: true when it was the sign-in's redirect.
  virtual bool handleSignInRedirect(const std::string& url) = 0;
};

// Audio at start-up. Implemented by the voice subsystem.
class Audio {
 public:
  virtual ~Audio() = default;
  virtual void initializeAudio() = 0;
};

// Push notifications. Implemented by the friends / push subsystem.
class Push {
 public:
  virtual ~Push() = default;
  virtual void registerForNotifications() = 0;
  // The push device token as upper-case hex, empty until one is known (sent with the sign-in).
  virtual std::string pushToken() const = 0;
};

class NotBuiltSignIn final : public SignIn {
 public:
  void configureSignIn() override {}
  void receiveURLOpenEvent(const std::string&) override {}
  bool trySilentSignIn() override { return false; }
  void silentSignInFail() override {}
  bool handleSignInRedirect(const std::string&) override { return false; }
};

class NotBuiltAudio final : public Audio {
 public:
  void initializeAudio() override {}
};

class NotBuiltPush final : public Push {
 public:
  void registerForNotifications() override {}
  std::string pushToken() const override { return {}; }
};

// The shared not-built objects (they hold no state).
NotBuiltSignIn& notBuiltSignIn();
NotBuiltAudio& notBuiltAudio();
NotBuiltPush& notBuiltPush();

// The later subsystems a Core runs with; each not built until its subsystem passes its own.
struct Subsystems {
  SignIn& signIn = notBuiltSignIn();
  Audio& audio = notBuiltAudio();
  Push& push = notBuiltPush();
  relay::RelayPaths relayPaths;
};

}  // namespace zarn::app
