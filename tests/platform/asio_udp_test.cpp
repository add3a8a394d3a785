// The UDP facility on real loopback sockets (127.0.0.1, free ports), driven by a real loop that
// each test runs until what it waits for has happened.
#include "platform/linux/asio_udp.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/asio_queue.h"

namespace zarn::platform::linux_impl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Records what a socket reports, in order.
struct Events {
  struct Datagram {
    Bytes data;
    std::string host;
    std::uint16_t port;
  };
  std::vector<Datagram> datagrams;
  std::vector<std::error_code> receiveErrors;
  std::vector<std::error_code> sendErrors;
  util::DropCounts drops;
  // Called after each datagram is recorded; its answer completes the receive.
  std::function<bool(UdpSocket&, const Datagram&)> onDatagram;

  // Every datagram is recorded and the receive queued again for the next one.
  void keepReceiving() {
    onDatagram = [](UdpSocket& s, const Datagram&) {
      s.receiveOnce();
      return true;
    };
  }

  UdpCallbacks callbacks() {
    UdpCallbacks cb;
    cb.onDatagram = [this](UdpSocket& s, std::span<const std::uint8_t> d, const std::string& host,
                           std::uint16_t port) {
      datagrams.push_back({Bytes(d.begin(), d.end()), host, port});
      return onDatagram ? onDatagram(s, datagrams.back()) : true;
    };
    cb.onReceiveError = [this](UdpSocket&, std::error_code ec) { receiveErrors.push_back(ec); };
    cb.onSendError = [this](UdpSocket&, std::error_code ec) { sendErrors.push_back(ec); };
    cb.drops = &drops;
    return cb;
  }
};

class AsioUdpTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds (or a generous limit passes, which fails the test: callers
  // wrap it in ASSERT_NO_FATAL_FAILURE, since what follows reads what it waited for).
  void runUntil(const std::function<bool()>& done) {
    const auto limit = Clock::now() + 5s;
    while (!done() && Clock::now() < limit) queue.runFor(5ms);
    ASSERT_TRUE(done()) << "timed out waiting";
  }
  void runFor(Duration d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) queue.runFor(5ms);
  }
  UdpSocketPtr boundSocket(Events& events) {
    auto s = factory.create(events.callbacks());
    EXPECT_FALSE(s->bind("127.0.0.1", 0));
    EXPECT_NE(s->localPort(), 0);
    return s;
  }

  AsioQueue queue;
  AsioUdpFactory factory{queue};
};

TEST_F(AsioUdpTest, SendsAndReceivesBothWaysAndByName) {
  Events ea, eb;
  auto a = boundSocket(ea);
  auto b = boundSocket(eb);
  // b answers every datagram to its sender and keeps listening.
  eb.onDatagram = [](UdpSocket& s, const Events::Datagram& d) {
    Bytes reply = d.data;
    reply.push_back(0xEE);
    s.sendTo(reply, d.host, d.port);
    s.receiveOnce();
    return true;
  };
  b->receiveOnce();
  a->receiveOnce(2s);
  a->sendTo(Bytes{1, 2, 3}, "127.0.0.1", b->localPort());
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return ea.datagrams.size() == 1; }));
  EXPECT_EQ(eb.datagrams[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(eb.datagrams[0].host, "127.0.0.1");
  EXPECT_EQ(eb.datagrams[0].port, a->localPort());
  EXPECT_EQ(ea.datagrams[0].data, (Bytes{1, 2, 3, 0xEE}));
  EXPECT_EQ(ea.datagrams[0].port, b->localPort());

  // Connected, with a host name that resolves to loopback; the send waits for the name.
  ASSERT_FALSE(a->connect("localhost", b->localPort()));
  a->receiveOnce();
  a->send(Bytes{9});
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return ea.datagrams.size() == 2; }));
  EXPECT_EQ(ea.datagrams[1].data, (Bytes{9, 0xEE}));
  ASSERT_TRUE(a->connectedPeer());
  EXPECT_EQ(*a->connectedPeer(), std::make_pair(std::string("127.0.0.1"), b->localPort()));
  EXPECT_TRUE(ea.receiveErrors.empty());
  EXPECT_TRUE(ea.sendErrors.empty());
}

