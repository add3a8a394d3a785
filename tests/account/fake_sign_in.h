// A sign-in for tests: the person and the friends data are set by the test, and a friends
// refresh either installs `refreshed` and succeeds or fails, at once.
#pragma once

#include <optional>
#include <string>

#include "account/sign_in_view.h"

namespace zarn::account::testing {

struct FakeSignIn final : SignInView {
  std::optional<std::string> personId;
  std::optional<nlohmann::json> data;
  std::optional<nlohmann::json> refreshed;  // none: the refresh fails
  int refreshes = 0;

  std::optional<std::string> currentPersonId() const override { return personId; }
  const nlohmann::json* friendsData() const override { return data ? &*data : nullptr; }
  void getFriends(std::function<void()> success, std::function<void()> fail) override {
    ++refreshes;
    if (!refreshed) {
      fail();
      return;
    }
    data = refreshed;
    success();
  }
};

}  // namespace zarn::account::testing
