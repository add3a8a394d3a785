// The sign-in end to end on loopback, through the bridge: a real Core on the real main loop (on a
// thread of its own), the pages server with its WebSocket bridge and its redirect route, the OAuth
// client over the real HTTP client, the fake identity provider and the fake web service. The test
// is the page (a WebSocket client of the bridge) and the browser (it follows the authorization
// page to the redirect).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "app/core.h"
#include "app/core_fixture.h"
#include "config/stored_data.h"
#include "e2e/zarn_process.h"
#include "fakes/fake_oauth_provider.h"
#include "fakes/fake_web_service.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/curl_http.h"
#include "platform/linux/oauth_sign_in.h"
#include "platform/linux/pages_server.h"
#include "platform/null_audio.h"

namespace zarn::app {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using test::FakeOAuthProvider;
using test::FakeWebService;

const std::string kApi = "a1b2c3d4e5f6g7h8i9j0k1l2m3n";
const std::string kSalt(84, 's');

struct PageReply {
  unsigned status = 0;
  std::string body;
};

// One GET from the browser's side; every step has a deadline.
PageReply browserGet(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  PageReply reply;
  stream.expires_after(std::chrono::seconds(20));
  stream.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, [&](beast::error_code ec) {
    if (ec) return;
    auto req = std::make_shared<http::request<http::empty_body>>(http::verb::get, target, 11);
    req->set(http::field::host, "127.0.0.1");
    http::async_write(stream, *req, [&, req](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto buffer = std::make_shared<beast::flat_buffer>();
      auto res = std::make_shared<http::response<http::string_body>>();
      http::async_read(stream, *buffer, *res, [&, buffer, res](beast::error_code ec, std::size_t) {
        if (!ec) reply = {res->result_int(), res->body()};
      });
    });
  });
  io.run();
  return reply;
}

// Opens URLs through the Core, as the entry does.
struct ThroughCore final : platform::UrlOpener {
  explicit ThroughCore(const std::unique_ptr<Core>& c) : core(c) {}
  bool open(const std::string& url) override { return core && core->openURL(url); }
  const std::unique_ptr<Core>& core;
};

