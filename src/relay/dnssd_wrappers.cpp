/*
 * Registers a service over DNS-SD, browses for services of one type and resolves a found service
 * to host, port and address, telling a delegate of each outcome. The three classes share one
 * pattern: a start call keeps the running operation in operation_, which also marks the object
 * busy, replies come back through callbacks that hold a bare this, and stopWithError is the common
 * way out. The browser turns each usable reply into a DNSSDService, which can then be resolved in
 * two stages, host first and address second. After a stop the same object can be started again.
 */
#include "relay/dnssd_wrappers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace zarn::relay {
namespace {

constexpr std::string_view kLocalDomain = "local.";

// The four-iterator form of std::equal also compares lengths, so "local" never matches "local.".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
    // through unsigned char first.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool isIpv4Text(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A reply for "local" without its dot breaks the layer's promise and is not taken; a reply for
// another domain than "local." is not ours to act on.
bool isLocalDomain(const std::string& domain) {
  return domain != "local" && equalsIgnoringCase(domain, kLocalDomain);
}

}  // namespace

bool validType(const std::string& type) {
  return !type.empty() && type.front() != '.';
}

// An absent domain and an empty one both pass, so a caller that needs a real domain tests for
// empty itself, as DNSSDService does.
bool validDomain(const std::optional<std::string>& domain) {
  return !domain || domain->empty() || domain->front() != '.';
}

