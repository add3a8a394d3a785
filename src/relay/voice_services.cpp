/*
 * Hands friend requests to the signed web requests and passes the caller's callback only the data
 * of ok answers; for other answers the callback isn't run.
 */
#include "relay/voice_services.h"

namespace zarn::relay {

void WebFriendRequests::sendServerRequest(std::string_view action, const Parameters& parameters,
                                          std::function<void(const std::optional<std::string>& data)> onOk) {
  web_.sendServerRequest(action, parameters, [onOk = std::move(onOk)](const account::WebAnswer& answer) {
    if (answer.kind == account::AnswerKind::ok) onOk(answer.data);
  });
}

}  // namespace zarn::relay
