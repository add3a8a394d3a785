// What the relay-server paths read from the rest of the application: the signed-in person and the
// web requests (RelayAccount), and the hosted session's facts for the listing (RelayHostFacts).
//
// Until the sign-in lands here, nobody is signed in unless a caller (a test) sets a person.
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

class CoreRelayAccount final : public relay::RelayAccount {
 public:
  explicit CoreRelayAccount(account::WebRequests& web) : web_(web) {}

  void setPerson(std::optional<relay::RelayPerson> person) { person_ = std::move(person); }

  std::optional<relay::RelayPerson> currentPerson() const override { return person_; }
  std::optional<std::string> serverSession() const override { return web_.serverSession(); }
  void sendServerRequest(std::string_view action, const account::Parameters& parameters,
                         account::CompletionHandler handler) override {
    web_.sendServerRequest(action, parameters, std::move(handler));
  }

 private:
  account::WebRequests& web_;
  std::optional<relay::RelayPerson> person_;
};

class CoreHostFacts final : public relay::RelayHostFacts {
 public:
  CoreHostFacts(const config::HostingConfigs& hosting, server::SessionEvents& events,
                const server::BanList& banList, const config::ProtocolState& protocol,
                const platform::DeviceInfo& device)
      : hosting_(hosting), events_(events), banList_(banList), protocol_(protocol), device_(device) {}

  relay::ListingInputs listingInputs() const override;
  std::string peVersion() const override { return protocol_.peVersion().value_or(""); }
  bool peVersionChanged() const override { return events_.peVersionChanged(); }
  void clearPeVersionChanged() override { events_.clearPeVersionChanged(); }

 private:
  const config::HostingConfigs& hosting_;
  server::SessionEvents& events_;
  const server::BanList& banList_;
  const config::ProtocolState& protocol_;
  const platform::DeviceInfo& device_;
};

}  // namespace zarn::app
