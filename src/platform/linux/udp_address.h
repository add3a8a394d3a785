// Addresses as the UDP facility's Linux layer handles them: the kernel's socket address
// (SockAddr), the fixed-size PeerAddress and the host text, and the kernel's error numbers as
// std::error_code. Shared by the files of the facility only (asio_udp*.cpp, udp_*.cpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "platform/udp.h"

namespace zarn::platform::linux_impl {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline std::error_code sysError(int e) {
  return {e, std::system_category()};
}

// A library error as a std::errc value where it is a system error.
std::error_code toStd(const boost::system::error_code& ec);

// A socket address in the form the kernel takes.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  udp::endpoint endpoint() const {
    udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
  }
  static SockAddr from(const asio::ip::address& address, std::uint16_t port) {
    const udp::endpoint ep(address, port);
    SockAddr a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
  static SockAddr from(const PeerAddress& p) {
    SockAddr a;
    if (p.family == 4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(p.port);
      std::memcpy(&v4->sin_addr, p.bytes.data(), 4);
      a.len = sizeof(sockaddr_in);
    } else if (p.family == 6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(p.port);
      std::memcpy(&v6->sin6_addr, p.bytes.data(), 16);
      a.len = sizeof(sockaddr_in6);
    }
    return a;
  }
};

// Dotted IPv4 or textual IPv6; nullopt for anything else (a name to resolve).
std::optional<SockAddr> numericAddress(const std::string& host, std::uint16_t port);

inline PeerAddress peerOf(const sockaddr_storage& from) {
  PeerAddress p;
  if (from.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
    std::memcpy(p.bytes.data(), &v4->sin_addr, 4);
    p.port = ntohs(v4->sin_port);
    p.family = 4;
  } else if (from.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
    std::memcpy(p.bytes.data(), &v6->sin6_addr, 16);
    p.port = ntohs(v6->sin6_port);
    p.family = 6;
  }
  return p;
}

// The host text of an address, written into `out` (whose capacity is reused).
void hostTextOf(const sockaddr_storage& from, std::string& out);

inline bool sameAddress(const sockaddr_storage& a, socklen_t aLen, const sockaddr_storage& b,
                        socklen_t bLen) {
  return aLen == bLen && std::memcmp(&a, &b, aLen) == 0;
}

}  // namespace zarn::platform::linux_impl
