// Choosing and changing the nickname: the name under which the signed-in person joins servers
// online. The web service alone decides whether a nickname is taken ("set_nick" answers "OK" for
// an accepted one); the nickname is sent as the user typed it, and comes back into the pages'
// dialogs escaped, whatever it holds.
//
//   testNick        the choice during sign-in: accepted -> the sign-in goes on (nickCheckOK)
//   testChangeNick  a change while signed in:  accepted -> did_signin(true, false, false, '<info>')
//   changeNick      opens the change dialog with the current nickname
//
// A transport failure of either signs the user out. Main queue only.
#pragma once

#include <string>

#include "account/sign_in.h"
#include "platform/bridge.h"

namespace zarn::account {

// "showNickDialog(...)" with the "not available" texts, for the command that retries.
std::string nickNotAvailableDialog(bool change, const std::string& nickname);
// "showNickDialog(...)" that asks for a new nickname.
std::string changeNickDialog(const std::string& nickname);

class Nickname {
 public:
  explicit Nickname(SignIn& signIn) : signIn_(signIn) {}

  // "testNick", "testChangeNick" and "changeNick".
  void registerCommands(platform::CommandRouter& router);

  void testNick(const platform::BridgeCommand& command);
  void testChangeNick(const platform::BridgeCommand& command);
  void changeNick(const platform::BridgeCommand& command);

 private:
  // testNick (the choice during sign-in) or testChangeNick (a change).
  void submit(const platform::BridgeCommand& command, bool change);
  // Sends set_nick for the signed-in person; false (nothing sent) while nobody is signed in.
  bool sendSetNick(const std::string& nickname, std::function<void(const WebAnswer&)> handler);

  SignIn& signIn_;
};

}  // namespace zarn::account
