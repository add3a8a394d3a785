// The Linux DNS-SD layer where no daemon can be reached (the bus address names a socket that does
// not exist): every operation fails to start at once with the library's error code, and nothing is
// left running. With a daemon it is exercised end to end in namespaces of a test's own (tests/e2e).
#include "platform/linux/avahi_dnssd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace zarn::platform::linux_impl {
namespace {

// Points the system bus at `address` for the test's length.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(AvahiDnsSd, WithoutADaemonEveryOperationFailsToStartWithItsCode) {
  test::TempDir dir;
  BusAddress bus("unix:path=" + (dir.path() / "no-bus").string());
  AsioQueue queue;
  AvahiDnsSd dnssd(queue);
  int replies = 0;
  const auto serviceReply = [&](const DnsSdServiceReply&) { ++replies; };

  const DnsSdStart starts[] = {
      dnssd.registerService("name", "_zarnpe._udp.", "local.", 19130, serviceReply),
      dnssd.browse("_zarnpe._udp.", "local.", serviceReply),
      dnssd.resolve("name", "_zarnpe._udp.", "local.", [&](const DnsSdResolveReply&) { ++replies; }),
      dnssd.queryAddress("host.local.", [&](const DnsSdAddressReply&) { ++replies; }),
  };
  for (const DnsSdStart& start : starts) {
    EXPECT_FALSE(start.operation);
    EXPECT_LT(start.error, 0);
  }
  EXPECT_EQ(replies, 0);  // a start that fails answers with its code, not with a reply
}

}  // namespace
}  // namespace zarn::platform::linux_impl
