/*
 * Drives the UDP, HTTP and script fakes by hand and checks what their callbacks see and in which
 * order. The UDP tests share a Recorder, which turns callbacks into lines of text, and a
 * ManualQueue, on which a test runs pending work and moves the clock itself. A datagram reaches
 * its handler only under a queued receive and otherwise waits in the inbox. HTTP requests stay
 * open until the test completes them.
 */
#include <gtest/gtest.h>

#include "platform/fake/fake_http.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "platform/fake/recording_script_sink.h"

namespace zarn::platform::fake {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The callbacks hold a pointer to this object, so it has to outlive the sockets made with them;
// the tests declare it before the socket. The answer is what the datagram handler returns: true
// completes the receive, false leaves it pending.
struct Recorder {
  std::vector<std::string> events;
  bool answer = true;

  UdpCallbacks callbacks() {
    UdpCallbacks cb;
    cb.onDatagram = [this](UdpSocket&, std::span<const std::uint8_t> d, const std::string& host,
                           std::uint16_t port) {
      events.push_back("data " + std::to_string(d.size()) + " " + host + ":" + std::to_string(port));
      return answer;
    };
    cb.onReceiveError = [this](UdpSocket&, std::error_code ec) {
      events.push_back(ec == UdpErrc::receiveTimeout ? "timeout" : "error " + ec.message());
    };
    cb.onSendError = [this](UdpSocket&, std::error_code) { events.push_back("send error"); };
    return cb;
  }
};

TEST(FakeUdp, ReceivesOnlyWhileQueuedAndBuffersTheRest) {
  ManualQueue q;
  FakeUdpFactory f(q);
  Recorder r;
  auto s = std::static_pointer_cast<FakeUdpSocket>(f.create(r.callbacks()));
  ASSERT_FALSE(s->bind(19132));
  EXPECT_EQ(s->localPort(), 19132);

  EXPECT_FALSE(s->deliver(Bytes{1, 2}, "10.0.0.2", 5000));  // nothing queued: waits in the inbox
  EXPECT_TRUE(r.events.empty());
  s->receiveOnce();
  q.runPending();
  EXPECT_EQ(r.events, (std::vector<std::string>{"data 2 10.0.0.2:5000"}));
  EXPECT_TRUE(s->deliver(Bytes{1}, "10.0.0.3", 5001) == false);  // the receive was completed
  s->receiveOnce();
  q.runPending();
  EXPECT_EQ(r.events.size(), 2u);
}

// The deadline is counted from the receive, not from the last datagram: it is set at 0 s for 4 s,
// a datagram is turned down at 3 s, and the timeout comes at 4 s, not at 7.
TEST(FakeUdp, TimeoutFiresOnceOnAdvanceAndKeepWaitingKeepsTheDeadline) {
  ManualQueue q;
  FakeUdpFactory f(q);
  Recorder r;
  auto s = std::static_pointer_cast<FakeUdpSocket>(f.create(r.callbacks()));
  s->connect("127.0.0.1", 19132);
  s->receiveOnce(seconds(4));
  EXPECT_EQ(s->pendingTimeout(), seconds(4));
  q.advanceSeconds(3);
  r.answer = false;  // the handler keeps waiting under the same receive
  // Delivered means that the handler ran, even though it answered false.
  EXPECT_TRUE(s->deliver(Bytes{0x1C}, "127.0.0.1", 19132));
  EXPECT_TRUE(s->receivePending());
  q.advanceSeconds(1);
  EXPECT_EQ(r.events.back(), "timeout");
  q.advanceSeconds(10);
  // One datagram and one timeout: ten more seconds add nothing.
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_FALSE(s->receivePending());
}

TEST(FakeUdp, ClosingFromACallbackAndRouting) {
  ManualQueue q;
  FakeUdpFactory f(q);
  f.setRouting(true);
  Recorder r;
  auto a = std::static_pointer_cast<FakeUdpSocket>(f.create(r.callbacks()));
  UdpSocketPtr b;
  int heard = 0;
  UdpCallbacks cb;
  cb.onDatagram = [&](UdpSocket& self, std::span<const std::uint8_t>, const std::string&, std::uint16_t) {
    ++heard;
    self.close();
    // The socket has to survive until its own callback returns, although the test no longer holds
    // it.
    b.reset();  // drops the last reference from inside the callback
    return true;
  };
  b = f.create(cb);
  // Port 0 asks for a free port, so the number is read back before sending to it.
  ASSERT_FALSE(b->bind("127.0.0.1", 0));
  const auto port = b->localPort();
  b->receiveOnce();
  a->sendTo(Bytes{7, 7, 7}, "127.0.0.1", port, seconds(1));
  ASSERT_EQ(a->sent().size(), 1u);
  EXPECT_EQ(a->sent()[0].to, (FakeUdpSocket::Endpoint{"127.0.0.1", port}));
  EXPECT_EQ(a->sent()[0].timeout, seconds(1));
  q.runPending();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(f.boundTo(port), nullptr);
  // The socket still open is the sender's.
  EXPECT_EQ(f.ownSocketInodes().size(), 1u);
}

TEST(FakeHttp, CompletesInAnyOrder) {
  FakeHttpClient http;
  std::vector<std::string> got;
  http.get({.url = "https://h/a"}, [&](HttpResponse r) { got.push_back("a " + r.body); });
  http.get({.url = "https://h/b"}, [&](HttpResponse r) { got.push_back("b " + std::to_string(r.ok())); });
  // Picked by a part of its URL, the second request finishes first; the first one is then at index
  // 0.
  EXPECT_TRUE(http.completeFirst("/b", FakeHttpClient::failure(std::make_error_code(std::errc::timed_out))));
  EXPECT_TRUE(http.complete(0, FakeHttpClient::ok("x")));
  EXPECT_FALSE(http.complete(0, FakeHttpClient::ok("y")));
  EXPECT_EQ(got, (std::vector<std::string>{"b 0", "a x"}));
}

TEST(RecordingScriptSink, KeepsScriptsAndAnswersInOneOrder) {
  RecordingScriptSink sink;
  sink.evaluateScript("init('1')");
  sink.answerCommand(1);
  sink.evaluateScript("showAlert('x')");
  ASSERT_EQ(sink.entries().size(), 3u);
  // Both lookups give places in the same list, so a script and an answer can be compared.
  EXPECT_LT(*sink.findScript("init("), *sink.findAnswer(1));
  EXPECT_EQ(sink.scripts().size(), 2u);
}

}  // namespace
}  // namespace zarn::platform::fake