TEST_F(AsioUdpTest, LargestDatagramArrivesWholeAndLargerOnesAreDropped) {
  Events ea, eb;
  auto a = boundSocket(ea);
  auto b = boundSocket(eb);
  eb.keepReceiving();
  b->receiveOnce();
  Bytes largest(kMaxDatagram);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
  a->sendTo(Bytes(kMaxDatagram + 1, 0xAB), "127.0.0.1", b->localPort());
  a->sendTo(largest, "127.0.0.1", b->localPort());
  a->sendTo(Bytes{0x42}, "127.0.0.1", b->localPort());
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return eb.datagrams.size() == 2; }));
  EXPECT_EQ(eb.datagrams[0].data, largest);
  EXPECT_EQ(eb.datagrams[1].data, (Bytes{0x42}));
  EXPECT_EQ(eb.drops.count(util::DropReason::truncated), 1u);

  // A batch socket drops them whole too, and counts them.
  std::vector<Bytes> batched;
  UdpCallbacks cb = eb.callbacks();
  cb.onBatch = [&](UdpSocket&, std::span<const ReceivedDatagram> batch) {
    for (const ReceivedDatagram& d : batch) batched.emplace_back(d.data.begin(), d.data.end());
  };
  auto c = factory.create(std::move(cb));
  ASSERT_FALSE(c->bind("127.0.0.1", 0));
  c->receiveOnce();
  a->sendTo(Bytes(kMaxDatagram + 1, 0xAB), "127.0.0.1", c->localPort());
  a->sendTo(Bytes{0x43}, "127.0.0.1", c->localPort());
  a->sendTo(Bytes(kMaxDatagram * 2, 0xAB), "127.0.0.1", c->localPort());
  runUntil([&] { return eb.drops.count(util::DropReason::truncated) == 3; });
  runUntil([&] { return batched.size() == 1; });
  EXPECT_EQ(batched[0], (Bytes{0x43}));
}

TEST_F(AsioUdpTest, ReceiveTimeoutFiresOnceEvenWhenTheHandlerKeepsWaiting) {
  Events ea, eb;
  auto a = boundSocket(ea);
  auto b = boundSocket(eb);
  eb.onDatagram = [](UdpSocket&, const Events::Datagram&) { return false; };  // keep waiting
  const auto start = Clock::now();
  b->receiveOnce(150ms);
  a->sendTo(Bytes{1}, "127.0.0.1", b->localPort());
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return !eb.receiveErrors.empty(); }));
  EXPECT_GE(Clock::now() - start, 150ms);  // the datagram did not restart the time-out's clock...
  EXPECT_EQ(eb.datagrams.size(), 1u);      // ...nor end the receive
  EXPECT_EQ(eb.receiveErrors[0], UdpErrc::receiveTimeout);
  EXPECT_EQ(eb.receiveErrors[0].value(), 5);
  runFor(300ms);
  EXPECT_EQ(eb.receiveErrors.size(), 1u);

  // A receive renewed with a later time-out fires at the later one, once.
  b->receiveOnce(20ms);
  b->receiveOnce(120ms);
  const auto renewed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return eb.receiveErrors.size() == 2; }));
  EXPECT_GE(Clock::now() - renewed, 120ms);
  runFor(200ms);
  EXPECT_EQ(eb.receiveErrors.size(), 2u);
}

TEST_F(AsioUdpTest, BatchSocketHearsAllThatWaitsAtOnceAndItsRepliesLeaveInOrderBeforeItCloses) {
  Events ea, eb;
  auto a = boundSocket(ea);
  ea.keepReceiving();
  a->receiveOnce();
  std::vector<std::size_t> batches;
  std::vector<std::pair<std::string, std::uint16_t>> senders;
  UdpCallbacks cb = eb.callbacks();
  cb.onBatch = [&](UdpSocket& s, std::span<const ReceivedDatagram> batch) {
    batches.push_back(batch.size());
    for (const ReceivedDatagram& d : batch) {
      senders.emplace_back(*d.host, d.port);
      EXPECT_EQ(d.from, PeerAddress::fromText("127.0.0.1", a->localPort()));
      s.sendToAddress(Bytes{d.data[0], 0xEE}, d.from);
    }
    if (senders.size() == 10) s.close();  // the replies held for the wake-up leave first
  };
  auto b = factory.create(std::move(cb));
  ASSERT_FALSE(b->bind("127.0.0.1", 0));
  for (std::uint8_t i = 0; i < 10; ++i) a->sendTo(Bytes{i}, "127.0.0.1", b->localPort());
  b->receiveOnce();
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return ea.datagrams.size() == 10; }));
  EXPECT_EQ(batches, (std::vector<std::size_t>{10}));
  for (std::uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ea.datagrams[i].data, (Bytes{i, 0xEE}));
    EXPECT_EQ(senders[i], std::make_pair(std::string("127.0.0.1"), a->localPort()));
  }
  EXPECT_TRUE(eb.datagrams.empty());  // the one-by-one callback is not used
  EXPECT_TRUE(b->isClosed());
}

TEST_F(AsioUdpTest, ConnectedSocketReportsARefusingPeer) {
  Events ea, eb;
  auto a = boundSocket(ea);
  auto b = boundSocket(eb);
  ASSERT_FALSE(a->connect("127.0.0.1", b->localPort()));
  b->close();
  a->receiveOnce();
  a->send(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return !ea.receiveErrors.empty(); }));
  EXPECT_EQ(ea.receiveErrors[0], std::errc::connection_refused);

  // Without a queued receive, the refusal meets a later send.
  for (int i = 0; i < 50 && ea.sendErrors.empty(); ++i) {
    a->send(Bytes{2});
    runFor(10ms);
  }
  ASSERT_FALSE(ea.sendErrors.empty());
  EXPECT_EQ(ea.sendErrors[0], std::errc::connection_refused);
}

