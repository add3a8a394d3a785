#include "config/web_service.h"

namespace zarn::config {

WebService webServiceFromSettings(const platform::Settings& settings) {
  WebService ws;
  ws.scheme = settings.getString("webServiceScheme", kDefaultWebServiceScheme);
  ws.host = settings.getString("webServiceHost", kDefaultWebServiceHost);
  ws.apiPathSegment = settings.getString("apiPathSegment", kDefaultApiPathSegment);
  ws.relayDigestSalt = settings.getString("relayDigestSalt", kDefaultRelayDigestSalt);
  return ws;
}

}  // namespace zarn::config
