// A WebRequests sender on the real HTTP client against the fake web service on loopback; a test
// sends and runs the main loop until the answers it waits for have been handled.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "account/web_request.h"
#include "fakes/fake_web_service.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/curl_http.h"

namespace zarn::account::testing {

using test::FakeWebService;

inline const std::string kApi = "a1b2c3d4e5f6g7h8i9j0k1l2m3n";
inline const std::string kSalt = "z9y8x7w6v5u4t3s2r1q0" + std::string(64, 'p');

class WebLoopback : public ::testing::Test {
 protected:
  WebLoopback() {
    settings.set("webServiceScheme", "http");
    settings.set("webServiceHost", service.host());
    settings.set("apiPathSegment", kApi);
    settings.set("relayDigestSalt", kSalt);
    device.nameValue = "Bob's Mac & Co";
  }

  // Sends one request and runs the loop until its answer has been handled.
  std::optional<WebAnswer> send(std::string_view action, const Parameters& params = {}) {
    std::optional<WebAnswer> got;
    const std::size_t before = waiter.answered();
    requests.sendServerRequest(action, params, [&](const WebAnswer& a) { got = a; });
    EXPECT_TRUE(waiter.waitForAnswers(before + 1));
    return got;
  }
  FakeWebService::Request lastRequest() {
    const auto all = service.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? FakeWebService::Request{} : all.back();
  }

  FakeWebService service{kApi, kSalt};
  platform::Settings settings;
  platform::linux_impl::AsioQueue queue;
  platform::linux_impl::CurlHttpClient curl{queue};
  test::AnswerWaiter waiter{queue, curl};
  platform::fake::RecordingScriptSink script;
  platform::fake::FakeDeviceInfo device;
  WebRequests requests{settings, script, waiter, device};
};

}  // namespace zarn::account::testing
