// Push notifications: each payload the push source delivers becomes one call of a page
// function, and the device's push token is kept and uploaded to the web service.
//
// Payloads enter only through the push source (see platform/push_source.h): the entry points
// are this class's private side of the source's receiver interface, so no page command, player
// or other code path can hand it a payload, and the "js" and "tjs" scripts a payload carries run
// only when the source delivered them.
//
// A script made before the pages are ready waits in the one parked slot of the ScriptQueue (a
// later one replaces it) and runs once the pages have started.
//
// Main queue only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/sign_in_view.h"
#include "account/web_request.h"
#include "platform/push_source.h"

namespace zarn::account {

// Runs a script in the page now, or parks it until the pages are ready (queueOrRunJS:).
class ScriptQueue {
 public:
  virtual void queueOrRunJS(std::string script) = 0;

 protected:
  ~ScriptQueue() = default;
};

// The script a payload asks for, or none: a payload addressed by "toId" to anybody but the
// signed-in person, and one of an unknown type, ask for nothing. Texts placed in a script are
// escaped; "js" and "tjs" are scripts and pass as they are.
std::optional<std::string> payloadScript(const nlohmann::json& payload,
                                         const std::optional<std::string>& signedInId);

class PushNotifications final : private platform::PushReceiver {
 public:
  PushNotifications(platform::PushSource& source, ScriptQueue& scripts, WebRequests& web,
                    const SignInView& signIn);
  // Detaches from the push source.
  ~PushNotifications();
  PushNotifications(const PushNotifications&) = delete;
  PushNotifications& operator=(const PushNotifications&) = delete;

  // Attaches to the push source: from now on payloads and tokens arrive here, a launch payload
  // at once. The owner calls it once the whole of its state is in place.
  void start();

  // The push token as upper-case hex; empty until the platform reports one. Sent as "token" by
  // the sign-in and the nickname requests.
  const std::string& pushToken() const { return pushToken_; }

 private:
  void launchedWithDict(const nlohmann::json& payload) override;
  void didReceiveRemoteNotification(const nlohmann::json& payload) override;
  void didRegisterForRemoteNotificationsWithDeviceToken(util::ByteView token) override;
  void didFailToRegisterForRemoteNotificationsWithError(const std::string& error) override;
  void runPayload(const nlohmann::json& payload);

  platform::PushSource& source_;
  ScriptQueue& scripts_;
  WebRequests& web_;
  const SignInView& signIn_;
  std::string pushToken_;
};

}  // namespace zarn::account
