/*
 * Runs the sign-in as a chain of callbacks: the provider finishes, the person is looked up, the
 * web service gives the nickname, the friends are fetched, and did_signin tells the page. The
 * chain pauses when there is no nickname yet, and Nickname resumes it through nickCheckOK. Each
 * new sign-in and each sign-out raises attempt_, so guarded callbacks of an earlier attempt are
 * dropped. silentSignOut is the common way back to the signed-out state, and configureSignIn must
 * have run before a provider's result can arrive here.
 */
#include "account/sign_in.h"

#include <set>

#include "platform/json_text.h"
#include "util/log.h"
#include "util/text.h"

namespace zarn::account {
namespace {

// The display name sits in double quotes and the fixed text in single quotes. The dialog answers
// with testNick, which carries the sign-in on.
std::string quotedNickDialog(const std::string& displayName) {
  return "showNickDialog(\"" + util::js_escape(displayName) +
         "\", '<br>Enter a nickname to use when joining servers online. This will also become your name "
         "inside "
         "MCPE.<br><br>NOTE: You can change this later.<br><br><b>Allowed: letters, numbers and _<br>Length: "
         "3-16 characters</b>', false, 'testNick')";
}

}  // namespace

namespace sign_in_scripts {
// The tag tells which step failed: failed("GL", 5) yields 'Error: (GL 5)'. It is inserted without
// escaping, so pass plain literals only.
std::string failed(std::string_view tag, long code) {
  return "did_signin(false, 'Error: (" + std::string(tag) + " " + std::to_string(code) +
         ")', 'Sorry, there was an error signing in.')";
}
}  // namespace sign_in_scripts

// The nickname key is left out when there is none, while imageUrl is present even for a person
// without a picture.
std::string localPlayerInfo(const Person& person) {
  nlohmann::json info = nlohmann::json::object();
  info["playerId"] = person.identifier;
  info["displayName"] = person.displayName;
  if (person.nickname) info["nickname"] = *person.nickname;
  info["imageUrl"] = imageUrlOrBlank(person);
  return platform::jsonText(info);
}

// Touches only configurations owned by "default" or by this person; those of other owners keep
// their friends. With friends {"a"} and hostedFriends {"a","b"}, "b" is removed. Friends data
// without an "f" object gives an empty set, so the matching configurations lose all their hosted
// friends.
void pruneHostedFriends(nlohmann::json& configs, const std::string& personId,
                        const nlohmann::json& friendsData) {
  if (!configs.is_array()) return;
  std::set<std::string> friends;
  if (friendsData.is_object())
    if (auto f = friendsData.find("f"); f != friendsData.end() && f->is_object())
      for (const auto& item : f->items()) friends.insert(item.key());
  for (auto& config : configs) {
    if (!config.is_object()) continue;
    auto owner = config.find("configPlayerId");
    if (owner == config.end() || !owner->is_string()) continue;
    const auto& id = owner->get_ref<const std::string&>();
    if (id != "default" && id != personId) continue;
    auto hosted = config.find("hostedFriends");
    if (hosted == config.end() || !hosted->is_object()) continue;
    // erase returns the iterator to the next entry, so the loop advances only when an entry is
    // kept.
    for (auto it = hosted->begin(); it != hosted->end();) {
      if (friends.count(it.key()))
        ++it;
      else
        it = hosted->erase(it);
    }
  }
}

// Counts array elements or object members, since "fri" is accepted in both shapes; any other type
// counts as no requests.
std::size_t incomingFriendRequests(const nlohmann::json& friendsData) {
  if (!friendsData.is_object()) return 0;
  auto fri = friendsData.find("fri");
  if (fri == friendsData.end() || !(fri->is_array() || fri->is_object())) return 0;
  return fri->size();
}

SignIn::SignIn(platform::SignInClient& client, WebRequests& web, platform::ScriptSink& script,
               config::HostingConfigs& hosting, platform::UrlOpener& desktop, SignInEnvironment& environment)
    : client_(client),
      web_(web),
      script_(script),
      hosting_(hosting),
      desktop_(desktop),
      environment_(environment) {}

SignIn::~SignIn() {
  // Every completion checks this first; the client may well be gone already.
  *alive_ = false;
}

// signIn is answered as soon as the provider is asked; the result comes later through the finished
// handler. signOut adds the signed-out script itself because silentSignOut tells the page nothing.
void SignIn::registerCommands(platform::CommandRouter& router) {
  router.add("signIn", [this](const platform::BridgeCommand& c) {
    client_.authenticate();
    script_.answerCommand(c.callbackId);
  });
  router.add("signOut", [this](const platform::BridgeCommand& c) {
    silentSignOut();
    script_.evaluateScript(std::string(sign_in_scripts::kSignedOut));
    script_.answerCommand(c.callbackId);
  });
}

// The handler checks only that this object is alive, not the attempt: a finished sign-in is what
// starts a new attempt. The weak pointer lets the client keep the handler longer than this object
// lives.
void SignIn::configureSignIn() {
  std::weak_ptr<bool> alive = alive_;
  client_.setFinishedHandler([this, alive](const std::optional<platform::SignInError>& error) {
    if (auto a = alive.lock(); a && *a) signInFinished(error);
  });
}

// The client's answer is remembered so that silentSignInFail knows whether a silent sign-in is
// still being waited for.
bool SignIn::trySilentSignIn() {
  silentSignInPending_ = client_.trySilentAuthentication();
  return silentSignInPending_;
}

void SignIn::silentSignInFail() {
  // The sign-in is not cancelled: when it finishes later, the whole flow runs.
  if (!std::exchange(silentSignInPending_, false)) return;
  script_.evaluateScript(std::string(sign_in_scripts::kHideLoader));
}

void SignIn::receiveURLOpenEvent(const std::string& url) {
  desktop_.open(url);
}

bool SignIn::handleSignInRedirect(const std::string& url, std::function<void(bool finished)> answer) {
  return client_.handleURL(url, std::move(answer));
}

// Handles the silent and the interactive sign-in alike. On an error the person, the session and
// the attempt stay as they were.
void SignIn::signInFinished(const std::optional<platform::SignInError>& error) {
  silentSignInPending_ = false;
  if (error) {
    // Not being connected is no failure to report: the page just loses its loader and shows no
    // error.
    if (error->code == platform::sign_in_codes::kNotConnected) {
      script_.evaluateScript(std::string(sign_in_scripts::kHideLoader));
    } else {
      // A sign-in that is not set up never reached a provider: say what is missing instead.
      util::log::warn(error->code == platform::sign_in_codes::kNotConfigured
                          ? "sign-in is not configured" +
                                (error->message.empty() ? "" : ": " + error->message)
                          : "sign-in failed at the provider (code " + std::to_string(error->code) + ")" +
                                (error->message.empty() ? "" : ": " + util::log::outside(error->message)));
      script_.evaluateScript(sign_in_scripts::failed("GL", error->code));
    }
    return;
  }
  // A new sign-in: whatever the last one still waits for is dropped.
  ++attempt_;
  // Cleared before the lookup, so requests for the new person do not go out under the previous
  // session. The attempt is raised first as well, because guarded ties the lookup's callback to
  // the current one.
  web_.setServerSession(std::nullopt);
  lookUpPerson();
}

void SignIn::lookUpPerson() {
  client_.getPerson(guarded([this](const platform::PersonResult& result) { personLookedUp(result); }));
}

void SignIn::personLookedUp(const platform::PersonResult& result) {
  if (auto* e = std::get_if<platform::SignInError>(&result)) {
    // The person stays as it was, and the client stays signed in.
    util::log::warn("sign-in: the provider did not say who signed in (code " + std::to_string(e->code) + ")");
    script_.evaluateScript(sign_in_scripts::failed("GP", e->code));
    return;
  }
  const auto& p = std::get<platform::SignInPerson>(result);
  // Replaces the whole person, so a nickname from an earlier sign-in cannot linger; get_nick fills
  // it in again.
  currentPerson_ = Person{p.identifier, p.displayName, p.imageUrl, std::nullopt};
  web_.sendServerRequest("get_nick",
                         {{"playerId", currentPerson_->identifier},
                          {"displayName", currentPerson_->displayName},
                          {"imageUrl", imageUrlOrBlank(*currentPerson_)},
                          {"email", userEmail()},
                          {"token", pushToken()}},
                         guarded([this](const WebAnswer& answer) { nickAnswered(answer); }));
}

// Three ways on: a failed request signs out, an empty answer opens the nickname dialog and leaves
// the person signed in without a nickname, and a nickname continues to the friends.
void SignIn::nickAnswered(const WebAnswer& answer) {
  if (answer.error) {
    util::log::warn("sign-in: the web service did not answer for the nickname (" +
                    util::log::outside(*answer.error) + "); signed out");
    script_.evaluateScript(sign_in_scripts::failed("SRV GN", answer.errorCode));
    silentSignOut();
    return;
  }
  if (!currentPerson_) return;
  if (!answer.data || answer.data->empty()) {
    // No nickname yet: the page's dialog answers with testNick.
    script_.evaluateScript(quotedNickDialog(currentPerson_->displayName));
    return;
  }
  // Set before nickCheckOK, whose success script includes the nickname in the player information.
  currentPerson_->nickname = *answer.data;
  nickCheckOK();
  notificationCheck();
}

void SignIn::notificationCheck() {
  if (!environment_.notificationsAllowed())
    script_.evaluateScript(std::string(sign_in_scripts::kNotificationsOff));
}

// The last stage of the sign-in, reached from nickAnswered or from an accepted testNick. The page
// hears did_signin(true, ...) only once the friends data is there; if that fails, the user is
// signed out again.
void SignIn::nickCheckOK() {
  getFriends(
      [this] {
        if (currentPerson_)
          util::log::info("signed in as " + util::log::outside(currentPerson_->displayName) +
                          (currentPerson_->nickname
                               ? " (nickname " + util::log::outside(*currentPerson_->nickname) + ")"
                               : std::string()));
        // Both JSON texts are escaped because they travel inside double-quoted page strings. The
        // replace handler puts a replacement character for invalid UTF-8, where the default dump
        // would throw.
        script_.evaluateScript(
            "did_signin(true, false, false, \"" + util::js_escape(getLocalPlayerJSON()) + "\", \"" +
            util::js_escape(friendsData_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
            "\")");
        // Sent after did_signin, so the page already has the friends data when it hears of
        // incoming requests.
        if (incomingFriendRequests(*friendsData_) > 0)
          script_.evaluateScript(std::string(sign_in_scripts::kIncomingFri));
      },
      [this] {
        script_.evaluateScript(std::string(sign_in_scripts::kFriendsFailed));
        silentSignOut();
      });
}

// Asks the provider for the visible people, then the web service which of them to report as
// friends. Either callback may be empty. When the attempt changes on the way, neither runs, so
// callers must not count on one of them being called. A failure leaves the earlier friendsData_ in
// place.
void SignIn::getFriends(Action success, Action fail) {
  auto failed = [fail] {
    if (fail) fail();
  };
  // Without a signed-in person there is nobody to ask about.
  if (!isSignedIn(currentPerson_)) {
    failed();
    return;
  }
  client_.listVisiblePeople(guarded([this, success, failed](const platform::PeopleResult& people) {
    if (std::holds_alternative<platform::SignInError>(people)) {
      failed();
      return;
    }
    // The identifiers become a JSON array sent as text, for example ["a","b"].
    const nlohmann::json ids = std::get<std::vector<std::string>>(people);
    web_.sendServerRequest("get_friends",
                           {{"playerId", currentPerson_->identifier}, {"friendIds", platform::jsonText(ids)}},
                           guarded([this, success, failed](const WebAnswer& answer) {
                             if (answer.error || !answer.data) {
                               failed();
                               return;
                             }
                             nlohmann::json data = platform::parseJsonText(*answer.data);
                             // Only an object replaces the kept data; an array or a bare value
                             // counts as a failure.
                             if (!data.is_object()) {
                               failed();
                               return;
                             }
                             // Stored before the pruning and the success callback, which both read
                             // it.
                             friendsData_ = std::move(data);
                             // Signed in now, so a chosen configuration that waited for the sign-in
                             // applies; then the hosted friends who are no longer friends go, and the
                             // configurations are written in any case.
                             hosting_.loadHostingConfig();
                             if (auto& configs = hosting_.hostingConfigs())
                               pruneHostedFriends(*configs, currentPerson_->identifier, *friendsData_);
                             hosting_.saveHostingConfig();
                             if (success) success();
                           }));
  }));
}

// The order matters: the signOut request needs the identifier and goes out before the session and
// the person are cleared. Raising the attempt then drops whatever was still under way. It also
// works with nobody signed in, when only the request is skipped. No script is evaluated here, so
// the caller tells the page.
void SignIn::silentSignOut() {
  if (currentPerson_) util::log::info("signed out");
  if (auto id = signedInIdentifier(currentPerson_)) web_.sendServerRequest("signOut", {{"playerId", *id}});
  web_.setServerSession(std::nullopt);
  client_.signOut();
  currentPerson_.reset();
  friendsData_.reset();
  ++attempt_;
  // A chosen configuration that hosts over the Internet waits for the next sign-in.
  hosting_.signInChanged();
}

std::string SignIn::getLocalPlayerJSON() const {
  // Without a person the result is an empty object, so a script built from it still holds valid
  // JSON.
  return currentPerson_ ? localPlayerInfo(*currentPerson_) : "{}";
}

void SignIn::setNickname(std::string nickname) {
  // Ignored while nobody is signed in, so a nickname alone never creates a person.
  if (currentPerson_) currentPerson_->nickname = std::move(nickname);
}

std::string SignIn::userEmail() const {
  return client_.userEmail().value_or("");
}

}  // namespace zarn::account
