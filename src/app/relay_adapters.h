// What the relay-server paths read from the rest of the application: the web requests
// (ListingRequests) and the hosted session's facts for the listing (RelayHostFacts).
// Main queue only.
#pragma once

#include <optional>
#include <string>

#include "account/web_request.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/device.h"
#include "relay/relay_server.h"
#include "server/ban_list.h"
#include "server/session_events.h"

namespace zarn::app {

class CoreListingRequests final : public relay::ListingRequests {
 public:
  explicit CoreListingRequests(account::WebRequests& web) : web_(web) {}

  void sendServerRequest(std::string_view action, const account::Parameters& parameters,
                         account::CompletionHandler handler) override {
    web_.sendServerRequest(action, parameters, std::move(handler));
  }

 private:
  account::WebRequests& web_;
};

// Made after the relay-server path (it reads the session's events, which act through the relay):
// it plugs itself into the path for its lifetime.
class CoreHostFacts final : public relay::RelayHostFacts {
 public:
  CoreHostFacts(relay::RelayServer& server, const config::HostingConfigs& hosting,
                server::SessionEvents& events, const server::BanList& banList,
                const config::ProtocolState& protocol, const platform::DeviceInfo& device)
      : server_(server),
        hosting_(hosting),
        events_(events),
        banList_(banList),
        protocol_(protocol),
        device_(device) {
    server_.setHostFacts(this);
  }
  ~CoreHostFacts() override { server_.setHostFacts(nullptr); }
  CoreHostFacts(const CoreHostFacts&) = delete;
  CoreHostFacts& operator=(const CoreHostFacts&) = delete;

  relay::ListingInputs listingInputs() const override;
  std::string peVersion() const override { return protocol_.peVersion().value_or(""); }
  bool peVersionChanged() const override { return events_.peVersionChanged(); }
  void clearPeVersionChanged() override { events_.clearPeVersionChanged(); }

 private:
  relay::RelayServer& server_;
  const config::HostingConfigs& hosting_;
  server::SessionEvents& events_;
  const server::BanList& banList_;
  const config::ProtocolState& protocol_;
  const platform::DeviceInfo& device_;
};

}  // namespace zarn::app
