#include "relay/player_count_report.h"

#include <utility>

namespace zarn::relay {

WebPlayerCountReport::WebPlayerCountReport(account::WebRequests& web, std::function<bool()> srvHostingActive,
                                           std::function<std::optional<std::string>()> signedInPersonId)
    : web_(web),
      srvHostingActive_(std::move(srvHostingActive)),
      signedInPersonId_(std::move(signedInPersonId)) {}

bool WebPlayerCountReport::srvHostingActive() const {
  return srvHostingActive_ && srvHostingActive_();
}

std::optional<std::string> WebPlayerCountReport::signedInPersonId() const {
  return signedInPersonId_ ? signedInPersonId_() : std::nullopt;
}

void WebPlayerCountReport::sendNoPlayers(const std::string& playerId, const std::string& count) {
  web_.sendServerRequest("noPlayers", {{"playerId", playerId}, {"_noPlayers", count}});
}

}  // namespace zarn::relay
