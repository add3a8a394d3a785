// What the friends commands and the push handling read of the sign-in: the signed-in person's
// identifier, the friends data of the last refresh, and the refresh itself. The sign-in flow
// implements it; until it is wired in, NobodySignedIn stands for a user who never signs in.
//
// Main queue only.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zarn::account {

class SignInView {
 public:
  // The identifier of currentPerson: the player identifier and the "playerId" of web actions.
  virtual std::optional<std::string> currentPersonId() const = 0;
  // The parsed friends data of the last successful refresh; nullptr when there is none.
  virtual const nlohmann::json* friendsData() const = 0;
  // Refreshes the friends data; exactly one of the two runs, at once or later on the main queue.
  virtual void getFriends(std::function<void()> success, std::function<void()> fail) = 0;

 protected:
  ~SignInView() = default;
};

class NobodySignedIn final : public SignInView {
 public:
  std::optional<std::string> currentPersonId() const override { return std::nullopt; }
  const nlohmann::json* friendsData() const override { return nullptr; }
  // Without a person there is nothing to refresh.
  void getFriends(std::function<void()>, std::function<void()> fail) override {
    if (fail) fail();
  }
};

}  // namespace zarn::account
