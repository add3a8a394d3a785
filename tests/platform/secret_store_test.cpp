// The secret store keeps nothing, and tries nothing, where no session bus can be reached: a
// refresh token then lives in memory only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/libsecret_store.h"
#include "temp_dir.h"

namespace zarn::platform::linux_impl {
namespace {

// Sets or clears one environment variable for the life of the object.
class EnvValue {
 public:
  EnvValue(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvValue() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LibsecretStore, WithoutASessionBusNothingIsKept) {
  test::TempDir runtime;
  EnvValue bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EnvValue dir("XDG_RUNTIME_DIR", runtime.path().string());
  const SecretAttributes attributes{
      {"kind", "refresh-token"}, {"endpoint", "https://id.test/token"}, {"client", "c"}};

  LibsecretStore store;
  EXPECT_FALSE(store.available());
  EXPECT_FALSE(store.store(attributes, "label", "secret"));
  EXPECT_FALSE(store.lookup(attributes));
  store.erase(attributes);

  // The bus socket of the user's session, or an address given outright, counts as a bus.
  std::ofstream(runtime.path() / "bus") << "";
  EXPECT_TRUE(sessionBusReachable());
  EnvValue noDir("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(sessionBusReachable());
  EnvValue address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  EXPECT_TRUE(sessionBusReachable());
}

}  // namespace
}  // namespace zarn::platform::linux_impl
