// Interface addresses from getifaddrs().
#pragma once

#include "platform/interface_addresses.h"

namespace zarn::platform::linux_impl {

// Keeps nothing between calls: each one asks the system again, so a changed network shows in the
// next answer.
class LinuxInterfaceAddresses final : public InterfaceAddresses {
 public:
  std::optional<std::vector<InterfaceAddress>> list() const override;
  std::optional<std::string> broadcastAddressOf(const std::string& address) const override;
};

}  // namespace zarn::platform::linux_impl
