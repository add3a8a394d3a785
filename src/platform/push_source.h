// The push-notification source: where notification payloads, the device's push token and the
// application's badge come from and go to.
//
// A payload names a script for the pages to run, so the source is the one door through which
// such scripts enter: an implementation delivers only payloads that reached it over a channel
// that authenticates the web service (the platform's own push service, or TLS with the
// platform's certificate checks towards the configured host), and never passes on data from the
// pages, from players or from any other network peer. Nothing else in the program produces
// payloads.
//
// Everything is called and delivered on the main queue.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/bytes.h"

namespace zarn::platform {

// The side that takes what the source delivers. A payload is the notification's dictionary as
// the web service sent it: a JSON object with "type", "aps" and the keys of its type.
class PushReceiver {
 public:
  // The payload the application was launched with; it comes before the pages are up.
  virtual void launchedWithDict(const nlohmann::json& payload) = 0;
  // A payload that arrived while the application runs.
  virtual void didReceiveRemoteNotification(const nlohmann::json& payload) = 0;
  // The answer to registerForRemoteNotifications: the device's token, or why there is none.
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(util::ByteView token) = 0;
  virtual void didFailToRegisterForRemoteNotificationsWithError(const std::string& error) = 0;

 protected:
  ~PushReceiver() = default;
};

class PushSource {
 public:
  virtual ~PushSource() = default;
  // From now on deliveries go to `receiver` (nullptr: to nobody); a launch payload is handed
  // over first. The receiver outlives its attachment.
  virtual void attach(PushReceiver* receiver) = 0;
  // Asks for notifications with badge, sound and alert; the answer comes as a token or a failure.
  virtual void registerForRemoteNotifications() = 0;
  virtual void setBadgeNumber(int number) = 0;
  virtual void cancelAllLocalNotifications() = 0;
};

// This system has no push transport on Linux: nothing ever arrives, a registration is never
// answered (so the push token stays empty), and there is no badge and no scheduled notification.
// It holds no state, so one object serves every Core.
class NoPushTransport final : public PushSource {
 public:
  void attach(PushReceiver*) override {}
  void registerForRemoteNotifications() override {}
  void setBadgeNumber(int) override {}
  void cancelAllLocalNotifications() override {}
};

}  // namespace zarn::platform
