// DNS-SD on Linux: the dns_sd programming interface of Avahi's compatibility library, talking to
// the avahi-daemon over the system bus. Each operation's socket is watched by the main queue's
// io_context, and its replies are read and delivered there.
//
// The operations run on every ordinary network interface (the phone's peer-to-peer interface has
// no counterpart here). Two differences of the library are smoothed over so that callers see
// dns_sd's usual replies:
//   - a registration in place is reported without the "add" flag: an error-free registration
//     reply gets kDnsSdFlagAdd here (the library reports a withdrawal as an error);
//   - types and domains may come without their final ".": it is added.
// Without a reachable daemon every operation fails to start with the library's error code.
//
// Main queue only.
#pragma once

#include "platform/dnssd.h"
#include "platform/linux/asio_queue.h"

namespace zarn::platform::linux_impl {

class AvahiDnsSd final : public DnsSd {
 public:
  // Made before any other thread runs: it quiets the library's warning about its own interface
  // (AVAHI_COMPAT_NOWARN) unless the environment says otherwise.
  explicit AvahiDnsSd(AsioQueue& queue);

  DnsSdStart registerService(const std::string& name, const std::string& type, const std::string& domain,
                             std::uint16_t port, ServiceReplyFn reply) override;
  DnsSdStart browse(const std::string& type, const std::string& domain, ServiceReplyFn reply) override;
  DnsSdStart resolve(const std::string& name, const std::string& type, const std::string& domain,
                     ResolveReplyFn reply) override;
  DnsSdStart queryAddress(const std::string& hostName, AddressReplyFn reply) override;

 private:
  AsioQueue& queue_;
};

}  // namespace zarn::platform::linux_impl
