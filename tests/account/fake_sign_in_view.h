// The sign-in as the friends commands and the push handling see it, for tests: the person and the
// friends data are set by the test, and a friends refresh either installs `refreshed` and succeeds
// or fails, at once.
#pragma once

#include <optional>
#include <string>

#include "account/sign_in_view.h"

namespace zarn::account::testing {

struct FakeSignInView final : SignInView {
  std::optional<Person> person;
  std::optional<nlohmann::json> data;
  std::optional<nlohmann::json> refreshed;  // none: the refresh fails
  int refreshes = 0;

  // Signs in a person with that identifier; none signs out.
  void setPerson(const std::optional<std::string>& id) {
    person = id ? std::optional<Person>(Person{*id, "Name", std::nullopt, "nick"}) : std::nullopt;
  }

  const std::optional<Person>& currentPerson() const override { return person; }
  const std::optional<nlohmann::json>& friendsData() const override { return data; }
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
