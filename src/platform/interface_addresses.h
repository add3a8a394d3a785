// The machine's interface addresses, from which the WiFi listening address is chosen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

struct InterfaceAddress {
  std::string interfaceName;
  bool ipv4 = false;
  bool loopback = false;  // the interface has the loopback flag
  std::string address;    // dotted IPv4 or IPv6 text

  bool operator==(const InterfaceAddress&) const = default;
};

class InterfaceAddresses {
 public:
  virtual ~InterfaceAddresses() = default;
  // Every address of every interface, in the system's order; nothing when it cannot be read.
  virtual std::optional<std::vector<InterfaceAddress>> list() const = 0;
  // The broadcast address of the subnet of the interface that holds `address` (IPv4), when that
  // interface broadcasts; nothing where it is not known.
  virtual std::optional<std::string> broadcastAddressOf(const std::string& /*address*/) const {
    return std::nullopt;
  }
};

// The first IPv4 address of a non-loopback interface whose name contains `nameContains`
// (an empty text matches every name).
std::optional<std::string> firstIpv4Address(const std::vector<InterfaceAddress>& addresses,
                                            std::string_view nameContains);

}  // namespace zarn::platform
