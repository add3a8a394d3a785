// The player registry's count report carried by the web-service request builder: the registry
// sits below the account layer, so it declares what it needs and this adapter supplies it.
//
// Main queue only.
#pragma once

#include <optional>
#include <string>

#include "account/web_request.h"
#include "players/registry.h"
#include "relay/paths.h"

namespace zarn::relay {

class WebPlayerCountReport final : public players::PlayerCountReport {
 public:
  // The relay-server path tells whether the world is hosted through it, the sign-in who is signed
  // in; both outlive the report.
  WebPlayerCountReport(account::WebRequests& web, const RelayServerPath& relayServer,
                       const SignedInPerson& signIn);

  bool srvHostingActive() const override;
  std::optional<std::string> signedInPersonId() const override;
  // "noPlayers" with "playerId" and "_noPlayers"; the answer is not awaited.
  void sendNoPlayers(const std::string& playerId, const std::string& count) override;

 private:
  account::WebRequests& web_;
  const RelayServerPath& relayServer_;
  const SignedInPerson& signIn_;
};

}  // namespace zarn::relay
