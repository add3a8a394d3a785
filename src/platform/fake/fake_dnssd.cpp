/*
 * Keeps DNS-SD operations in memory and lets a test play the network. The four starting calls each
 * fill a shared Operation and pass it to start(), which either refuses it or stores it in
 * operations_ and returns a handle to the same object. Destroying the handle clears `running`;
 * after that reply() delivers nothing and running() passes the operation over. The record itself
 * stays in operations_, so its arguments can still be examined.
 */
#include "platform/fake/fake_dnssd.h"

namespace zarn::platform::fake {
namespace {

// Ends the recorded operation when its owner lets go of it.
class Handle final : public DnsSdOperation {
 public:
  explicit Handle(std::shared_ptr<FakeDnsSd::Operation> op) : op_(std::move(op)) {}
  // The record is shared with operations_, so it outlives the handle; clearing the flag is what
  // stops later replies.
  ~Handle() override { op_->running = false; }

 private:
  std::shared_ptr<FakeDnsSd::Operation> op_;
};

// The callback is copied first: the reply may end the operation, and with it the callback's owner.
template <typename Fn, typename Reply>
bool deliver(const FakeDnsSd::Operation& op, const Fn& fn, const Reply& reply) {
  // A reply of a kind the operation was not started for finds an empty callback: a resolve reply
  // sent to a browse returns false, even while the browse runs.
  if (!op.running || !fn) return false;
  const Fn copy = fn;
  copy(reply);
  return true;
}

}  // namespace

bool FakeDnsSd::Operation::reply(const DnsSdServiceReply& r) {
  return deliver(*this, serviceReply, r);
}
bool FakeDnsSd::Operation::reply(const DnsSdResolveReply& r) {
  return deliver(*this, resolveReply, r);
}
bool FakeDnsSd::Operation::reply(const DnsSdAddressReply& r) {
  return deliver(*this, addressReply, r);
}

DnsSdStart FakeDnsSd::start(OperationPtr op) {
  // Counted before the failure check: after one refused and two accepted starts, attempts() gives
  // 3 and started() two entries.
  ++attempts_[op->kind];
  // An entry reset to kNoError stays in the map, so finding one is not enough to refuse the start.
  if (const auto f = failures_.find(op->kind); f != failures_.end() && f->second != dnssd_error::kNoError)
    return {nullptr, f->second};
  // The list takes its copy before the next line moves `op` into the handle.
  operations_.push_back(op);
  return {std::make_unique<Handle>(std::move(op)), dnssd_error::kNoError};
}

DnsSdStart FakeDnsSd::registerService(const std::string& name, const std::string& type,
                                      const std::string& domain, std::uint16_t port, ServiceReplyFn reply) {
  auto op = std::make_shared<Operation>();
  op->kind = Kind::registerService;
  op->name = name;
  op->type = type;
  op->domain = domain;
  op->port = port;
  op->serviceReply = std::move(reply);
  return start(std::move(op));
}

DnsSdStart FakeDnsSd::browse(const std::string& type, const std::string& domain, ServiceReplyFn reply) {
  auto op = std::make_shared<Operation>();
  op->kind = Kind::browse;
  op->type = type;
  op->domain = domain;
  op->serviceReply = std::move(reply);
  return start(std::move(op));
}

DnsSdStart FakeDnsSd::resolve(const std::string& name, const std::string& type, const std::string& domain,
                              ResolveReplyFn reply) {
  auto op = std::make_shared<Operation>();
  op->kind = Kind::resolve;
  op->name = name;
  op->type = type;
  op->domain = domain;
  op->resolveReply = std::move(reply);
  return start(std::move(op));
}

DnsSdStart FakeDnsSd::queryAddress(const std::string& hostName, AddressReplyFn reply) {
  auto op = std::make_shared<Operation>();
  op->kind = Kind::queryAddress;
  op->name = hostName;
  op->addressReply = std::move(reply);
  return start(std::move(op));
}

std::vector<FakeDnsSd::OperationPtr> FakeDnsSd::started(Kind kind) const {
  std::vector<OperationPtr> out;
  for (const auto& op : operations_)
    if (op->kind == kind) out.push_back(op);
  return out;
}

std::vector<FakeDnsSd::OperationPtr> FakeDnsSd::running(Kind kind) const {
  std::vector<OperationPtr> out;
  for (const auto& op : operations_)
    if (op->kind == kind && op->running) out.push_back(op);
  return out;
}

FakeDnsSd::OperationPtr FakeDnsSd::lastRunning(Kind kind) const {
  const auto all = running(kind);
  return all.empty() ? nullptr : all.back();
}

std::size_t FakeDnsSd::attempts(Kind kind) const {
  const auto a = attempts_.find(kind);
  // A kind that was never started has no entry and counts as 0.
  return a == attempts_.end() ? 0 : a->second;
}

}  // namespace zarn::platform::fake
