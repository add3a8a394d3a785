// Where web-service requests go: plain HTTP only towards a loopback address.
#include "config/web_service.h"

#include <gtest/gtest.h>

namespace zarn::config {
namespace {

TEST(WebServiceSettings, PlainHttpOnlyTowardsLoopback) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* origin;
  };
  const Case cases[] = {
      {"http", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http", "127.1.2.3", "http://127.1.2.3"},
      {"http", "[::1]:9000", "http://[::1]:9000"},
      {"http", "zarn.example.net", "https://zarn.example.net"},
      {"http", "127.evil.example", "https://127.evil.example"},
      {"http", "127.0.0.1.evil.example", "https://127.0.0.1.evil.example"},
      {"http", "127.0.0.256", "https://127.0.0.256"},
      {"http", "10.0.0.1:80", "https://10.0.0.1:80"},
      {"http", "[::1]evil", "https://[::1]evil"},
      {"ftp", "127.0.0.1", "https://127.0.0.1"},
      {"https", "127.0.0.1:443", "https://127.0.0.1:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const platform::Settings settings(
        nlohmann::json{{"webServiceScheme", c.scheme}, {"webServiceHost", c.host}});
    EXPECT_EQ(webServiceFromSettings(settings).origin(), c.origin);
  }
  // Empty settings must still give a complete service. For the last two values only the length is
  // checked.
  const WebService defaults = webServiceFromSettings(platform::Settings());
  EXPECT_EQ(defaults.origin(), "https://zarn.example.net");
  EXPECT_EQ(defaults.apiPathSegment.size(), 27u);
  EXPECT_EQ(defaults.relayDigestSalt.size(), 84u);
}

}  // namespace
}  // namespace zarn::config
