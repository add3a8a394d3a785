/*
 * Runs DNS-SD operations by waiting on each one's library socket with Asio and letting the library
 * read it once it is readable. A request fills a State with the caller's handler, passes its raw
 * pointer to the library as context and hands both to started(), which arms the watch and returns
 * the owning handle. From there arm() repeats: wait, process, re-arm, with the C callbacks turning
 * raw arguments into reply structs on the way. Destroying the handle ends the operation; the ended
 * and dispatching flags decide whether the teardown happens at once or after the library has
 * returned.
 */
#include "platform/linux/avahi_dnssd.h"

#include <arpa/inet.h>
#include <dns_sd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zarn::platform::linux_impl {
namespace {

namespace asio = boost::asio;

// Null and empty text both give an empty string, so a missing name does not turn into a lone dot.
// "_http._tcp" becomes "_http._tcp.", and "local." stays as it is.
std::string withDot(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty() && s.back() != '.') s += '.';
  return s;
}

// What one operation holds. The reply callbacks of the library get a pointer to it; the watch's
// handler holds it alive while the library delivers.
struct State {
  DNSServiceRef ref = nullptr;
  // Wraps a descriptor that the library owns, so it has to be released before it is destroyed, or
  // Asio would close it too. Its pending wait holds the State that holds it; finish() breaks that
  // cycle.
  std::unique_ptr<asio::posix::stream_descriptor> watch;
  // True only while DNSServiceProcessResult is on the stack. Deallocating ref in that span would
  // free memory the library is still using.
  bool dispatching = false;
  bool ended = false;
  DnsSd::ServiceReplyFn serviceReply;
  DnsSd::ResolveReplyFn resolveReply;
  DnsSd::AddressReplyFn addressReply;

  // Reports a failure of the library itself (the daemon went away) as an error reply.
  void failed(DNSServiceErrorType error) {
    // Each request sets just one of the three handlers, so one call is made. The handler may
    // destroy the operation from here: dispatching is already false, so finish() then runs at
    // once.
    if (serviceReply) serviceReply(DnsSdServiceReply{0, error, {}, {}, {}});
    if (resolveReply) resolveReply(DnsSdResolveReply{0, error, {}, 0});
    if (addressReply) addressReply(DnsSdAddressReply{0, error, {}});
  }
};

// Gives the descriptor back to the library (it closes it) and ends the operation.
void finish(State& s) {
  // The watch goes before the ref, because deallocating the ref closes the socket Asio is still
  // registered on. The cancelled wait completes later with an error code, and its handler returns
  // without touching the library.
  if (s.watch) {
    boost::system::error_code ignored;
    s.watch->cancel(ignored);
    s.watch->release();
    s.watch.reset();
  }
  // Clearing ref as it is freed makes a second call harmless.
  if (s.ref) DNSServiceRefDeallocate(std::exchange(s.ref, nullptr));
}

// One wait covers one round of replies, so the handler has to arm again to keep the operation
// going. The lambda's copy of the shared pointer keeps the State valid even when a reply destroys
// the Operation, which holds the other lasting copy.
void arm(const std::shared_ptr<State>& state) {
  state->watch->async_wait(asio::posix::stream_descriptor::wait_read,
                           [state](const boost::system::error_code& ec) {
                             // The ended test is needed besides ec: a wait that had already
                             // completed can still be queued with success when the operation is
                             // destroyed, and ref is null by then.
                             if (ec || state->ended) return;
                             state->dispatching = true;
                             // This call blocks until there is data, which is why it is made only
                             // after the socket has turned readable. It may run several reply
                             // callbacks before it returns.
                             const DNSServiceErrorType error = DNSServiceProcessResult(state->ref);
                             state->dispatching = false;
                             // A reply may have ended the operation: the library is done with it now.
                             if (state->ended) {
                               finish(*state);
                               return;
                             }
                             // Without a new wait the operation stays silent after this one error
                             // reply. Its ref and watch are kept until the owner destroys the
                             // handle.
                             if (error != kDNSServiceErr_NoError) {
                               state->failed(error);
                               return;
                             }
                             arm(state);
                           });
}

class Operation final : public DnsSdOperation {
 public:
  explicit Operation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Operation() override {
    // Set before the test below, so that callbacks still to come in the same library call return
    // early and the watch's handler knows it has to finish.
    state_->ended = true;
    // Ended from inside one of its own replies: the watch's handler finishes it once the library
    // has returned.
    if (!state_->dispatching) finish(*state_);
  }

 private:
  std::shared_ptr<State> state_;
};

