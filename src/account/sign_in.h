// The sign-in flow: turns the sign-in client's outcome into the application's signed-in state,
// the person (`currentPerson`) with the nickname the web service keeps, the friends data
// (`friendsData`) and a fresh web session, and tells the pages every outcome.
//
//   signInFinished -> person lookup -> get_nick -> nickname dialog (testNick) or nickname
//                  -> nickCheckOK -> people list + get_friends -> did_signin(true, ...)
//
// Every step reports a failure to the pages with a short code (GL, GP, SRV GN, SRV GF); the web
// steps that fail sign the user out again. Answers that belong to a sign-in the user has since
// left (signed out, or signed in anew) are dropped. Main queue only: the client's completions
// and the web answers arrive there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/current_person.h"
#include "account/web_request.h"
#include "config/hosting.h"
#include "platform/bridge.h"
#include "platform/device.h"
#include "platform/sign_in.h"

namespace zarn::account {

// What the flow needs from the rest of the application.
class SignInEnvironment {
 public:
  virtual ~SignInEnvironment() = default;
  // The push device token as upper-case hex, empty until one is known.
  virtual std::string pushToken() const = 0;
  // Whether the user lets the application notify (the check after a sign-in).
  virtual bool notificationsAllowed() const = 0;
};

// The page scripts of the flow, as the pages expect them.
namespace sign_in_scripts {
inline constexpr std::string_view kHideLoader = "showLoader(false)";
inline constexpr std::string_view kIncomingFri = "incomingFri()";
inline constexpr std::string_view kFriendsFailed =
    "did_signin(false, 'Error (SRV GF):', 'Sorry, there was an error signing in.')";
inline constexpr std::string_view kSignedOut =
    "did_signout(true, 'You signed out!', \"Note: You can't host your server on the internet until you sign "
    "in.\")";
inline constexpr std::string_view kNotificationsOff =
    "showAlert('Push Notifications are OFF!:', false, 'You will not be able to receive invites to join games "
    "until you turn Push Notifications on.<br><br><b>Go to Device Settings -> Notifications -> Zarn PE and "
    "turn on "
    "\\'Allow Notifications\\'</b>');";
// "did_signin(false, 'Error: (<tag> <code>)', 'Sorry, there was an error signing in.')"
std::string failed(std::string_view tag, long code);
}  // namespace sign_in_scripts

// The compact JSON text of the person for the pages: "playerId", "displayName", "nickname" and
// "imageUrl" (the blank picture when none); a missing value leaves its key out.
std::string localPlayerInfo(const Person& person);

// Removes from every configuration of `personId` (or of "default") the hosted friends that are no
// longer keys of the friends' "f" object. Configurations of other people stay as they are.
void pruneHostedFriends(nlohmann::json& configs, const std::string& personId,
                        const nlohmann::json& friendsData);

// The number of pending incoming friend requests in "fri" (an array or an object; else none).
std::size_t incomingFriendRequests(const nlohmann::json& friendsData);

class SignIn final : public CurrentPersonSource {
 public:
  using Action = std::function<void()>;

  SignIn(platform::SignInClient& client, WebRequests& web, platform::ScriptSink& script,
         config::HostingConfigs& hosting, platform::UrlOpener& desktop, SignInEnvironment& environment);
  ~SignIn() override;
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // "signIn" and "signOut".
  void registerCommands(platform::CommandRouter& router);

  // Start-up: the client's completions come here.
  void configureSignIn();
  // Asks the client for a silent sign-in; true when one started. The start-up then shows the
  // loader and calls silentSignInFail 10.0 s later.
  bool trySilentSignIn();
  // Hides the loader of a silent sign-in that has not finished yet (the sign-in goes on and may
  // still finish later); once it has finished there is nothing left to give up.
  void silentSignInFail();

  // The authorization page, kept inside the application by the URL filter: shown with the
  // desktop's browser, the one window this platform has for it.
  void receiveURLOpenEvent(const std::string& url);
  // The provider's redirect (the pages server's /signin, or a URL opened from outside): handed to
  // the client; false when it was not the client's. `answer` tells the browser the outcome.
  bool handleSignInRedirect(const std::string& url, std::function<void(bool finished)> answer = {});

  void signInFinished(const std::optional<platform::SignInError>& error);
  // Signs out without telling the pages (callers do).
  void silentSignOut();
  // The nickname is known: on to the friends and the successful did_signin.
  void nickCheckOK();
  // Refreshes friendsData (and prunes the hosted friends); one of the actions runs afterwards.
  void getFriends(Action success, Action fail);
  // The LocalPlayerInfo text of the signed-in person ("{}" while nobody is signed in).
  std::string getLocalPlayerJSON() const;

  const std::optional<Person>& currentPerson() const override { return currentPerson_; }
  const std::optional<nlohmann::json>& friendsData() const { return friendsData_; }
  // The nickname the web service accepted (nickname change).
  void setNickname(std::string nickname);
  // The values that go with set_nick and get_nick.
  std::string userEmail() const;
  std::string pushToken() const { return environment_.pushToken(); }
  platform::ScriptSink& script() { return script_; }
  WebRequests& web() { return web_; }
  // Identifies the sign-in a pending answer belongs to; it changes with every sign-in and sign-out.
  std::uint64_t attempt() const { return attempt_; }
  // `fn` for a completion that arrives later: it runs only while this object lives and the user is
  // still in the sign-in that was current when the request went out.
  template <typename Fn>
  auto guarded(Fn fn) const {
    return
        [this, alive = std::weak_ptr<bool>(alive_), attempt = attempt_, fn = std::move(fn)](auto&&... args) {
          auto a = alive.lock();
          if (!a || !*a || attempt != attempt_) return;
          fn(std::forward<decltype(args)>(args)...);
        };
  }

 private:
  void lookUpPerson();
  void personLookedUp(const platform::PersonResult& result);
  void nickAnswered(const WebAnswer& answer);
  void notificationCheck();

  platform::SignInClient& client_;
  WebRequests& web_;
  platform::ScriptSink& script_;
  config::HostingConfigs& hosting_;
  platform::UrlOpener& desktop_;
  SignInEnvironment& environment_;

  std::optional<Person> currentPerson_;
  std::optional<nlohmann::json> friendsData_;
  bool silentSignInPending_ = false;
  std::uint64_t attempt_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zarn::account
