// DNS-SD for tests, in process: every operation started is recorded with its arguments, and a test
// answers it with the replies it chooses (delivered at once, on the test's thread, which plays the
// main queue). An operation stays running until its owner destroys it; replies to an operation that
// has ended are not delivered, as with the real layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dnssd.h"

namespace zarn::platform::fake {

class FakeDnsSd final : public DnsSd {
 public:
  enum class Kind { registerService, browse, resolve, queryAddress };

  struct Operation {
    Kind kind = Kind::browse;
    std::string name;  // the service name; the host name of an address query
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    bool running = true;
    ServiceReplyFn serviceReply;
    ResolveReplyFn resolveReply;
    AddressReplyFn addressReply;

    // Delivers a reply while the operation runs; false once it has ended.
    bool reply(const DnsSdServiceReply& r);
    bool reply(const DnsSdResolveReply& r);
    bool reply(const DnsSdAddressReply& r);
  };
  using OperationPtr = std::shared_ptr<Operation>;

  DnsSdStart registerService(const std::string& name, const std::string& type, const std::string& domain,
                             std::uint16_t port, ServiceReplyFn reply) override;
  DnsSdStart browse(const std::string& type, const std::string& domain, ServiceReplyFn reply) override;
  DnsSdStart resolve(const std::string& name, const std::string& type, const std::string& domain,
                     ResolveReplyFn reply) override;
  DnsSdStart queryAddress(const std::string& hostName, AddressReplyFn reply) override;

  // Every start of that kind fails with `error` from now on (kNoError: starts succeed again).
  void failStarts(Kind kind, std::int32_t error) { failures_[kind] = error; }

  // Every operation started, in order, ended ones included (a failed start records none).
  const std::vector<OperationPtr>& operations() const { return operations_; }
  std::vector<OperationPtr> started(Kind kind) const;
  std::vector<OperationPtr> running(Kind kind) const;
  // The newest running operation of that kind, or null.
  OperationPtr lastRunning(Kind kind) const;
  // Start attempts of that kind, failed ones included.
  std::size_t attempts(Kind kind) const;

 private:
  DnsSdStart start(OperationPtr op);

  std::vector<OperationPtr> operations_;
  std::map<Kind, std::int32_t> failures_;
  std::map<Kind, std::size_t> attempts_;
};

}  // namespace zarn::platform::fake
