// The configuration download against the fake web service on loopback, through the real HTTP
// client and a real main loop.
#include <gtest/gtest.h>

#include "config/protocol.h"
#include "config/stored_data.h"
#include "config_fixture.h"
#include "fakes/fake_web_service.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/curl_http.h"

namespace zarn::config {
namespace {

using nlohmann::json;

const std::string kApi = "k2j4h6g8f0d1s3a5p7o9i1u3y5t";

// Each test starts with a two-entry configuration in memory, "a" at version v1 and an empty "b",
// with index 1 in use, and compares what a download leaves with that start.
class DownloadLoopback : public ::testing::Test {
 protected:
  DownloadLoopback() {
    settings.set("webServiceScheme", "http");
    settings.set("webServiceHost", service.host());
    settings.set("apiPathSegment", kApi);
    state.setProtocolConfig(json::parse(R"({"protocols":["a","b"],"a":{"other":{"version":"v1"}},"b":{}})"));
    state.loadProtocolConfig(true);  // index 1
    // Whatever the load above sent to the script is dropped, so the tests see only what a download
    // causes.
    script.clear();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~DownloadLoopback() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The count runs on across calls: a test's second download waits for answer 2, its third for 3.
  // A failed ASSERT leaves only this helper, and the test body goes on.
  void download() {
    state.startDownload(state.firstEntryVersion());
    ASSERT_TRUE(waiter.waitForAnswers(++answers));
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/" + kApi + "/data?v=" ZARN_APP_VERSION);
  }

  test::FakeWebService service{kApi, "salt"};
  std::filesystem::path dir = testing::freshDir();
  platform::Settings settings{json{{"storedDataKey", "abcdefghijklmnopqrstuvwxyz0123456789abcde"}}};
  platform::Documents documents{dir};
  platform::fake::RecordingScriptSink script;
  platform::linux_impl::AsioQueue queue;
  platform::linux_impl::CurlHttpClient curl{queue};
  test::AnswerWaiter waiter{queue, curl};
  // Members are built in declaration order, so this stays last of the objects it is given. It gets
  // the waiter in the HTTP client's place, which lets download() wait for its answers.
  ProtocolState state{settings, settings.getString("storedDataKey"), documents, script, waiter};
  std::size_t answers = 0;
};

TEST_F(DownloadLoopback, SameVersionWritesDataAndCacheWithoutAlert) {
  const std::string text = R"({"protocols":["a","b","c"],"a":)" + testing::usableEntry("v1") + R"(,"b":)" +
                           testing::usableEntry("v0") + R"(,"c":)" + testing::usableEntry("v0") + "}";
  service.setConfiguration(text);
  download();
  EXPECT_EQ(documents.read("data"), text);
  const auto cache = documents.read(state.cacheFileName());
  ASSERT_TRUE(cache);
  // odata undoes itself with the same key, so one more pass makes the cache readable, while "data"
  // holds the plain text.
  EXPECT_EQ(json::parse(odata(*cache, settings.getString("storedDataKey"))), json::parse(text));
  EXPECT_EQ(state.protocolIndex(), 1u);
  EXPECT_TRUE(script.entries().empty());
}

// Index 1 has no entry in a list of one, so the index falls back to 0. The first entry's version
// differs from v1, which brings the alert, with the version's quotes escaped in the script.
TEST_F(DownloadLoopback, NewVersionAndShorterList) {
  service.setConfiguration(R"({"protocols":["a"],"a":)" + testing::usableEntry("2.31 \"beta\"") + "}");
  download();
  EXPECT_EQ(state.protocolIndex(), 0u);
  EXPECT_EQ(script.scripts(),
            std::vector<std::string>{"showAlert('Configuration Updated.', 'Your Zarn PE "
                                     "configuration has been upgraded to 2.31 \\\"beta\\\".')"});
}

TEST_F(DownloadLoopback, FailedOrUnparsableChangesNothing) {
  const json before = state.protocolConfig();
  service.setConfiguration(std::nullopt);  // 404
  download();
  service.setConfiguration("{\"protocols\": [");
  download();
  // Valid JSON, but a string and not an object.
  service.setConfiguration("\"just a text\"");
  download();
  service.setConfiguration(R"({"protocols":[]})", 503);
  download();
  EXPECT_EQ(state.protocolConfig(), before);
  EXPECT_EQ(state.protocolIndex(), 1u);
  EXPECT_TRUE(script.entries().empty());
  EXPECT_TRUE(documents.list().empty());
}

}  // namespace
}  // namespace zarn::config
