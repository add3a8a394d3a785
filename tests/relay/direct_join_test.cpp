/*
 * Drives DirectJoin through the commands the page sends and checks what comes out at its two
 * sockets, the HTTP client and the script sink, with fakes in their places. A test dispatches a
 * command by name, hands datagrams to the server or local socket, runs the queue and then looks at
 * the other socket. A join must come before any datagram, because it creates both sockets and the
 * next join replaces them. serverListUrl and asciiText are checked directly, without the fixture.
 */
#include "relay/direct_join.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_http.h"
#include "platform/fake/recording_script_sink.h"
#include "relay/raknet_datagrams.h"
#include "relay_test_support.h"

namespace zarn::relay {
namespace {

using platform::BridgeCommand;
using platform::fake::FakeHttpClient;
using platform::fake::FakeUdpSocket;
using util::Bytes;

std::shared_ptr<FakeUdpSocket> fakeOf(const platform::UdpSocketPtr& s) {
  return std::static_pointer_cast<FakeUdpSocket>(s);
}

TEST(ServerListUrl, EachValueIsEscapedByItself) {
  config::WebService service{"https", "zarn.example.net", "seg", ""};
  struct Case {
    const char* gameType;
    const char* search;
    const char* url;
  };
  // In a=b&c the ampersand becomes %26, as it would otherwise start a new parameter, while the
  // equals sign stays. An empty search still keeps its key.
  const Case cases[] = {
      {"pe", "castle", "https://zarn.example.net/seg/list?gametype=pe&search=castle"},
      {"pe", "a&b", "https://zarn.example.net/seg/list?gametype=pe&search=a%26b"},
      {"pe", "big world", "https://zarn.example.net/seg/list?gametype=pe&search=big%20world"},
      {"a=b&c", "", "https://zarn.example.net/seg/list?gametype=a=b%26c&search="},
  };
  for (const Case& c : cases) EXPECT_EQ(serverListUrl(service, c.gameType, c.search), c.url);
  EXPECT_EQ(asciiText("ok \xC3\xA9!"),
            "ok ?"
            "?!");
}

struct DirectJoinTest : ::testing::Test {
  DirectJoinTest() { join.registerCommands(router); }

  void send(std::int64_t id, const std::string& action, nlohmann::json args = nlohmann::json::array()) {
    ASSERT_TRUE(router.dispatch(BridgeCommand{id, action, std::move(args)}));
  }
  // Asks the join afresh on each call, so after a second join this is the new socket, and after
  // closePM it is null.
  std::shared_ptr<FakeUdpSocket> server() { return fakeOf(join.pmServerSocket()); }
  std::shared_ptr<FakeUdpSocket> local() { return fakeOf(join.pmLocalSocket()); }
  void fromServer(const Bytes& d) {
    server()->deliver(d, "192.0.2.10", 19132);
    rig.queue.runPending();
  }
  void fromGame(const Bytes& d, std::uint16_t port) {
    // The table shows the port before the datagram arrives, so a lookup of the game's port made
    // while handling it can already find the sender.
    rig.table.showGameSocket(port);
    local()->deliver(d, "127.0.0.1", port);
    rig.queue.runPending();
  }
  std::size_t connectedCalls() const {
    std::size_t n = 0;
    for (const auto& s : script.scripts()) n += s == "connectedToServer(true)";
    return n;
  }

