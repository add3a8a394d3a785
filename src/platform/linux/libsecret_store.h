// The secret store on the desktop's secret service, through libsecret over the session bus.
//
// Secrets are filed under the schema "org.zarn.pe.Secret" with the attributes "kind", "endpoint"
// and "client" (others are not kept). Without a session bus nothing is tried: available() is
// false and the store keeps nothing. Main queue; each call is one synchronous round trip.
#pragma once

#include "platform/secret_store.h"

namespace zarn::platform::linux_impl {

class LibsecretStore final : public SecretStore {
 public:
  bool available() override;
  bool store(const SecretAttributes& attributes, const std::string& label,
             const std::string& secret) override;
  std::optional<std::string> lookup(const SecretAttributes& attributes) override;
  void erase(const SecretAttributes& attributes) override;
};

// Whether the process can reach a session bus: DBUS_SESSION_BUS_ADDRESS, or the bus socket in
// XDG_RUNTIME_DIR. (Nothing may start a bus on our behalf.)
bool sessionBusReachable();

}  // namespace zarn::platform::linux_impl
