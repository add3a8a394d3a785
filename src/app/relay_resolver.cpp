/*
 * Turns a host name into IPv4 text without holding up the caller. resolve() starts a thread that
 * looks the name up, posts the answer to the queue and then raises its finished flag. A later
 * resolve() or the destructor joins that thread.
 */
#include "app/relay_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace zarn::app {

namespace {

std::optional<std::string> lookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // A failed lookup gives none; of several addresses only the first is used.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
  std::optional<std::string> address;
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
  ::freeaddrinfo(result);
  return address;
}

}  // namespace

SystemRelayResolver::~SystemRelayResolver() {
  *alive_ = false;
  // The workers post to queue_, so it must outlive these joins.
  for (Worker& w : workers_) w.thread.join();
}

void SystemRelayResolver::resolve(const std::string& host,
                                  std::function<void(std::optional<std::string>)> done) {
  // Finished workers are joined as new lookups start, so the list stays as long as the lookups
  // that may still run.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.finished->load()) return false;
    w.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, host, done = std::move(done), alive = std::weak_ptr(alive_), finished]() mutable {
    auto address = lookUp(host);
    // The closure holds no this, so it can run after the destructor: the weak pointer has then
    // expired and done is not called.
    queue_.post([done = std::move(done), address = std::move(address), alive] {
      if (const auto a = alive.lock(); a && *a) done(address);
    });
    finished->store(true);
  });
  workers_.push_back({std::move(thread), std::move(finished)});
}

}  // namespace zarn::app
