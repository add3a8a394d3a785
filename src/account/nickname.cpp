/*
 * Sends nickname choices to the web service and turns its verdict into page scripts. Both testing
 * commands share submit, where a flag tells a change from the first choice; submit sends through
 * sendSetNick and reacts in its callback. An accepted name is stored in the SignIn object, which
 * then either reports the changed person or continues the sign-in. A refused one reopens the
 * dialog with the name filled in.
 */
#include "account/nickname.h"

#include "util/text.h"

namespace zarn::account {
namespace {

// Pasted inside a single-quoted page string without escaping, so it must not contain a single
// quote.
constexpr std::string_view kRules =
    "<br><br><b>Allowed: letters, numbers and _<br>Length: 3-16 characters</b>";

}  // namespace

// The flag picks both the dialog's third argument and the command that retries: for a change to
// Bob the script ends with true, 'testChangeNick', 'Bob').
std::string nickNotAvailableDialog(bool change, const std::string& nickname) {
  return "showNickDialog('Error: Nickname not available', '<br>This nickname is already in use, please try a "
         "different nickname." +
         std::string(kRules) + "', " + (change ? "true, 'testChangeNick'" : "false, 'testNick'") + ", '" +
         util::js_escape(nickname) + "')";
}

// Passes false together with testChangeNick, where the retry dialog passes true, so the third
// argument cannot be derived from the command name.
std::string changeNickDialog(const std::string& nickname) {
  return "showNickDialog('Change Nickname:', '<br>Please enter a new nickname." + std::string(kRules) +
         "', false, 'testChangeNick', '" + util::js_escape(nickname) + "')";
}

void Nickname::registerCommands(platform::CommandRouter& router) {
  router.add("testNick", [this](const platform::BridgeCommand& c) { testNick(c); });
  router.add("testChangeNick", [this](const platform::BridgeCommand& c) { testChangeNick(c); });
  router.add("changeNick", [this](const platform::BridgeCommand& c) { changeNick(c); });
}

// The handler goes through guarded, so an answer that arrives after a sign-out or a newer sign-in
// is dropped and cannot touch the next person.
bool Nickname::sendSetNick(const std::string& nickname, std::function<void(const WebAnswer&)> handler) {
  const auto& person = signIn_.currentPerson();
  if (!isSignedIn(person)) return false;
  signIn_.web().sendServerRequest("set_nick",
                                  {{"playerId", person->identifier},
                                   {"displayName", person->displayName},
                                   {"imageUrl", imageUrlOrBlank(*person)},
                                   {"nickname", nickname},
                                   {"email", signIn_.userEmail()},
                                   {"token", signIn_.pushToken()}},
                                  signIn_.guarded(std::move(handler)));
  return true;
}

void Nickname::testNick(const platform::BridgeCommand& command) {
  submit(command, false);
}

void Nickname::testChangeNick(const platform::BridgeCommand& command) {
  submit(command, true);
}

void Nickname::submit(const platform::BridgeCommand& command, bool change) {
  // Answered at once; the outcome reaches the page by script. Without a nickname argument or a
  // signed-in person there is nothing to send.
  if (auto nickname = command.arg(0)) {
    // The nickname is copied into the callback because the command is gone by the time the web
    // service answers.
    sendSetNick(*nickname, [this, change, nickname = *nickname](const WebAnswer& answer) {
      auto& script = signIn_.script();
      if (answer.error) {
        const std::string code = std::to_string(answer.errorCode);
        // With code 500 a change shows an alert with "SRV NC 500", while a first choice ends the
        // sign-in through did_signin(false, ...) with "SRV SN 500".
        script.evaluateScript(change ? "showAlert('Error: (SRV NC " + code +
                                           ")', 'Sorry, nickname change failed.')"
                                     : sign_in_scripts::failed("SRV SN", answer.errorCode));
        // A failed change request signs the user out as well.
        signIn_.silentSignOut();
      } else if (answer.data != "OK") {
        // An answer without data also differs from "OK" and counts as not available.
        script.evaluateScript(nickNotAvailableDialog(change, nickname));
      } else {
        // Stored before either branch, since both end in scripts built from getLocalPlayerJSON.
        signIn_.setNickname(nickname);
        if (change)
          script.evaluateScript("did_signin(true, false, false, '" +
                                util::js_escape(signIn_.getLocalPlayerJSON()) + "')");
        else
          signIn_.nickCheckOK();  // on to the friends and the end of the sign-in
      }
    });
  }
  signIn_.script().answerCommand(command.callbackId);
}

void Nickname::changeNick(const platform::BridgeCommand& command) {
  const auto& person = signIn_.currentPerson();
  // The field starts empty when there is no person or no nickname yet.
  signIn_.script().evaluateScript(changeNickDialog(person && person->nickname ? *person->nickname : ""));
  signIn_.script().answerCommand(command.callbackId);
}

}  // namespace zarn::account
