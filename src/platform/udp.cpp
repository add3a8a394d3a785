#include "platform/udp.h"

#include <arpa/inet.h>

#include <cstring>

namespace zarn::platform {
namespace {

class UdpCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "udp"; }
  std::string message(int ev) const override {
    switch (static_cast<UdpErrc>(ev)) {
      case UdpErrc::receiveTimeout:
        return "receive timed out";
      case UdpErrc::closed:
        return "socket closed";
    }
    return "udp error";
  }
};

}  // namespace

PeerAddress PeerAddress::fromText(const std::string& host, std::uint16_t port) {
  PeerAddress a;
  a.port = port;
  if (::inet_pton(AF_INET, host.c_str(), a.bytes.data()) == 1) {
    a.family = 4;
  } else if (::inet_pton(AF_INET6, host.c_str(), a.bytes.data()) == 1) {
    a.family = 6;
  } else {
    a.bytes = {};
  }
  return a;
}

void UdpSocket::sendToAddress(std::span<const std::uint8_t> data, const PeerAddress& to,
                              std::optional<Duration> timeout) {
  char text[INET6_ADDRSTRLEN] = {};
  if (to.family == 4 || to.family == 6)
    ::inet_ntop(to.family == 4 ? AF_INET : AF_INET6, to.bytes.data(), text, sizeof text);
  sendTo(data, std::string(text), to.port, timeout);
}

std::size_t PeerAddress::hash() const {
  // FNV-1a over the address, the port and the family.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  const std::size_t n = family == 4 ? 4 : bytes.size();
  for (std::size_t i = 0; i < n; ++i) mix(bytes[i]);
  mix(static_cast<std::uint8_t>(port >> 8));
  mix(static_cast<std::uint8_t>(port));
  mix(family);
  return static_cast<std::size_t>(h);
}

const std::error_category& udpCategory() {
  static const UdpCategory category;
  return category;
}

}  // namespace zarn::platform
