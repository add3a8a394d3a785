#include "platform/udp.h"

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

const std::error_category& udpCategory() {
  static const UdpCategory category;
  return category;
}

}  // namespace zarn::platform
