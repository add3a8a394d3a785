// Three small wrappers of the DNS-SD layer: a registration (advertise a service), a browser (find
// the services of a type) and a service (one found service and its resolution to an address).
// Each runs at most one operation at a time and reports to a delegate that it does not own; every
// delegate operation is optional (an empty default).
//
// Errors reach the delegates as dns_sd error codes. Two are the wrappers' own: kNameConflict when
// a registration in "local." is withdrawn, and kTimeout when a resolution takes longer than 30 s.
//
// A delegate may let go of the wrapper that calls it: the wrappers are made with std::make_shared
// and hold themselves for the length of a call.
//
// Main queue only: the DNS-SD layer delivers its replies there and the resolve time-out fires there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dnssd.h"
#include "platform/main_queue.h"

namespace zarn::relay {

inline constexpr platform::Duration kResolveTimeout = std::chrono::seconds(30);

class DNSSDRegistration;
class DNSSDBrowser;
class DNSSDService;
using DNSSDServicePtr = std::shared_ptr<DNSSDService>;

class DNSSDRegistrationDelegate {
 public:
  virtual void dnssdRegistrationWillRegister(DNSSDRegistration&) {}
  virtual void dnssdRegistrationDidRegister(DNSSDRegistration&) {}
  virtual void dnssdRegistrationDidNotRegister(DNSSDRegistration&, std::int32_t /*error*/) {}
  virtual void dnssdRegistrationDidStop(DNSSDRegistration&) {}

 protected:
  ~DNSSDRegistrationDelegate() = default;
};

class DNSSDBrowserDelegate {
 public:
  virtual void dnssdBrowserWillBrowse(DNSSDBrowser&) {}
  virtual void dnssdBrowserDidStopBrowse(DNSSDBrowser&) {}
  virtual void dnssdBrowserDidNotBrowse(DNSSDBrowser&, std::int32_t /*error*/) {}
  virtual void dnssdBrowserDidAddService(DNSSDBrowser&, const DNSSDServicePtr&, bool /*moreComing*/) {}
  virtual void dnssdBrowserDidRemoveService(DNSSDBrowser&, const DNSSDServicePtr&, bool /*moreComing*/) {}

 protected:
  ~DNSSDBrowserDelegate() = default;
};

class DNSSDServiceDelegate {
 public:
  virtual void dnssdServiceWillResolve(DNSSDService&) {}
  virtual void dnssdServiceDidResolveAddress(DNSSDService&) {}
  virtual void dnssdServiceDidNotResolve(DNSSDService&, std::int32_t /*error*/) {}
  virtual void dnssdServiceDidStop(DNSSDService&) {}

 protected:
  ~DNSSDServiceDelegate() = default;
};

// The argument rules of the three wrappers. A type is present, not empty and does not begin with
// "."; a domain does not begin with "."; a service also needs a domain and a name that are not
// empty. Breaking them is a programming error: the constructors throw std::invalid_argument.
bool validType(const std::string& type);
bool validDomain(const std::optional<std::string>& domain);
// Appends a "." to a text that does not end in one (the empty text stays empty).
std::string withFinalDot(std::string text);

class DNSSDRegistration : public std::enable_shared_from_this<DNSSDRegistration> {
 public:
  // `name` none: the platform's default name. `port` 1 to 65535.
  DNSSDRegistration(platform::DnsSd& dnssd, std::optional<std::string> domain, std::string type,
                    std::optional<std::string> name, std::uint32_t port);
  ~DNSSDRegistration();
  DNSSDRegistration(const DNSSDRegistration&) = delete;
  DNSSDRegistration& operator=(const DNSSDRegistration&) = delete;

  const std::optional<std::string>& domain() const { return domain_; }
  const std::string& type() const { return type_; }
  const std::optional<std::string>& name() const { return name_; }
  std::uint32_t port() const { return port_; }
  DNSSDRegistrationDelegate* delegate() const { return delegate_; }
  void setDelegate(DNSSDRegistrationDelegate* delegate) { delegate_ = delegate; }
  const std::optional<std::string>& registeredDomain() const { return registeredDomain_; }
  const std::optional<std::string>& registeredName() const { return registeredName_; }
  bool running() const { return operation_ != nullptr; }

  // Nothing happens while the registration runs already.
  void start();
  // Same as stopWithError(none, false).
  void stop() { stopWithError(std::nullopt, false); }
  void stopWithError(std::optional<std::int32_t> error, bool notify);

