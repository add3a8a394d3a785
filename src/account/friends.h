// The pages' friends, blocked-list and server-report commands.
//
// Two commands read the friends data that the sign-in keeps ("getFriends" refreshes it first,
// "getFriendsArray" lists the friends' identifiers); the other eight form one family: each sends
// one web action under the signed-in person's identifier and passes its outcome back to the page.
// A success answers the command, with the answer's data for the actions whose data the page
// reads; a failed request evaluates "connectionError()" and leaves the command unanswered; a
// refusal reaches the page only through the answer's own script. The lists themselves live on
// the web service.
//
// Main queue only.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "account/sign_in_view.h"
#include "account/web_request.h"
#include "platform/bridge.h"

namespace zarn::account {

// One member of the family: which page arguments become which parameters, and whether the
// success answer carries the data.
struct FriendsAction {
  struct Argument {
    std::size_t index;
    std::string_view key;
  };
  std::string_view command;
  std::string_view action;
  std::span<const Argument> arguments;  // "playerId" comes first, from the sign-in
  bool answerWithData;
};

// The eight members, in one table.
std::span<const FriendsAction> friendsActions();

// The keys of the "f" object of the friends data, in its own order, as compact JSON; "[]" when
// there is no friends data or no "f" object.
std::string friendsArrayText(const std::optional<nlohmann::json>& friendsData);

class FriendsCommands {
 public:
  FriendsCommands(WebRequests& web, platform::ScriptSink& script, SignInView& signIn)
      : web_(web), script_(script), signIn_(signIn) {}

  void registerCommands(platform::CommandRouter& router);

  void getFriends(const platform::BridgeCommand& command);
  void getFriendsArray(const platform::BridgeCommand& command);
  void send(const FriendsAction& member, const platform::BridgeCommand& command);

 private:
  WebRequests& web_;
  platform::ScriptSink& script_;
  SignInView& signIn_;
};

}  // namespace zarn::account
