// The sign-in as the start-up and the relay see it: the account's sign-in flow and nickname
// commands, behind the Core's sign-in interface and the relay's signed-in person. Made by the Core
// (it needs the Core's web requests and hosting configurations); main queue only.
#pragma once

#include "account/nickname.h"
#include "account/sign_in.h"
#include "app/subsystems.h"
#include "relay/paths.h"

namespace zarn::app {

class AccountSignIn final : public SignIn, public relay::SignedInPerson, private account::SignInEnvironment {
 public:
  AccountSignIn(platform::SignInClient& client, account::WebRequests& web, platform::ScriptSink& script,
                config::HostingConfigs& hosting, platform::UrlOpener& desktop, Push& push);

  // The page commands of the sign-in and the nickname.
  void registerCommands(platform::CommandRouter& router);
  account::SignIn& flow() { return flow_; }
  const account::SignIn& flow() const { return flow_; }

  // app::SignIn
  void configureSignIn() override { flow_.configureSignIn(); }
  void receiveURLOpenEvent(const std::string& url) override { flow_.receiveURLOpenEvent(url); }
  bool trySilentSignIn() override { return flow_.trySilentSignIn(); }
  void silentSignInFail() override { flow_.silentSignInFail(); }
  bool handleSignInRedirect(const std::string& url) override { return flow_.handleSignInRedirect(url); }

  // relay::SignedInPerson: the owner's identity in a hosted world, with the device's web session.
  std::optional<players::OwnerIdentity> signedIn() const override;

 private:
  // account::SignInEnvironment
  std::string pushToken() const override { return push_.pushToken(); }
  // There is no notification permission on this platform to withhold: notifications count as
  // allowed, so the "notifications are off" alert never shows.
  bool notificationsAllowed() const override { return true; }

  account::WebRequests& web_;
  Push& push_;
  account::SignIn flow_;
  account::Nickname nickname_{flow_};
};

}  // namespace zarn::app
