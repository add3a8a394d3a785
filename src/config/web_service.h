// Where the web service lives and the values shared with it. All are settings; the defaults
// below are this installation's own. The signing salt is a secret: it is read here and never
// logged.
#pragma once

#include <string>
#include <string_view>

#include "platform/settings.h"

namespace zarn::config {

inline constexpr std::string_view kDefaultWebServiceHost = "zarn.example.net";
inline constexpr std::string_view kDefaultWebServiceScheme = "https";
// 27 lower-case letters and digits: the first path segment of every request.
inline constexpr std::string_view kDefaultApiPathSegment = "q7m2x9k4w1c8r5t3z6b0n4p8v2h";
// 84 lower-case letters and digits appended to signed texts before hashing.
inline constexpr std::string_view kDefaultRelayDigestSalt =
    "t4k9w2m7q1x8c5r3z6b0n9p2v7h4j1d8f5g3s6l0y2e7a4u9o1i8k3m6w0q5x2c7r4z9b1n6p3v8h5j2d7f0";

struct WebService {
  std::string scheme;          // "https"; "http" only towards a loopback address (test fakes)
  std::string host;            // host name, optionally with ":port"
  std::string apiPathSegment;  // first path segment of every request
  std::string relayDigestSalt;

  // scheme + "://" + host
  std::string origin() const { return scheme + "://" + host; }
};

// The session, the digests and the page scripts that answers carry must not travel in clear over a
// network: a "webServiceScheme" of "http" is taken only for a host that is a loopback address
// literal (127.x.x.x or [::1], with or without a port); anything else gives "https".
WebService webServiceFromSettings(const platform::Settings& settings);
bool isLoopbackHost(std::string_view host);

}  // namespace zarn::config
