/*
 * Turns page commands about friends into web requests and hands the outcome back to the page.
 * registerCommands wires the two reading commands to the friends data kept by the sign-in, and one
 * handler per table row to send, which builds the request from that row. Answers arrive later
 * through callbacks, so these hold the script sink and the callback id rather than the command. A
 * new action of the same shape needs only a new row.
 */
#include "account/friends.h"

#include <array>
#include <string>

#include "platform/json_text.h"

namespace zarn::account {
namespace {

constexpr std::string_view kConnectionError = "connectionError()";

using Arg = FriendsAction::Argument;
// addFriend reads argument 1 only: argument 0 is the page's own.
constexpr std::array<Arg, 1> kAddFriendArgs{{{1, "s"}}};
// Page argument 0 travels as "t" and argument 1 as "s": addBlocked with "x" and "Bob" sends
// playerId, t=x and s=Bob.
constexpr std::array<Arg, 2> kAddBlockedArgs{{{0, "t"}, {1, "s"}}};
constexpr std::array<Arg, 1> kFriendIdArgs{{{0, "friendId"}}};
constexpr std::array<Arg, 1> kReportArgs{{{0, "sId"}}};

// Must keep static storage: the registered handlers hold references to these rows, and each row's
// span points into an array above.
constexpr std::array<FriendsAction, 8> kFamily{{
    {"addFriend", "add_friend", kAddFriendArgs, true},
    {"removeFriend", "remove_friend", kFriendIdArgs, false},
    {"addBlocked", "add_blocked", kAddBlockedArgs, true},
    {"removeBlocked", "remove_blocked", kFriendIdArgs, false},
    {"removeFrs", "remove_frs", kFriendIdArgs, false},
    {"acceptFr", "accept_fr", kFriendIdArgs, true},
    {"declineFr", "decline_fr", kFriendIdArgs, false},
    {"reportServer", "report_server", kReportArgs, true},
}};

}  // namespace

std::span<const FriendsAction> friendsActions() {
  return kFamily;
}

// The values under "f" are ignored: {"f":{"a":1,"b":2}} gives ["a","b"].
std::string friendsArrayText(const std::optional<nlohmann::json>& friendsData) {
  auto keys = nlohmann::json::array();
  if (friendsData && friendsData->is_object()) {
    if (auto f = friendsData->find("f"); f != friendsData->end() && f->is_object())
      for (const auto& [key, value] : f->items()) keys.push_back(key);
  }
  return platform::jsonText(keys);
}

void FriendsCommands::registerCommands(platform::CommandRouter& router) {
  router.add("getFriends", [this](const platform::BridgeCommand& c) { getFriends(c); });
  router.add("getFriendsArray", [this](const platform::BridgeCommand& c) { getFriendsArray(c); });
  for (const FriendsAction& member : kFamily)
    router.add(std::string(member.command),
               [this, &member](const platform::BridgeCommand& c) { send(member, c); });
}

void FriendsCommands::getFriends(const platform::BridgeCommand& command) {
  // The sign-in and the sink outlive every refresh; the command itself is not kept.
  SignInView& signIn = signIn_;
  platform::ScriptSink& script = script_;
  const auto id = command.callbackId;
  signIn_.getFriends(
      [&signIn, &script, id] {
        // Read when the callback runs, not when the command arrives, because the refresh replaces
        // the data in between.
        const auto& data = signIn.friendsData();
        script.answerCommand(id, data ? std::optional<std::string>(data->dump()) : std::nullopt);
      },
      [&script] { script.evaluateScript(std::string(kConnectionError)); });
}

// Makes no request: it lists whatever the last successful refresh left.
void FriendsCommands::getFriendsArray(const platform::BridgeCommand& command) {
  script_.answerCommand(command.callbackId, friendsArrayText(signIn_.friendsData()));
}

void FriendsCommands::send(const FriendsAction& member, const platform::BridgeCommand& command) {
  // Every action speaks for the signed-in person; without one there is nobody to send it for,
  // and the page hears the same as for a request that failed.
  const auto playerId = signedInIdentifier(signIn_.currentPerson());
  if (!playerId) {
    script_.evaluateScript(std::string(kConnectionError));
    return;
  }
  // Built only after the sign-in check, so a signed-out page hears the connection error even when
  // an argument is missing too.
  Parameters parameters{{"playerId", *playerId}};
  for (const auto& [index, key] : member.arguments) {
    auto value = command.argText(index);
    if (!value) return;  // the page must pass every argument the command reads
    parameters[std::string(key)] = std::move(*value);
  }

  platform::ScriptSink& script = script_;
  web_.sendServerRequest(
      member.action, parameters,
      [&script, id = command.callbackId, withData = member.answerWithData](const WebAnswer& a) {
        if (a.error) {
          script.evaluateScript(std::string(kConnectionError));
          return;
        }
        // For a row without answerWithData the page gets an empty answer, even if the web service
        // sent data.
        script.answerCommand(id, withData ? a.data : std::nullopt);
      });
}

}  // namespace zarn::account
