// What the friends commands and the push handling read of the sign-in: the signed-in person, the
// friends data of the last refresh, and the refresh itself. The sign-in flow (account/sign_in.h)
// implements it; tests bring their own.
//
// Main queue only.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "account/current_person.h"

namespace zarn::account {

class SignInView : public CurrentPersonSource {
 public:
  // The parsed friends data of the last successful refresh; none before one, or after a sign-out.
  virtual const std::optional<nlohmann::json>& friendsData() const = 0;
  // Refreshes the friends data; exactly one of the two runs, at once or later on the main queue.
  virtual void getFriends(std::function<void()> success, std::function<void()> fail) = 0;
};

}  // namespace zarn::account