class SignInLoopback : public ::testing::Test {
 protected:
  SignInLoopback() {
    provider.configure(settings);
    provider.setUserInfo({{"sub", "1001"}, {"name", "Ann"}, {"email", "ann@example.test"}});
    provider.setPeople({"2002", "3003"});
    settings.set("webServiceScheme", "http");
    settings.set("webServiceHost", web.host());
    settings.set("apiPathSegment", kApi);
    settings.set("relayDigestSalt", kSalt);
    web.setScript([](const FakeWebService::Request& r) -> FakeWebService::Reply {
      if (!r.digestOk) return {403, R"({"status":"BADMD"})"};
      const std::string action = r.path.substr(r.path.rfind('/') + 1);
      if (action == "get_nick") return {200, R"({"status":"OK","data":"","ses":"S1"})"};
      if (action == "set_nick") return {200, R"({"status":"OK","data":"OK"})"};
      if (action == "get_friends")
        return {200,
                nlohmann::json{{"status", "OK"}, {"data", R"({"f":{"2002":{"n":"Bo"}},"fri":[{"id":"9"}]})"}}
                    .dump()};
      return {200, R"({"status":"OK"})"};
    });
    // A stored Internet selection, which applies only while somebody is signed in.
    nlohmann::json configs = config::defaultHostingConfigs();
    configs[0]["selected"] = 1;
    configs[1]["hostedFriends"] = {{"2002", 1}, {"4004", 1}};
    documents.write(config::kHostingConfigFile,
                    config::odata(configs.dump(), settings.getString(config::kStoredDataKeySetting)));

    core = std::make_unique<Core>(
        PlatformServices{queue, udp, curl, pages, device, desktop, player, settings, documents, "/pages",
                         [](int) {}, table, interfaces, dnssd, client},
        modules);
    EXPECT_TRUE(pages.start());
    client.setRedirectUri(pages.signInRedirectUri());
  }
  ~SignInLoopback() override {
    page.reset();
    queue.stop();
    if (mainLoop.joinable()) mainLoop.join();
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  // The start-up: the Core's first stage, the main loop, then the page connects and sends
  // backwardInit. False when the page cannot talk to the Core.
  bool start() {
    core->initializeNativeCore();
    mainLoop = std::thread([this] { queue.run(); });
    page = e2e::BridgeClient::connect(pages.port(), pages.token(),
                                      "http://127.0.0.1:" + std::to_string(pages.port()));
    return page && command("backwardInit");
  }

  // Runs fn on the main loop, where the Core lives, and waits for it.
  template <typename Fn>
  auto onMain(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    queue.post([&task] { task(); });
    return result.get();
  }

  // Sends a page command and reads until its answer; the scripts that came on the way are kept.
  bool command(const std::string& action, nlohmann::json args = nlohmann::json::array()) {
    const std::int64_t id = ++callbackId;
    if (!page->send({{"id", id}, {"action", action}, {"args", std::move(args)}})) return false;
    auto messages = page->receiveUntilAnswer(id);
    if (!messages) return false;
    for (const auto& m : *messages)
      if (m.contains("js")) scripts.push_back(m["js"].get<std::string>());
    return true;
  }
  // Reads scripts until one contains `part`; false when none comes in time.
  bool scriptUntil(const std::string& part) {
    for (;;) {
      if (scriptIndex(part)) return true;
      auto m = page->receive();
      if (!m) return false;
      if (m->contains("js")) scripts.push_back((*m)["js"].get<std::string>());
    }
  }
  std::optional<std::size_t> scriptIndex(const std::string& part) const {
    for (std::size_t i = 0; i < scripts.size(); ++i)
      if (scripts[i].find(part) != std::string::npos) return i;
    return std::nullopt;
  }

  // The browser at the authorization page the Core had opened: consent, then the redirect to the
  // pages server, which answers once the sign-in has finished.
  void browse() {
    const auto opened = onMain([this] { return desktop.opened; });
    ASSERT_EQ(opened.size(), 1u);
    auto location = provider.authorize(opened[0]);
    ASSERT_TRUE(location);
    redirect = *location;
    const std::string origin = "http://127.0.0.1:" + std::to_string(pages.port());
    browserPage = browserGet(pages.port(), location->substr(origin.size()));
  }
  std::vector<FakeWebService::Request> requestsFor(const std::string& action) const {
    std::vector<FakeWebService::Request> out;
    for (const auto& r : web.requests())
      if (r.path == "/" + kApi + "/" + action) out.push_back(r);
    return out;
  }

  FakeOAuthProvider provider;
  FakeWebService web{kApi, kSalt};
  std::filesystem::path dataDir = testing::CoreFixture::makeDataDir();
  platform::Documents documents{dataDir};
  platform::Settings settings{nlohmann::json{{"storedDataKey", "k3y0f41lowercaselettersanddigits123456789"}}};
  platform::linux_impl::AsioQueue queue;
  platform::linux_impl::CurlHttpClient curl{queue};
  testing::NoUdp udp;
  testing::NoPortTable table;
  testing::NoInterfaces interfaces;
  platform::UnavailableDnsSd dnssd;
  platform::fake::FakeDeviceInfo device;
  platform::fake::FakeUrlOpener desktop;
  platform::NullAudioPlayer player;
  platform::fake::MemorySecretStore secrets;
  server::ModuleObjects modules = server::initializeModule();
  std::unique_ptr<Core> core;
  ThroughCore opener{core};
  platform::linux_impl::OAuthSignInClient client{queue, curl, secrets, settings, opener};
  platform::linux_impl::PagesServer pages{
      queue,
      {"/pages", 0, {}},
      {[this](const platform::BridgeCommand& c) { core->handleCommand(c); }, [](bool) {},
       [this](const std::string& url, std::function<void(bool)> answer) {
         core->accountSignIn().flow().handleSignInRedirect(url, std::move(answer));
       }}};
  std::thread mainLoop;
  std::unique_ptr<e2e::BridgeClient> page;
  std::int64_t callbackId = 0;
  std::vector<std::string> scripts;
  std::string redirect;
  PageReply browserPage;
};

TEST_F(SignInLoopback, SignInThroughTheNicknameToFriendsAndOut) {
  ASSERT_TRUE(start());
  EXPECT_EQ(onMain([this] { return core->hosting().hostingConfigIndex(); }), 0u)
      << "nobody signed in at start";
  EXPECT_FALSE(scriptIndex("showLoader(true)")) << "nothing kept, so no silent sign-in";

  ASSERT_TRUE(command("signIn"));
  browse();
  EXPECT_EQ(browserPage.status, 200u);
  EXPECT_NE(browserPage.body.find("Sign-in finished."), std::string::npos);
  EXPECT_TRUE(redirect.starts_with(pages.signInRedirectUri() + "?code="));
  ASSERT_TRUE(scriptUntil("showNickDialog(\"Ann\""));

  const auto nick = requestsFor("get_nick");
  ASSERT_EQ(nick.size(), 1u);
  EXPECT_EQ(nick[0].param("playerId"), "1001");
  EXPECT_EQ(nick[0].param("email"), "ann@example.test");
  EXPECT_EQ(nick[0].param("imageUrl"), "img/blankgplus.png");

  ASSERT_TRUE(command("testNick", {"Nick_1"}));
  ASSERT_TRUE(scriptUntil("incomingFri()"));
  const auto friends = requestsFor("get_friends");
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(friends[0].param("friendIds"), R"(["2002","3003"])");
  EXPECT_EQ(friends[0].param("ses"), "S1") << "the session the get_nick answer gave";
  const auto done = scriptIndex("did_signin(true");
  ASSERT_TRUE(done);
  EXPECT_EQ(scripts[*done],
            R"(did_signin(true, false, false, "{\"displayName\":\"Ann\",\"imageUrl\":\"img/blankgplus.png\",)"
            R"(\"nickname\":\"Nick_1\",\"playerId\":\"1001\"}", "{\"f\":{\"2002\":{\"n\":\"Bo\"}},\"fri\":)"
            R"([{\"id\":\"9\"}]}"))");
  EXPECT_LT(*done, *scriptIndex("incomingFri()"));

  // The rest of the application sees the person: the hosting selection and the relay's owner.
  onMain([this] {
    EXPECT_EQ(core->hosting().hostingConfigIndex(), 1u);
    EXPECT_EQ(core->hosting().currentHostingConfig()->at("hostedFriends"), (nlohmann::json{{"2002", 1}}));
    const auto owner = core->accountSignIn().signedIn();
    EXPECT_TRUE(owner);
    if (owner) {
      EXPECT_EQ(owner->id, "1001");
      EXPECT_EQ(owner->nickname, "Nick_1");
      EXPECT_EQ(owner->session, "S1");
    }
    EXPECT_EQ(secrets.secrets.size(), 1u) << "the refresh token is kept for the next launch";
    return 0;
  });

  ASSERT_TRUE(command("signOut"));
  const auto out = scriptIndex("did_signout(true");
  EXPECT_TRUE(out) << "before the answer";
  onMain([this] {
    EXPECT_FALSE(core->accountSignIn().signedIn());
    EXPECT_TRUE(secrets.secrets.empty());
    return 0;
  });
}

TEST_F(SignInLoopback, ARedirectWithAWrongStateIsRefused) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(command("signIn"));
  const auto opened = onMain([this] { return desktop.opened; });
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(provider.url("/authorize?response_type=code&client_id=")));
  // Another program guesses at the route while the real sign-in waits.
  const PageReply forged = browserGet(pages.port(), "/signin?code=stolen&state=guess");
  EXPECT_EQ(forged.status, 400u);
  EXPECT_NE(forged.body.find("Sign-in failed."), std::string::npos);
  EXPECT_TRUE(provider.seen().tokenForms.empty()) << "nothing was exchanged";
  EXPECT_FALSE(scriptIndex("did_signin"));
  EXPECT_TRUE(onMain([this] { return client.authorizationPending(); }))
      << "the real sign-in can still finish";
}

// A refresh token kept by the last launch signs the user in at start-up, behind the loader.
TEST_F(SignInLoopback, SilentSignInAtStartUp) {
  provider.addRefreshToken("kept");
  secrets.store({{"kind", "refresh-token"},
                 {"endpoint", provider.url("/token")},
                 {"client", FakeOAuthProvider::kClientId}},
                "", "kept");
  ASSERT_TRUE(start());
  const auto loader = scriptIndex("showLoader(true)");
  ASSERT_TRUE(loader) << "shown while backwardInit runs";
  ASSERT_TRUE(scriptUntil("showNickDialog(\"Ann\""));
  EXPECT_LT(*loader, *scriptIndex("showNickDialog"));
  EXPECT_TRUE(onMain([this] { return desktop.opened.empty(); })) << "no page to open for a silent sign-in";
  EXPECT_EQ(provider.seen().tokenForms.at(0)["grant_type"], "refresh_token");
}

}  // namespace
}  // namespace zarn::app