 private:
  void registerReply(const platform::DnsSdServiceReply& reply);
  void didRegisterWithDomain(const std::string& domain, const std::string& name);
  void didUnregisterWithDomain(const std::string& domain, const std::string& name);

  platform::DnsSd& dnssd_;
  std::optional<std::string> domain_;
  std::string type_;
  std::optional<std::string> name_;
  std::uint32_t port_;
  DNSSDRegistrationDelegate* delegate_ = nullptr;
  std::optional<std::string> registeredDomain_;
  std::optional<std::string> registeredName_;
  platform::DnsSdOperationPtr operation_;
};

class DNSSDBrowser : public std::enable_shared_from_this<DNSSDBrowser> {
 public:
  // `queue` serves the services the browser makes (their resolve time-out).
  DNSSDBrowser(platform::DnsSd& dnssd, platform::MainQueue& queue, std::optional<std::string> domain,
               std::string type);
  ~DNSSDBrowser();
  DNSSDBrowser(const DNSSDBrowser&) = delete;
  DNSSDBrowser& operator=(const DNSSDBrowser&) = delete;

  const std::optional<std::string>& domain() const { return domain_; }
  const std::string& type() const { return type_; }
  DNSSDBrowserDelegate* delegate() const { return delegate_; }
  void setDelegate(DNSSDBrowserDelegate* delegate) { delegate_ = delegate; }
  bool running() const { return operation_ != nullptr; }

  void startBrowse();
  void stop() { stopWithError(std::nullopt, false); }
  void stopWithError(std::optional<std::int32_t> error, bool notify);

 private:
  void browseReplyWithFlags(std::uint32_t flags, const std::string& domain, const std::string& type,
                            const std::string& name);

  platform::DnsSd& dnssd_;
  platform::MainQueue& queue_;
  std::optional<std::string> domain_;
  std::string type_;
  DNSSDBrowserDelegate* delegate_ = nullptr;
  platform::DnsSdOperationPtr operation_;
};

// One found service. Resolving it yields the host name and port that serve it and then, by an
// address query for that host, its IPv4 address; the resolution is complete (and reported) once
// the address is known, and the 30 s time-out covers both steps.
class DNSSDService : public std::enable_shared_from_this<DNSSDService> {
 public:
  DNSSDService(platform::DnsSd& dnssd, platform::MainQueue& queue, std::string domain, std::string type,
               std::string name);
  // The copy has the same domain, type and name, and nothing else.
  DNSSDService(const DNSSDService& other);
  DNSSDService& operator=(const DNSSDService&) = delete;
  ~DNSSDService();

  // Domain, type and name equal text for text (letter case counts).
  bool operator==(const DNSSDService& other) const;
  // The exclusive or of the three texts' hashes.
  std::size_t hash() const;
  // The object's own description followed by " {domain, type, name}".
  std::string description() const;

  const std::string& domain() const { return domain_; }
  const std::string& type() const { return type_; }
  const std::string& name() const { return name_; }
  DNSSDServiceDelegate* delegate() const { return delegate_; }
  void setDelegate(DNSSDServiceDelegate* delegate) { delegate_ = delegate; }
  const std::string& resolvedHost() const { return resolvedHost_; }
  std::uint32_t resolvedPort() const { return resolvedPort_; }
  // The resolved host's IPv4 address (dotted text).
  const std::string& resolvedAddress() const { return resolvedAddress_; }
  bool running() const { return operation_ != nullptr; }

  void startResolve();
  void stop() { stopWithError(std::nullopt, false); }
  void stopWithError(std::optional<std::int32_t> error, bool notify);

 private:
  void resolveReplyWithTarget(const std::string& hostTarget, std::uint16_t port);
  void addressReply(const platform::DnsSdAddressReply& reply);
  void didFireResolveTimeoutTimer();

  platform::DnsSd& dnssd_;
  platform::MainQueue& queue_;
  std::string domain_;
  std::string type_;
  std::string name_;
  DNSSDServiceDelegate* delegate_ = nullptr;
  std::string resolvedHost_;
  std::uint32_t resolvedPort_ = 0;
  std::string resolvedAddress_;
  // The resolve, then the host's address query.
  platform::DnsSdOperationPtr operation_;
  platform::TimerHandle resolveTimeoutTimer_;
};

struct DNSSDServiceHash {
  std::size_t operator()(const DNSSDService& s) const { return s.hash(); }
};

}  // namespace zarn::relay