// "local" becomes "local." and "local." stays as it is. Empty text stays empty, so an unset domain
// does not turn into a lone dot.
std::string withFinalDot(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// --- DNSSDRegistration ---------------------------------------------------------------------------

DNSSDRegistration::DNSSDRegistration(platform::DnsSd& dnssd, std::optional<std::string> domain,
                                     std::string type, std::optional<std::string> name, std::uint32_t port)
    : dnssd_(dnssd), port_(port) {
  // The port arrives as 32 bits so that it can be refused before start() narrows it: 65536 would
  // otherwise become 0.
  if (!validType(type) || !validDomain(domain) || port < 1 || port > 65535)
    throw std::invalid_argument("DNSSDRegistration: a type, a domain and a port 1-65535 as documented");
  type_ = withFinalDot(std::move(type));
  if (domain) domain_ = withFinalDot(std::move(*domain));
  name_ = std::move(name);
}

// Destruction does not go through stopWithError, so the delegate gets no stop call from it.
DNSSDRegistration::~DNSSDRegistration() = default;

void DNSSDRegistration::start() {
  if (operation_) return;
  platform::DnsSdStart started = dnssd_.registerService(
      name_.value_or(""), type_, domain_.value_or(""), static_cast<std::uint16_t>(port_),
      [this](const platform::DnsSdServiceReply& reply) { registerReply(reply); });
  if (!started.operation) {
    // A start that fails at once gives the delegate the error and then the stop, without a
    // preceding dnssdRegistrationWillRegister.
    stopWithError(started.error, true);
    return;
  }
  operation_ = std::move(started.operation);
  if (delegate_) delegate_->dnssdRegistrationWillRegister(*this);
}

void DNSSDRegistration::registerReply(const platform::DnsSdServiceReply& reply) {
  // The delegate may drop the last owner during a call; this reference keeps the object alive
  // until the function returns, provided a shared_ptr owns it.
  const auto keep = weak_from_this().lock();
  if (reply.error != platform::dnssd_error::kNoError) {
    stopWithError(reply.error, true);
    return;
  }
  // type_ carries its final dot, so a reply type without one is ignored here, whatever its letter
  // case.
  if (!equalsIgnoringCase(reply.type, type_)) return;
  if (reply.flags & platform::kDnsSdFlagAdd) {
    didRegisterWithDomain(reply.domain, reply.name);
  } else {
    didUnregisterWithDomain(reply.domain, reply.name);
  }
}

void DNSSDRegistration::didRegisterWithDomain(const std::string& domain, const std::string& name) {
  if (!isLocalDomain(domain)) return;
  // Stored before the delegate is called, so that it can read the name the reply gave, which need
  // not be the requested name_.
  registeredDomain_ = domain;
  registeredName_ = name;
  if (delegate_) delegate_->dnssdRegistrationDidRegister(*this);
}

void DNSSDRegistration::didUnregisterWithDomain(const std::string& domain, const std::string&) {
  if (!isLocalDomain(domain)) return;
  // A registration withdrawn in the local domain is reported as a name conflict and ends the
  // operation; the withdrawn name itself is not compared.
  stopWithError(platform::dnssd_error::kNameConflict, true);
}

void DNSSDRegistration::stopWithError(std::optional<std::int32_t> error, bool notify) {
  const auto keep = weak_from_this().lock();
  if (error && notify && delegate_) delegate_->dnssdRegistrationDidNotRegister(*this, *error);
  // The delegate can still read the registered domain and name during the error call, but no
  // longer during the stop call. operation_ is released before the stop call as well, so start()
  // works from there, whereas during the error call of a running registration it does nothing.
  registeredDomain_.reset();
  registeredName_.reset();
  operation_.reset();
  if (notify && delegate_) delegate_->dnssdRegistrationDidStop(*this);
}

// --- DNSSDBrowser --------------------------------------------------------------------------------

DNSSDBrowser::DNSSDBrowser(platform::DnsSd& dnssd, platform::MainQueue& queue,
                           std::optional<std::string> domain, std::string type)
    : dnssd_(dnssd), queue_(queue) {
  if (!validType(type) || !validDomain(domain))
    throw std::invalid_argument("DNSSDBrowser: a type and a domain as documented");
  type_ = withFinalDot(std::move(type));
  if (domain) domain_ = withFinalDot(std::move(*domain));
}

DNSSDBrowser::~DNSSDBrowser() = default;

void DNSSDBrowser::startBrowse() {
  if (operation_) return;
  platform::DnsSdStart started =
      dnssd_.browse(type_, domain_.value_or(""), [this](const platform::DnsSdServiceReply& reply) {
        // Held in the callback itself, so it covers both the error branch and the delegate calls
        // made by browseReplyWithFlags.
        const auto keep = weak_from_this().lock();
        if (reply.error != platform::dnssd_error::kNoError) {
          stopWithError(reply.error, true);
          return;
        }
        browseReplyWithFlags(reply.flags, reply.domain, reply.type, reply.name);
      });
  if (!started.operation) {
    stopWithError(started.error, true);
    return;
  }
  operation_ = std::move(started.operation);
  if (delegate_) delegate_->dnssdBrowserWillBrowse(*this);
}

void DNSSDBrowser::browseReplyWithFlags(std::uint32_t flags, const std::string& domain,
                                        const std::string& type, const std::string& name) {
  // A reply that names no service as a service must be named is not one.
  if (!validType(type) || domain.empty() || !validDomain(domain) || name.empty()) return;
  // The test above matches the constructor's own conditions, so it does not throw out of the
  // callback. Every reply makes a new object: the service in a remove call is not the one from the
  // add call, and a delegate must match them with ==, not by pointer.
  const auto service = std::make_shared<DNSSDService>(dnssd_, queue_, domain, type, name);
  const bool moreComing = (flags & platform::kDnsSdFlagMoreComing) != 0;
  if (!delegate_) return;
  if (flags & platform::kDnsSdFlagAdd) {
    delegate_->dnssdBrowserDidAddService(*this, service, moreComing);
  } else {
    delegate_->dnssdBrowserDidRemoveService(*this, service, moreComing);
  }
}

// An error ends the browse without remove calls for services already announced; a delegate that
// keeps a list has to clear it itself.
void DNSSDBrowser::stopWithError(std::optional<std::int32_t> error, bool notify) {
  const auto keep = weak_from_this().lock();
  if (error && notify && delegate_) delegate_->dnssdBrowserDidNotBrowse(*this, *error);
  operation_.reset();
  if (notify && delegate_) delegate_->dnssdBrowserDidStopBrowse(*this);
}

// --- DNSSDService --------------------------------------------------------------------------------

DNSSDService::DNSSDService(platform::DnsSd& dnssd, platform::MainQueue& queue, std::string domain,
                           std::string type, std::string name)
    : dnssd_(dnssd), queue_(queue) {
  if (!validType(type) || domain.empty() || !validDomain(domain) || name.empty())
    throw std::invalid_argument("DNSSDService: a domain, a type and a name as documented");
  domain_ = withFinalDot(std::move(domain));
  type_ = withFinalDot(std::move(type));
  name_ = std::move(name);
}

// Only the identity is copied. The running operation, the timeout, the delegate and any resolved
// host, port and address stay with the original, and the fresh base gives the copy its own shared
// ownership.
DNSSDService::DNSSDService(const DNSSDService& other)
    : std::enable_shared_from_this<DNSSDService>(),
      dnssd_(other.dnssd_),
      queue_(other.queue_),
      domain_(other.domain_),
      type_(other.type_),
      name_(other.name_) {}

DNSSDService::~DNSSDService() = default;

bool DNSSDService::operator==(const DNSSDService& other) const {
  // Exact comparison, letter case included; resolved results play no part.
  return domain_ == other.domain_ && type_ == other.type_ && name_ == other.name_;
}

std::size_t DNSSDService::hash() const {
  const std::hash<std::string> h;
  // Uses the same three fields as operator==, so equal services hash alike. XOR ignores order:
  // swapping domain and type gives the same value.
  return h(domain_) ^ h(type_) ^ h(name_);
}

std::string DNSSDService::description() const {
  std::ostringstream out;
  out << "<DNSSDService: " << static_cast<const void*>(this) << "> {" << domain_ << ", " << type_ << ", "
      << name_ << "}";
  return out.str();
}

void DNSSDService::startResolve() {
  if (operation_) return;
  platform::DnsSdStart started =
      dnssd_.resolve(name_, type_, domain_, [this](const platform::DnsSdResolveReply& reply) {
        const auto keep = weak_from_this().lock();
        if (reply.error != platform::dnssd_error::kNoError) {
          stopWithError(reply.error, true);
          return;
        }
        resolveReplyWithTarget(reply.hostTarget, reply.port);
      });
  if (!started.operation) {
    stopWithError(started.error, true);
    return;
  }
  operation_ = std::move(started.operation);
  // One timer covers both stages: it is not restarted when the address query replaces the resolve,
  // so kResolveTimeout bounds the whole wait.
  resolveTimeoutTimer_ = queue_.startTimer(kResolveTimeout, [this] { didFireResolveTimeoutTimer(); });
  if (delegate_) delegate_->dnssdServiceWillResolve(*this);
}

void DNSSDService::resolveReplyWithTarget(const std::string& hostTarget, std::uint16_t port) {
  resolvedHost_ = hostTarget;
  resolvedPort_ = port;
  // A target that is already a dotted IPv4 address needs no query; it is passed on as a made-up
  // add reply, so both routes finish in addressReply.
  if (isIpv4Text(hostTarget)) {
    addressReply(
        platform::DnsSdAddressReply{platform::kDnsSdFlagAdd, platform::dnssd_error::kNoError, hostTarget});
    return;
  }
  // The host name is a multicast name that the system's resolver need not know: its address
  // record is asked of DNS-SD too. The resolve has done its work and ends here.
  platform::DnsSdStart started = dnssd_.queryAddress(
      hostTarget, [this](const platform::DnsSdAddressReply& reply) { addressReply(reply); });
  // The assignment releases the resolve whose callback is running now. operation_ is set again at
  // once, so a second startResolve still does nothing; if the query failed to start it is left
  // empty and the error is reported.
  operation_ = std::move(started.operation);
  if (!operation_) stopWithError(started.error, true);
}

void DNSSDService::addressReply(const platform::DnsSdAddressReply& reply) {
  const auto keep = weak_from_this().lock();
  if (reply.error != platform::dnssd_error::kNoError) {
    stopWithError(reply.error, true);
    return;
  }
  // Withdrawn records and empty addresses do not end the wait; the query runs on until a usable
  // address, an error or the timeout.
  if (!(reply.flags & platform::kDnsSdFlagAdd) || reply.address.empty()) return;
  resolvedAddress_ = reply.address;
  if (delegate_) delegate_->dnssdServiceDidResolveAddress(*this);
  // The first usable address ends the query, so later ones are not reported. The delegate hears
  // the address first and then a stop without an error.
  stopWithError(std::nullopt, true);
}

void DNSSDService::didFireResolveTimeoutTimer() {
  stopWithError(platform::dnssd_error::kTimeout, true);
}

void DNSSDService::stopWithError(std::optional<std::int32_t> error, bool notify) {
  const auto keep = weak_from_this().lock();
  if (error && notify && delegate_) delegate_->dnssdServiceDidNotResolve(*this, *error);
  operation_.reset();
  // Cancelled before the stop call, because a delegate may start a new resolve from there and its
  // fresh timer must survive. The resolved host, port and address are kept, unlike a
  // registration's results.
  resolveTimeoutTimer_.cancel();
  if (notify && delegate_) delegate_->dnssdServiceDidStop(*this);
}

}  // namespace zarn::relay
