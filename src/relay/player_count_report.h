// The player registry's count report carried by the web-service request builder: the registry
// sits below the account layer, so it declares what it needs and this adapter supplies it.
//
// Main queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "account/web_request.h"
#include "players/registry.h"

namespace zarn::relay {

class WebPlayerCountReport final : public players::PlayerCountReport {
 public:
  WebPlayerCountReport(account::WebRequests& web, std::function<bool()> srvHostingActive,
                       std::function<std::optional<std::string>()> signedInPersonId);

  bool srvHostingActive() const override;
  std::optional<std::string> signedInPersonId() const override;
  // "noPlayers" with "playerId" and "_noPlayers"; the answer is not awaited.
  void sendNoPlayers(const std::string& playerId, const std::string& count) override;

 private:
  account::WebRequests& web_;
  std::function<bool()> srvHostingActive_;
  std::function<std::optional<std::string>()> signedInPersonId_;
};

}  // namespace zarn::relay
