/*
 * Answers questions about the machine's addresses from a list that getifaddrs() builds anew on
 * each call. One method turns the list into text entries, the other finds the interface that holds
 * a given IPv4 address and works out its subnet's broadcast address. The list belongs to a
 * unique_ptr, so each way out frees it.
 */
#include "platform/linux/linux_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>

namespace zarn::platform::linux_impl {

std::optional<std::vector<InterfaceAddress>> LinuxInterfaceAddresses::list() const {
  ifaddrs* raw = nullptr;
  // No value means the query failed; an empty vector means it worked and found no address.
  if (getifaddrs(&raw) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> all(raw, freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* i = raw; i; i = i->ifa_next) {
    // An interface may come without an address, so this test must precede the read of the family.
    if (!i->ifa_addr || !i->ifa_name) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop wants the bare address, which lies at a different place in each family's
    // structure.
    const void* where =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (!inet_ntop(family, where, text, sizeof text)) continue;
    out.push_back({i->ifa_name, family == AF_INET, (i->ifa_flags & IFF_LOOPBACK) != 0, text});
  }
  return out;
}

std::optional<std::string> LinuxInterfaceAddresses::broadcastAddressOf(const std::string& address) const {
  in_addr wanted{};
  if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return std::nullopt;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> all(raw, freeifaddrs);
  for (const ifaddrs* i = raw; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST)) continue;
    if (!i->ifa_netmask ||
        reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != wanted.s_addr)
      continue;
    // The subnet's broadcast, which the kernel routes as such whatever broadcast address the
    // interface was given (getifaddrs reports the own address where none was).
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (~mask <= 1u) return std::nullopt;  // a /31 or /32 has no broadcast address
    // The arithmetic is done in host byte order. With a /24 mask ~mask is 255, so a host ending in
    // .20 gives .255 in the same subnet.
    in_addr broadcast{htonl(ntohl(wanted.s_addr) | ~mask)};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &broadcast, text, sizeof text)) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace zarn::platform::linux_impl
