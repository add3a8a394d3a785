/*
 * Joins the account's sign-in flow and nickname commands to the application and gives the relay
 * the signed-in owner's identity.
 */
#include "app/account_sign_in.h"

namespace zarn::app {

AccountSignIn::AccountSignIn(platform::SignInClient& client, account::WebRequests& web,
                             platform::ScriptSink& script, config::HostingConfigs& hosting,
                             platform::UrlOpener& desktop, Push& push)
    : web_(web), push_(push), flow_(client, web, script, hosting, desktop, *this) {}

void AccountSignIn::registerCommands(platform::CommandRouter& router) {
  flow_.registerCommands(router);
  nickname_.registerCommands(router);
}

std::optional<players::OwnerIdentity> AccountSignIn::signedIn() const {
  const auto& person = flow_.currentPerson();
  if (!account::isSignedIn(person)) return std::nullopt;
  // A person without a nickname yet gets an empty one. The session is read at each call, so it may
  // be absent.
  return players::OwnerIdentity{person->identifier, person->nickname.value_or(""), web_.serverSession()};
}

}  // namespace zarn::app
