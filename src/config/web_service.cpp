/*
 * Builds the web service's values from the settings, falling back to defaults, and allows plain
 * http only after testing the host. The host is therefore read before the scheme is judged.
 */
#include "config/web_service.h"

namespace zarn::config {

bool isLoopbackHost(std::string_view host) {
  // Tested before the port is cut off, because the address itself holds colons. "[::1]:80" passes,
  // "[::1]x" does not.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  // Four decimal parts, the first 127.
  int parts = 0;
  std::size_t begin = 0;
  while (true) {
    const auto dot = host.find('.', begin);
    const std::string_view part = host.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return parts == 4;
}

WebService webServiceFromSettings(const platform::Settings& settings) {
  WebService ws;
  ws.host = settings.getString("webServiceHost", kDefaultWebServiceHost);
  ws.scheme = settings.getString("webServiceScheme", kDefaultWebServiceScheme);
  if (ws.scheme != kDefaultWebServiceScheme && !(ws.scheme == "http" && isLoopbackHost(ws.host)))
    ws.scheme = kDefaultWebServiceScheme;
  ws.apiPathSegment = settings.getString("apiPathSegment", kDefaultApiPathSegment);
  ws.relayDigestSalt = settings.getString("relayDigestSalt", kDefaultRelayDigestSalt);
  return ws;
}

}  // namespace zarn::config