// Watches the operation's socket; the started operation, or the error.
DnsSdStart started(asio::io_context& io, const std::shared_ptr<State>& state, DNSServiceErrorType error) {
  // No error but no ref either is reported as unknown, since a null operation paired with "no
  // error" would look like a success.
  if (error != kDNSServiceErr_NoError || !state->ref) {
    if (state->ref) DNSServiceRefDeallocate(std::exchange(state->ref, nullptr));
    return {nullptr, error != kDNSServiceErr_NoError ? error : kDNSServiceErr_Unknown};
  }
  const int fd = DNSServiceRefSockFD(state->ref);
  if (fd < 0) {
    DNSServiceRefDeallocate(std::exchange(state->ref, nullptr));
    return {nullptr, kDNSServiceErr_Unknown};
  }
  state->watch = std::make_unique<asio::posix::stream_descriptor>(io, fd);
  // Nothing is delivered from inside this call: the handler runs later from the io_context, when
  // the caller can already hold the returned operation.
  arm(state);
  return {std::make_unique<Operation>(state), kDNSServiceErr_NoError};
}

void DNSSD_API registerReply(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType error,
                             const char* name, const char* type, const char* domain, void* context) {
  auto* s = static_cast<State*>(context);
  // The owner may have destroyed the operation in an earlier callback of the same batch, and must
  // not hear from it again.
  if (s->ended) return;
  // The library answers only for a registration in place, without the "add" flag.
  if (error == kDNSServiceErr_NoError) flags |= kDNSServiceFlagsAdd;
  s->serviceReply(DnsSdServiceReply{flags, error, name ? name : "", withDot(type), withDot(domain)});
}

void DNSSD_API browseReply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType error,
                           const char* name, const char* type, const char* domain, void* context) {
  auto* s = static_cast<State*>(context);
  if (s->ended) return;
  s->serviceReply(DnsSdServiceReply{flags, error, name ? name : "", withDot(type), withDot(domain)});
}

void DNSSD_API resolveReply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType error,
                            const char*, const char* hostTarget, std::uint16_t port, std::uint16_t,
                            const unsigned char*, void* context) {
  auto* s = static_cast<State*>(context);
  if (s->ended) return;
  // The port arrives in network byte order. Port 8080 is 0x1F90, which a little-endian machine
  // would read as 0x901F, 36895, without the swap.
  s->resolveReply(DnsSdResolveReply{flags, error, withDot(hostTarget), ntohs(port)});
}

void DNSSD_API queryReply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType error,
                          const char*, std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlen,
                          const void* rdata, std::uint32_t, void* context) {
  auto* s = static_cast<State*>(context);
  if (s->ended) return;
  // An error reply goes out with an empty address; the record's data is looked at only when there
  // is no error.
  DnsSdAddressReply reply{flags, error, {}};
  if (error == kDNSServiceErr_NoError) {
    // Anything but a 4-byte IPv4 address record is not an answer to this question.
    if (rrtype != kDNSServiceType_A || rrclass != kDNSServiceClass_IN || rdlen != 4 || !rdata) return;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, rdata, text, sizeof(text))) return;
    reply.address = text;
  }
  s->addressReply(reply);
}

}  // namespace

AvahiDnsSd::AvahiDnsSd(AsioQueue& queue) : queue_(queue) {
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
}

DnsSdStart AvahiDnsSd::registerService(const std::string& name, const std::string& type,
                                       const std::string& domain, std::uint16_t port, ServiceReplyFn reply) {
  // The handler is stored before the library is called, and the State sits on the heap because the
  // library keeps its address as context for later replies.
  auto state = std::make_shared<State>();
  state->serviceReply = std::move(reply);
  const DNSServiceErrorType error =
      DNSServiceRegister(&state->ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), type.c_str(),
                         domain.c_str(), nullptr, htons(port), 0, nullptr, registerReply, state.get());
  return started(queue_.context(), state, error);
}

DnsSdStart AvahiDnsSd::browse(const std::string& type, const std::string& domain, ServiceReplyFn reply) {
  auto state = std::make_shared<State>();
  state->serviceReply = std::move(reply);
  const DNSServiceErrorType error = DNSServiceBrowse(&state->ref, 0, kDNSServiceInterfaceIndexAny,
                                                     type.c_str(), domain.c_str(), browseReply, state.get());
  return started(queue_.context(), state, error);
}

DnsSdStart AvahiDnsSd::resolve(const std::string& name, const std::string& type, const std::string& domain,
                               ResolveReplyFn reply) {
  auto state = std::make_shared<State>();
  state->resolveReply = std::move(reply);
  const DNSServiceErrorType error =
      DNSServiceResolve(&state->ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), type.c_str(),
                        domain.c_str(), resolveReply, state.get());
  return started(queue_.context(), state, error);
}

DnsSdStart AvahiDnsSd::queryAddress(const std::string& hostName, AddressReplyFn reply) {
  auto state = std::make_shared<State>();
  state->addressReply = std::move(reply);
  const DNSServiceErrorType error =
      DNSServiceQueryRecord(&state->ref, 0, kDNSServiceInterfaceIndexAny, hostName.c_str(), kDNSServiceType_A,
                            kDNSServiceClass_IN, queryReply, state.get());
  return started(queue_.context(), state, error);
}

}  // namespace zarn::platform::linux_impl
