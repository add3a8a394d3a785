// DNS Service Discovery: advertise a service, browse for a service type, resolve a found service
// to its host name and port, and look up a host's IPv4 address record.
//
// Each call starts one operation and answers it, or the error code when it could not start.
// Replies arrive on the main queue for as long as the operation lives; destroying the operation
// ends it, and no reply follows (also not one that was already on its way). Codes are the dns_sd
// error codes (negative numbers), flags the dns_sd reply flags.
//
// Texts are as dns_sd gives them: a type and a domain end in "." (the layer adds a missing one).
// Ports are in host byte order on both sides of this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zarn::platform {

namespace dnssd_error {
inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kUnknown = -65537;
inline constexpr std::int32_t kBadParam = -65540;
inline constexpr std::int32_t kNameConflict = -65548;
inline constexpr std::int32_t kServiceNotRunning = -65563;
inline constexpr std::int32_t kTimeout = -65568;
}  // namespace dnssd_error

inline constexpr std::uint32_t kDnsSdFlagMoreComing = 0x1;
inline constexpr std::uint32_t kDnsSdFlagAdd = 0x2;

// A running operation. Destroying it ends it.
class DnsSdOperation {
 public:
  virtual ~DnsSdOperation() = default;
};
using DnsSdOperationPtr = std::unique_ptr<DnsSdOperation>;

struct DnsSdStart {
  DnsSdOperationPtr operation;  // none when the operation could not start
  std::int32_t error = dnssd_error::kNoError;
};

// A reply of a registration (the service as registered) or of a browse (a service found or gone).
struct DnsSdServiceReply {
  std::uint32_t flags = 0;
  std::int32_t error = dnssd_error::kNoError;
  std::string name;
  std::string type;
  std::string domain;
};

struct DnsSdResolveReply {
  std::uint32_t flags = 0;
  std::int32_t error = dnssd_error::kNoError;
  std::string hostTarget;  // the host name that serves the service
  std::uint16_t port = 0;
};

struct DnsSdAddressReply {
  std::uint32_t flags = 0;  // kDnsSdFlagAdd: the address is there; without it, it has gone
  std::int32_t error = dnssd_error::kNoError;
  std::string address;  // dotted IPv4
};

class DnsSd {
 public:
  using ServiceReplyFn = std::function<void(const DnsSdServiceReply&)>;
  using ResolveReplyFn = std::function<void(const DnsSdResolveReply&)>;
  using AddressReplyFn = std::function<void(const DnsSdAddressReply&)>;

  virtual ~DnsSd() = default;

  // An empty name takes the platform's default name, an empty domain every default domain. A
  // reply with kDnsSdFlagAdd says the service is in place; one without it, that it was withdrawn.
  virtual DnsSdStart registerService(const std::string& name, const std::string& type,
                                     const std::string& domain, std::uint16_t port, ServiceReplyFn reply) = 0;
  // kDnsSdFlagAdd: a service was found; without it, it has gone. kDnsSdFlagMoreComing: more
  // replies follow at once.
  virtual DnsSdStart browse(const std::string& type, const std::string& domain, ServiceReplyFn reply) = 0;
  virtual DnsSdStart resolve(const std::string& name, const std::string& type, const std::string& domain,
                             ResolveReplyFn reply) = 0;
  // The host's IPv4 address record (A, class IN).
  virtual DnsSdStart queryAddress(const std::string& hostName, AddressReplyFn reply) = 0;
};

// Where no DNS-SD service can be reached: every operation fails to start, as it does without a
// daemon.
class UnavailableDnsSd final : public DnsSd {
 public:
  DnsSdStart registerService(const std::string&, const std::string&, const std::string&, std::uint16_t,
                             ServiceReplyFn) override {
    return fail();
  }
  DnsSdStart browse(const std::string&, const std::string&, ServiceReplyFn) override { return fail(); }
  DnsSdStart resolve(const std::string&, const std::string&, const std::string&, ResolveReplyFn) override {
    return fail();
  }
  DnsSdStart queryAddress(const std::string&, AddressReplyFn) override { return fail(); }

 private:
  static DnsSdStart fail() { return {nullptr, dnssd_error::kServiceNotRunning}; }
};

}  // namespace zarn::platform
