#include "account/push_notifications.h"

#include "util/hex.h"
#include "util/text.h"

namespace zarn::account {
namespace {

// A text value of the payload; a missing key or a value of another type gives none.
std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The notification text: "aps" "alert", when it is a text.
std::optional<std::string> alertText(const nlohmann::json& payload) {
  auto aps = payload.find("aps");
  if (aps == payload.end() || !aps->is_object()) return std::nullopt;
  return text(*aps, "alert");
}

std::string quoted(const std::optional<std::string>& value) {
  return util::js_escape(value.value_or(""));
}

}  // namespace

std::optional<std::string> payloadScript(const nlohmann::json& payload,
                                         const std::optional<std::string>& signedInId) {
  if (!payload.is_object()) return std::nullopt;
  // An addressed payload is for the signed-in person alone; an address that is not a text
  // matches nobody.
  if (payload.contains("toId")) {
    const auto toId = text(payload, "toId");
    if (!toId || !signedInId || *toId != *signedInId) return std::nullopt;
  }

  const auto type = text(payload, "type");
  if (!type) return std::nullopt;
  const auto alert = alertText(payload);
  if (*type == "DM") {
    if (auto js = text(payload, "js")) return js;
    if (auto tjs = text(payload, "tjs")) return tjs;
    auto message = text(payload, "amsg");
    if (!message) message = alert;
    return "showAlert('" + quoted(text(payload, "atitle")) + "', false, '" + quoted(message) + "');";
  }
  if (*type == "friendAccept")
    return "refreshFriends_Manage(); showAlert('Friend Accepted!', '" + quoted(alert) + "');";
  if (*type == "friendDecline")
    return "refreshFriends_Manage(); showAlert('Friend Declined!', '" + quoted(alert) + "');";
  if (*type == "friendRequest")
    return "incomingFr('Friend Request!', '" + quoted(alert) + "', '" + quoted(text(payload, "fromId")) +
           "')";
  if (*type == "playInvite" && alert) return "incomingInv('" + quoted(alert) + "')";
  return std::nullopt;
}

PushNotifications::PushNotifications(platform::PushSource& source, ScriptQueue& scripts, WebRequests& web,
                                     const SignInView& signIn)
    : source_(source), scripts_(scripts), web_(web), signIn_(signIn) {}

void PushNotifications::start() {
  source_.attach(this);
}

PushNotifications::~PushNotifications() {
  source_.attach(nullptr);
}

void PushNotifications::launchedWithDict(const nlohmann::json& payload) {
  source_.setBadgeNumber(0);
  source_.cancelAllLocalNotifications();
  runPayload(payload);
}

void PushNotifications::didReceiveRemoteNotification(const nlohmann::json& payload) {
  source_.setBadgeNumber(0);
  runPayload(payload);
}

void PushNotifications::runPayload(const nlohmann::json& payload) {
  if (auto script = payloadScript(payload, signedInIdentifier(signIn_.currentPerson())))
    scripts_.queueOrRunJS(std::move(*script));
}

void PushNotifications::didRegisterForRemoteNotificationsWithDeviceToken(util::ByteView token) {
  pushToken_ = util::stringWithHexFromData(token);
  Parameters parameters{{"token", pushToken_}};
  if (auto id = signedInIdentifier(signIn_.currentPerson())) parameters["playerId"] = std::move(*id);
  // Nobody hears how the upload went.
  web_.sendServerRequest("set_token", parameters);
}

void PushNotifications::didFailToRegisterForRemoteNotificationsWithError(const std::string&) {
  // Without a token the pages and the web service go on without notifications.
}

}  // namespace zarn::account
