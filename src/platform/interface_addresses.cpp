/*
 * Scans the list once and returns a copy of the first match, so input order decides between
 * several; name matching is case-sensitive.
 */
#include "platform/interface_addresses.h"

namespace zarn::platform {

std::optional<std::string> firstIpv4Address(const std::vector<InterfaceAddress>& addresses,
                                            std::string_view nameContains) {
  for (const auto& a : addresses) {
    if (!a.ipv4 || a.loopback) continue;
    if (a.interfaceName.find(nameContains) == std::string::npos) continue;
    return a.address;
  }
  return std::nullopt;
}

}  // namespace zarn::platform
