// The desktop's secret service, for the few secrets worth keeping between launches (the sign-in's
// refresh token). Where no secret service runs, nothing is kept: available() is false, store()
// fails and lookup() finds nothing. A secret never goes anywhere else (no file, no log).
//
// Calls block the main queue briefly (a round trip to the service); they happen at sign-in,
// sign-out and start-up only.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zarn::platform {

// What a secret is filed under: a few attribute names and values, matched exactly.
using SecretAttributes = std::map<std::string, std::string>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual bool available() = 0;
  // Replaces a secret kept under the same attributes; false when it could not be kept.
  virtual bool store(const SecretAttributes& attributes, const std::string& label,
                     const std::string& secret) = 0;
  virtual std::optional<std::string> lookup(const SecretAttributes& attributes) = 0;
  virtual void erase(const SecretAttributes& attributes) = 0;
};

// The store of a desktop without a secret service.
class NoSecretStore final : public SecretStore {
 public:
  bool available() override { return false; }
  bool store(const SecretAttributes&, const std::string&, const std::string&) override { return false; }
  std::optional<std::string> lookup(const SecretAttributes&) override { return std::nullopt; }
  void erase(const SecretAttributes&) override {}
};

}  // namespace zarn::platform
