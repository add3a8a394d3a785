// What the start-up needs of the subsystems: the sign-in, audio and the push source. The Core
// declares each as a small interface and makes its own (the sign-in, the voice subsystem); the
// push source is the platform's, and Linux has none.
//
// Plugging one in: pass its object in Subsystems when the Core is made (tests pass recorders); the
// relay's paths (relay/paths.h) travel in the same struct, and every one left unset is the Core's
// own.
//
// Main queue only.
#pragma once

#include <string>

#include "platform/push_source.h"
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

// Push notifications: the platform's push source, which the Core registers with once the pages
// are up and whose payloads and token the Core's push handling takes.
using Push = platform::PushSource;

// This system has no push transport on Linux.
using NotBuiltPush = platform::NoPushTransport;
NotBuiltPush& notBuiltPush();

// What a Core runs with in place of its own subsystems and paths: tests bring recorders here, main()
// brings none (each unset one is the Core's own).
struct Subsystems {
  SignIn* signIn = nullptr;
  Audio* audio = nullptr;
  Push& push = notBuiltPush();
  relay::RelayServerPath* relayServer = nullptr;
  relay::PeerToPeerPath* peerToPeer = nullptr;
  relay::DirectJoinPath* directJoin = nullptr;
  relay::VoiceChat* voice = nullptr;
  relay::SignedInPerson* person = nullptr;
};

}  // namespace zarn::app