  testing::SessionRig rig;
  platform::Settings settings{
      nlohmann::json{{"webServiceHost", "list.example.net"}, {"apiPathSegment", "seg"}}};
  FakeHttpClient http;
  platform::fake::RecordingScriptSink script;
  platform::CommandRouter router;
  // Declared after the objects it is built from, because members are constructed in declaration
  // order.
  DirectJoin join{rig.sessions, http, script, settings};
  testing::CountingHandler sink;
};

TEST_F(DirectJoinTest, TheServerListIsAPlainGetWhoseBodyGoesToThePage) {
  send(7, "getPMdata", {"pe", "a&b"});
  ASSERT_EQ(http.pendingCount(), 1u);
  const platform::HttpRequest& request = http.pending(0);
  EXPECT_EQ(request.url, "https://list.example.net/seg/list?gametype=pe&search=a%26b");
  EXPECT_EQ(request.timeout, std::chrono::seconds(30));
  EXPECT_EQ(request.userAgent, "Mozilla/5.0");
  EXPECT_EQ(request.cache, platform::CachePolicy::reloadIgnoringCache);
  EXPECT_TRUE(script.entries().empty());  // answered later

  // Whatever the status, the body is the answer.
  ASSERT_TRUE(http.complete(0, FakeHttpClient::ok("[{\"n\":\"w\"}]", 404)));
  ASSERT_EQ(script.answers().size(), 1u);
  EXPECT_EQ(script.answers()[0].callbackId, 7);
  EXPECT_EQ(script.answers()[0].message, "[{\"n\":\"w\"}]");

  // A transport failure tells the page and leaves the command unanswered.
  script.clear();
  send(8, "getPMdata", {"pe", ""});
  // Index 0 again, since the first request left the pending list when it was completed.
  ASSERT_TRUE(http.complete(0, FakeHttpClient::failure(std::make_error_code(std::errc::timed_out))));
  EXPECT_EQ(script.scripts(), std::vector<std::string>{"connectionError()"});
  EXPECT_TRUE(script.answers().empty());
}

TEST_F(DirectJoinTest, AJoinCarriesDatagramsBothWaysAndTellsThePageOfTheFirstPongOnce) {
  // The port is text here and a number in the second join below; both forms must end as a numeric
  // port.
  send(3, "joinPM", {"192.0.2.10", "19132"});
  ASSERT_TRUE(script.findAnswer(3));
  EXPECT_TRUE(join.joined());
  EXPECT_EQ(server()->connects(), (std::vector<FakeUdpSocket::Endpoint>{{"192.0.2.10", 19132}}));
  EXPECT_EQ(local()->binds(), (std::vector<FakeUdpSocket::Endpoint>{{"127.0.0.1", 0}}));
  EXPECT_TRUE(server()->receivePending());
  EXPECT_TRUE(local()->receivePending());

  // The port watch's pings.
  join.ping();
  ASSERT_EQ(server()->sent().size(), 2u);
  EXPECT_EQ(server()->sent()[0].data, rig.sessions.constructPing(kIdUnconnectedPing));
  EXPECT_EQ(server()->sent()[1].data, rig.sessions.constructPing(kIdUnconnectedPingOpen));
  // Forgets the two pings, so that the single datagram counted below is the game's request alone.
  server()->clearSent();

  // The server's answers before the game has shown its port go nowhere (never to port 0), but the
  // page hears of the first pong.
  const Bytes other = {0x06, 1};
  const Bytes pong = {0x1C, 9, 9};
  fromServer(other);
  EXPECT_EQ(connectedCalls(), 0u);
  fromServer(pong);
  EXPECT_EQ(connectedCalls(), 1u);
  EXPECT_TRUE(local()->sent().empty());

  const Bytes request = {0x05, 0, 0xFF, 0xFF};
  fromGame(request, 42000);
  EXPECT_EQ(rig.sessions.gamePort(), 42000);
  ASSERT_EQ(server()->sent().size(), 1u);
  EXPECT_EQ(server()->sent()[0].data, request);
  EXPECT_TRUE(local()->receivePending());

  fromServer(pong);
  fromServer({});  // empty: dropped
  fromServer(other);
  EXPECT_EQ(connectedCalls(), 1u);
  // Two, not four: the pair that came before the port was known was not kept for later, and the
  // empty datagram is not passed on.
  ASSERT_EQ(local()->sent().size(), 2u);
  EXPECT_EQ(local()->sent()[0].data, pong);
  EXPECT_EQ(local()->sent()[0].to, (FakeUdpSocket::Endpoint{"127.0.0.1", 42000}));
  EXPECT_EQ(local()->sent()[1].data, other);
  EXPECT_TRUE(server()->receivePending());
  EXPECT_EQ(sink.leftOver, 0);

  // A second join replaces both sockets and may tell the page again.
  const auto oldServer = server();
  // Held here because server() and local() return the new sockets once the next command has run.
  const auto oldLocal = local();
  send(4, "joinPM", {"192.0.2.11", 19133});
  EXPECT_TRUE(oldServer->isClosed());
  EXPECT_TRUE(oldLocal->isClosed());
  EXPECT_EQ(server()->connects(), (std::vector<FakeUdpSocket::Endpoint>{{"192.0.2.11", 19133}}));
  fromServer(pong);
  EXPECT_EQ(connectedCalls(), 2u);
}

TEST_F(DirectJoinTest, LeavingClosesTheJoinAndCanBeRepeated) {
  send(1, "closePM");  // without a join
  send(2, "joinPM", {"192.0.2.10", "19132"});
  const auto oldServer = server();
  const auto oldLocal = local();
  send(3, "closePM");
  send(4, "closePM");
  EXPECT_FALSE(join.joined());
  EXPECT_FALSE(join.pmConnectedShown());
  EXPECT_TRUE(oldServer->isClosed());
  EXPECT_TRUE(oldLocal->isClosed());
  EXPECT_FALSE(join.pmServerSocket());
  // Each command is answered, including the closePM without a join and the repeated one.
  for (std::int64_t id : {1, 2, 3, 4}) EXPECT_TRUE(script.findAnswer(id)) << id;
  join.ping();  // nothing to ping
}

}  // namespace
}  // namespace zarn::relay
