// A secret store for tests: an in-memory map that can play a desktop without a secret service.
#pragma once

#include <map>

#include "platform/secret_store.h"

namespace zarn::platform::fake {

class MemorySecretStore final : public SecretStore {
 public:
  bool available() override { return present; }
  bool store(const SecretAttributes& attributes, const std::string&, const std::string& secret) override {
    if (!present) return false;
    secrets[attributes] = secret;
    return true;
  }
  std::optional<std::string> lookup(const SecretAttributes& attributes) override {
    auto it = secrets.find(attributes);
    if (!present || it == secrets.end()) return std::nullopt;
    return it->second;
  }
  void erase(const SecretAttributes& attributes) override { secrets.erase(attributes); }

  bool present = true;
  std::map<SecretAttributes, std::string> secrets;
};

}  // namespace zarn::platform::fake
