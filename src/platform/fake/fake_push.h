// A push source for tests: the test delivers payloads and tokens itself, and the badge,
// cancellations and registrations are recorded. Deliveries run at once on the test's thread
// (which plays the main queue).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/push_source.h"

namespace zarn::platform::fake {

class FakePushSource final : public PushSource {
 public:
  void attach(PushReceiver* receiver) override {
    receiver_ = receiver;
    if (receiver_ && launchPayload) receiver_->launchedWithDict(*launchPayload);
  }
  void registerForRemoteNotifications() override {
    ++registrations;
    if (onRegister) onRegister();
  }
  void setBadgeNumber(int number) override { badges.push_back(number); }
  void cancelAllLocalNotifications() override { ++cancellations; }

  // The payload handed over on attach, as a launch by notification.
  std::optional<nlohmann::json> launchPayload;
  // Runs on every registration (after it is counted).
  std::function<void()> onRegister;

  // False when nobody is attached.
  bool launch(const nlohmann::json& payload) {
    return call([&](PushReceiver& r) { r.launchedWithDict(payload); });
  }
  bool deliver(const nlohmann::json& payload) {
    return call([&](PushReceiver& r) { r.didReceiveRemoteNotification(payload); });
  }
  bool registered(util::ByteView token) {
    return call([&](PushReceiver& r) { r.didRegisterForRemoteNotificationsWithDeviceToken(token); });
  }
  bool failed(const std::string& error) {
    return call([&](PushReceiver& r) { r.didFailToRegisterForRemoteNotificationsWithError(error); });
  }

  std::vector<int> badges;
  int cancellations = 0;
  int registrations = 0;

 private:
  template <typename Fn>
  bool call(Fn&& fn) {
    if (!receiver_) return false;
    fn(*receiver_);
    return true;
  }
  PushReceiver* receiver_ = nullptr;
};

}  // namespace zarn::platform::fake
