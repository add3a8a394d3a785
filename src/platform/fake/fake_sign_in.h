// A sign-in client for tests: it records what the flow asks of it and the test completes each
// request with the result it chooses, on the test's thread (which plays the main queue).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sign_in.h"

namespace zarn::platform::fake {

class FakeSignInClient final : public SignInClient {
 public:
  void setFinishedHandler(Finished finished) override { finished_ = std::move(finished); }
  void authenticate() override { ++authenticateCalls; }
  bool trySilentAuthentication() override {
    ++silentTries;
    return silentStarts;
  }
  bool handleURL(const std::string& url, std::function<void(bool)> done) override {
    handledUrls.push_back(url);
    if (done) done(takesUrls);
    return takesUrls;
  }
  void signOut() override {
    ++signOutCalls;
    email.reset();
  }
  std::optional<std::string> userEmail() const override { return email; }
  void getPerson(std::function<void(PersonResult)> done) override {
    personLookups.push_back(std::move(done));
  }
  void listVisiblePeople(std::function<void(PeopleResult)> done) override {
    peopleLookups.push_back(std::move(done));
  }

  // The client's completion, as after an authorization.
  void finish(std::optional<SignInError> error = std::nullopt) {
    if (finished_) finished_(error);
  }
  // Completes the oldest pending lookup; false when none waits.
  bool answerPerson(PersonResult result) { return answer(personLookups, std::move(result)); }
  bool answerPeople(PeopleResult result) { return answer(peopleLookups, std::move(result)); }

  bool silentStarts = false;
  bool takesUrls = true;
  std::optional<std::string> email;
  int authenticateCalls = 0;
  int silentTries = 0;
  int signOutCalls = 0;
  std::vector<std::string> handledUrls;
  std::vector<std::function<void(PersonResult)>> personLookups;
  std::vector<std::function<void(PeopleResult)>> peopleLookups;

 private:
  template <typename Result>
  static bool answer(std::vector<std::function<void(Result)>>& pending, Result result) {
    if (pending.empty()) return false;
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(result));
    return true;
  }

  Finished finished_;
};

}  // namespace zarn::platform::fake