TEST_F(AsioUdpTest, ClosedSocketDeliversNothingMore) {
  Events ea, eb;
  auto a = boundSocket(ea);
  auto b = boundSocket(eb);
  b->receiveOnce(50ms);
  a->sendTo(Bytes{1}, "127.0.0.1", b->localPort());
  b->close();
  EXPECT_TRUE(b->isClosed());
  b->receiveOnce();
  b->sendTo(Bytes{1}, "127.0.0.1", a->localPort());
  runFor(150ms);
  EXPECT_TRUE(eb.datagrams.empty());
  EXPECT_TRUE(eb.receiveErrors.empty());
  EXPECT_TRUE(eb.sendErrors.empty());
}

TEST_F(AsioUdpTest, CloseAfterSendingLetsQueuedDatagramsLeaveThenFreesThePort) {
  Events ea, eb;
  auto a = boundSocket(ea);
  auto b = boundSocket(eb);
  eb.keepReceiving();
  b->receiveOnce();
  const auto port = a->localPort();
  a->receiveOnce(30ms);  // dropped by the close, never reported
  a->sendTo(Bytes{1}, "127.0.0.1", b->localPort());
  a->sendTo(Bytes{2}, "localhost", b->localPort());  // still waiting for its name to resolve
  a->closeAfterSending();
  EXPECT_TRUE(a->isClosed());
  a->sendTo(Bytes{3}, "127.0.0.1", b->localPort());  // too late: not sent
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return eb.datagrams.size() >= 2; }));
  runFor(100ms);
  std::vector<Bytes> got;
  for (const auto& d : eb.datagrams) got.push_back(d.data);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Bytes>{{1}, {2}}));
  EXPECT_TRUE(ea.receiveErrors.empty());
  EXPECT_TRUE(ea.sendErrors.empty());
  Events ec;
  auto again = factory.create(ec.callbacks());
  EXPECT_FALSE(again->bind("127.0.0.1", port)) << "the port is free once the queue has drained";
}

TEST_F(AsioUdpTest, CallbackMayCloseAndDropItsOwnSocketOrMakeNewOnes) {
  Events ea;
  auto a = boundSocket(ea);
  UdpSocketPtr b;
  UdpSocketPtr made;
  int heard = 0;
  UdpCallbacks cb;
  cb.onDatagram = [&](UdpSocket& self, std::span<const std::uint8_t>, const std::string&, std::uint16_t) {
    ++heard;
    self.receiveOnce();  // queued, then closed: nothing may follow
    made = factory.create({});
    made->bind("127.0.0.1", 0);
    self.close();
    b.reset();  // the last reference, dropped from inside its own callback
    return false;
  };
  cb.onReceiveError = [&](UdpSocket&, std::error_code) { ++heard; };
  b = factory.create(cb);
  ASSERT_FALSE(b->bind("127.0.0.1", 0));
  const auto port = b->localPort();
  b->receiveOnce(50ms);
  for (int i = 0; i < 5; ++i) a->sendTo(Bytes{1}, "127.0.0.1", port);
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return heard > 0; }));
  runFor(120ms);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(b, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->localPort(), 0);
}

// The inode column of one reading of /proc/net/udp for a socket bound to 127.0.0.1:port.
std::optional<std::uint64_t> procInodeRead(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remote, st, queues, timer, retr, uid, timeout;
    std::uint64_t inode = 0;
    fields >> slot >> localAddress >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (localAddress == local) return inode;
  }
  return std::nullopt;
}

// The same, from a few readings: the kernel hands the table out a page at a time, and a reading
// can leave out a socket that stays when other sockets (other tests') close between two pages.
std::optional<std::uint64_t> procInode(std::uint16_t port) {
  for (int reading = 0; reading < 20; ++reading)
    if (const auto inode = procInodeRead(port)) return inode;
  return std::nullopt;
}

// The descriptor flags of this process's socket with that inode, as /proc/self/fdinfo states them.
std::optional<unsigned long> socketFlags(std::uint64_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        return std::stoul(octal, nullptr, 8);
      }
    }
  }
  return std::nullopt;
}

TEST_F(AsioUdpTest, OwnSocketInodesMatchTheKernelsTable) {
  Events ea;
  auto a = boundSocket(ea);
  auto unopened = factory.create({});  // never used: no descriptor, no inode
  const auto inode = procInode(a->localPort());
  ASSERT_TRUE(inode) << "socket missing from /proc/net/udp";
  auto own = factory.ownSocketInodes();
  EXPECT_EQ(own, std::vector<std::uint64_t>{*inode});
  // Close-on-exec, so that no program we start keeps the port.
  const auto flags = socketFlags(*inode);
  ASSERT_TRUE(flags);
  EXPECT_NE(*flags & O_CLOEXEC, 0u);
  a->close();
  EXPECT_TRUE(factory.ownSocketInodes().empty());
}

}  // namespace
}  // namespace zarn::platform::linux_impl
