#include "platform/linux/udp_address.h"

namespace zarn::platform::linux_impl {

std::error_code toStd(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return sysError(ec.value());
  return ec;  // resolver and other library errors keep their own category
}

std::optional<SockAddr> numericAddress(const std::string& host, std::uint16_t port) {
  const PeerAddress p = PeerAddress::fromText(host, port);
  if (!p) return std::nullopt;
  return SockAddr::from(p);
}

void hostTextOf(const sockaddr_storage& from, std::string& out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof(text));
  } else if (from.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, text, sizeof(text));
  }
  out.assign(text);
}

}  // namespace zarn::platform::linux_impl
