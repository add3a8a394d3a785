/*
 * Plays the host's side of RakNet for several clients, with one Client record per source port, and
 * scripts the world's answers on top. onDatagram answers the unconnected part itself and passes
 * data frames to onFrame, which acknowledges and unpacks them; onPacket then gets whole payloads
 * and answers, records or relays them. Replies draw their numbers from the receiving client's own
 * counters. Timers look their client up again by port on each tick. The records are used on the
 * I/O thread without a lock, while mutex_ guards the lists the test reads.
 */
#include "fakes/fake_game.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "relay/raknet_datagrams.h"

namespace zarn::fakes {

using relay::kOfflineMessageMagic;

FakeGame::FakeGame() : FakeGame(Options{}) {}

// The base is built first, so it reads the address and port before options is moved from. mode_
// must read options_, not the emptied parameter, which works because options_ is declared before
// it.
FakeGame::FakeGame(Options options)
    : UdpPeer(options.address, options.port), options_(std::move(options)), mode_(options_.mode) {}

FakeGame::~FakeGame() {
  // Pending timers hold this and use clients_, so they have to end before the members are
  // destroyed.
  stop();
}

Bytes FakeGame::startGamePacket(std::uint64_t entityId) {
  // id | seed u32 | dimension u8 | generator u32 | game mode u32 | entity id u64 | 12 bytes |
  // x, y, z f32 at 34, 38, 42: 46 bytes, plus the wrapper byte in front.
  util::ByteWriter w;
  w.u8(kWrapper).u8(kStartGame).u32be(12345).u8(0).u32be(1).u32be(0).u64be(entityId);
  w.u32be(0).u32be(0).u32be(0);
  // The offsets above count from the id; in the returned bytes the wrapper shifts x, y and z to
  // 35, 39 and 43.
  w.f32be(128.5f).f32be(64.0f).f32be(-3.25f);
  return w.take();
}

Bytes FakeGame::playStatusPacket(std::uint32_t status) {
  return util::ByteWriter().u8(kWrapper).u8(kPlayStatus).u32be(status).take();
}

Bytes FakeGame::playerListPacket(const std::string& ownerName) {
  // id | type 0 (add) | count u32 | UUID 16 | entity id u64 | name u16 + bytes | 1 byte | skin u16 + bytes
  static constexpr std::string_view kSkin = "Standard_Steve";
  util::ByteWriter w;
  w.u8(kWrapper).u8(kPlayerList).u8(0).u32be(1);
  for (std::uint8_t i = 0; i < 16; ++i) w.u8(static_cast<std::uint8_t>(0xA0 + i));
  w.u64be(kOwnerEntityId).u16be(static_cast<std::uint16_t>(ownerName.size())).text(ownerName);
  w.u8(0).u16be(static_cast<std::uint16_t>(kSkin.size())).text(kSkin);
  return w.take();
}

// The name carries the entity id in decimal, so the second client to start, 0x43, appears as
// "player67". The position equals the one in startGamePacket.
Bytes FakeGame::addPlayerPacket(std::uint64_t entityId) {
  // id | UUID 16 | name u16 + bytes | entity id u64 | x, y, z f32 | 12 bytes | yaw, body yaw, pitch f32
  const std::string name = "player" + std::to_string(entityId);
  util::ByteWriter w;
  w.u8(kWrapper).u8(kAddPlayer);
  for (int i = 0; i < 16; ++i) w.u8(0x11);
  w.u16be(static_cast<std::uint16_t>(name.size())).text(name).u64be(entityId);
  w.f32be(128.5f).f32be(64.0f).f32be(-3.25f).u32be(0).u32be(0).u32be(0);
  w.f32be(90.0f).f32be(45.0f).f32be(-10.0f);
  return w.take();
}

Bytes FakeGame::pong(ByteView ping, const std::string& text) const {
  // The time after the id byte is sent back unchanged, which lets the pinger match the pong to its
  // ping.
  util::ByteReader r(ping);
  r.u8();
  return buildPong(text, r.u64be(), guid_);
}

void FakeGame::onDatagram(const SeenDatagram& d) {
  const Mode mode = mode_.load();
  if (d.data.empty()) return;
  const std::uint8_t id = d.data[0];
  if (id == relay::kIdUnconnectedPing || id == relay::kIdUnconnectedPingOpen) {
    // Recorded before the mode is looked at, so a silent game still reports who pinged it. The
    // search keeps each port once, in order of first ping.
    std::lock_guard lock(mutex_);
    if (std::find(pingingPorts_.begin(), pingingPorts_.end(), d.port) == pingingPorts_.end())
      pingingPorts_.push_back(d.port);
  }
  if (mode == Mode::silent) return;
  // The port alone is the key, so clients need distinct ports even on different loopback
  // addresses. The record is created on the first datagram of any kind.
  Client& c = clients_[d.port];
  c.host = d.host;
  c.port = d.port;
  c.lastHeard = d.at;
  // Checked after lastHeard is refreshed: a stopped client gets no answers, yet its connection
  // does not count as silent while it keeps sending.
  if (c.stopped) return;
  switch (id) {
    case relay::kIdUnconnectedPing:
    case relay::kIdUnconnectedPingOpen: {
      sendTo(pong(d.data, mode == Mode::refusingPong ? options_.refusingPongText : options_.pongText), d.host,
             d.port);
      return;
    }
    case relay::kIdOpenConnectionRequest1: {
      util::ByteWriter w;
      // The version byte follows the id and the 16-byte magic, at offset 17. A request too short
      // to hold one is accepted.
      const std::size_t version = 1 + kOfflineMessageMagic.size();
      if (d.data.size() > version && d.data[version] != kRakNetProtocolVersion) {
        // Another RakNet protocol: refused, with the version spoken here.
        w.u8(relay::kIdIncompatibleProtocolVersion).u8(kRakNetProtocolVersion).bytes(kOfflineMessageMagic);
        w.u64be(guid_);
        sendTo(w.take(), d.host, d.port);
        return;
      }
      w.u8(relay::kIdOpenConnectionReply1).bytes(kOfflineMessageMagic).u64be(guid_).u8(0);
      // The 28 bytes are the IP and UDP headers: a 1464-byte request yields an MTU of 1492, a
      // 1000-byte one 1028, and larger ones are capped.
      w.u16be(static_cast<std::uint16_t>(std::min<std::size_t>(d.data.size() + 28, 1492)));
      sendTo(w.take(), d.host, d.port);
      return;
    }
    case relay::kIdOpenConnectionRequest2: {
      util::ByteWriter w;
      // Comes before the full() check, so a port that already holds a connection hears that even
      // when no place is left.
      if (c.connected) {
        // A request 2 from an address that holds a connection: RakNet keeps that connection and
        // answers that it is there already.
        w.u8(relay::kIdAlreadyConnected).bytes(kOfflineMessageMagic).u64be(guid_);
        sendTo(w.take(), d.host, d.port);
        return;
      }
      if (full()) {
        w.u8(relay::kIdNoFreeIncomingConnections).bytes(kOfflineMessageMagic).u64be(guid_);
        sendTo(w.take(), d.host, d.port);
        return;
      }
      w.u8(relay::kIdOpenConnectionReply2).bytes(kOfflineMessageMagic).u64be(guid_);
      w.u8(4).u8(0x80).u8(0xFF).u8(0xFF).u8(0xFE).u16be(d.port).u16be(1492).u8(0);
      sendTo(w.take(), d.host, d.port);
      return;
    }
    default:
      break;
  }
  if (relay::isDataFrame(d.data)) onFrame(c, d);
}

void FakeGame::onFrame(Client& c, const SeenDatagram& d) {
  const auto packets = parseFrame(d.data);
  // Worked out before the ACK is sent, because in silentAtConnectionRequest mode the request
  // itself must go unacknowledged.
  const bool requestsConnection =
      packets && std::any_of(packets->begin(), packets->end(), [](const InnerPacket& p) {
        return !p.payload.empty() && p.payload[0] == relay::kIdConnectionRequest;
      });
  if (requestsConnection && mode_.load() == Mode::silentAtConnectionRequest) {
    c.stopped = true;
    return;
  }
  sendTo(relay::AckDatagram::build(*relay::dataFrameSequence(d.data)), c.host, c.port);
  if (!packets) return;
  for (const InnerPacket& p : *packets) {
    // Nothing comes back while fragments are missing. The piece that completes a payload also
    // tells onPacket that it arrived split, so that it is relayed split.
    if (auto whole = c.joiner.add(p)) onPacket(c, *whole, p.split.has_value());
  }
}

void FakeGame::onPacket(Client& c, const Bytes& payload, bool wasSplit) {
  if (payload.empty()) return;
  {
    // Recorded before any sorting, so packetsFrom() also lists connection requests, pings and
    // refused logins.
    std::lock_guard lock(mutex_);
    packets_[c.port].push_back(payload);
  }
  const std::uint8_t id = payload[0];
  if (id == relay::kIdConnectionRequest && !c.connected && full()) {
    sendPacket(c, Bytes{relay::kIdNoFreeIncomingConnections}, kReliable);
    return;
  }
  if (id == 0x15 && c.connected) {
    if (limited()) ++closedByPeer_;
    endConnection(c);
    return;
  }
  if (id == relay::kIdConnectionRequest) {
    // 0x10 | client address (7) | system index u16 | 10 internal addresses | two times
    util::ByteWriter w;
    w.u8(relay::kIdConnectionRequestAccepted)
        .u8(4)
        .u8(0x80)
        .u8(0xFF)
        .u8(0xFF)
        .u8(0xFE)
        .u16be(c.port)
        .u16be(0);
    for (int i = 0; i < 10; ++i) w.u8(4).u32be(0xFFFFFFFF).u16be(0);
    w.u64be(0).u64be(0);
    sendPacket(c, w.data(), kReliable);
    // A repeated request is accepted again but must not take a second place or start a second
    // timer, so connected is set only after this test.
    if (!c.connected && limited()) {
      ++connections_;
      c.generation = ++generations_;
      c.lastPing = SteadyClock::now();
      keepAlive(c.port, c.generation);
    }
    c.connected = true;
    return;
  }
  if (id == relay::kIdConnectedPing) {
    util::ByteWriter w;
    // Echoes at most the eight time bytes, and fewer when the ping is shorter; a lone id byte
    // echoes none.
    w.u8(0x03).bytes(ByteView(payload).subspan(1, std::min<std::size_t>(8, payload.size() - 1))).u64be(0);
    sendPacket(c, w.data(), kUnreliable);
    return;
  }
  if (id == 0x13 || id == 0x03 || id == 0x15) return;  // RakNet bookkeeping stays with us
  if (id == kBatch && c.connected && !c.started) {
    // The flag belongs to the game, not the client: one login is refused in all. started stays
    // false, so that client's next batch begins the game.
    if (options_.refuseFirstLogin != 0 && !std::exchange(refusedLogin_, true)) {
      sendPacket(c, playStatusPacket(options_.refuseFirstLogin));
      return;
    }
    // The batch that carries the login: the world answers with the start of the game.
    c.started = true;
    std::uint64_t entityId = kFirstEntityId;
    std::optional<std::uint16_t> host;
    {
      std::lock_guard lock(mutex_);
      // Taken before the port is added, so the first client gets 0x42 and no host, the second 0x43
      // with the first as host. The list never shrinks, so a client that logs in again gets a new
      // id.
      entityId += startedPorts_.size();
      if (!startedPorts_.empty()) host = startedPorts_.front();
      startedPorts_.push_back(c.port);
    }
    sendPacket(c, startGamePacket(entityId));
    if (!options_.ownerName.empty()) {
      if (!host) {
        sendPacket(c, playerListPacket(options_.ownerName));
      } else if (auto it = clients_.find(*host); it != clients_.end() && !it->second.stopped) {
        sendPacket(it->second, addPlayerPacket(entityId));
      }
    }
    sendPacket(c, playStatusPacket(3));
    if (mode_.load() == Mode::stopAfterLogin) {
      c.stopped = true;
      return;
    }
    // A limited game already pings from keepAlive, started with the connection.
    if (!limited()) pingLoop(c.port);
    return;
  }
  if (id == kWrapper && payload.size() >= 2 && payload[1] == kLogin) return;  // the split login
  // A game packet: the world shows it to the other players.
  for (auto& [port, other] : clients_) {
    if (port == c.port || !other.connected || other.stopped) continue;
    if (wasSplit) {
      sendSplit(other, payload);
    } else {
      sendPacket(other, payload);
    }
  }
}

void FakeGame::sendPacket(Client& c, ByteView payload, std::uint8_t reliability) {
  InnerPacket p;
  p.reliability = reliability;
  p.messageIndex = c.messageIndex++;
  // Only ordered packets use up an order index; a gap would leave the receiver waiting for a
  // packet that never comes.
  p.orderIndex = reliability == kReliableOrdered ? c.orderIndex++ : 0;
  p.payload.assign(payload.begin(), payload.end());
  sendTo(buildFrame(c.sequence++, p), c.host, c.port);
}

void FakeGame::sendSplit(Client& c, ByteView payload) {
  const auto frames =
      buildSplitFrames(c.sequence, c.messageIndex, c.orderIndex++, c.splitId++, payload, 1000);
  c.sequence += static_cast<std::uint32_t>(frames.size());
  c.messageIndex += static_cast<std::uint32_t>(frames.size());
  for (const Bytes& f : frames) sendTo(f, c.host, c.port);
}

void FakeGame::pingLoop(std::uint16_t port) {
  postAfter(options_.pingInterval, [this, port] {
    auto it = clients_.find(port);
    // A tick outside normal mode ends the loop for good; returning to normal does not restart it.
    if (it == clients_.end() || it->second.stopped || mode_.load() != Mode::normal) return;
    util::ByteWriter w;
    w.u8(relay::kIdConnectedPing)
        .u64be(static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count()));
    sendPacket(it->second, w.data(), kUnreliable);
    pingLoop(port);
  });
}

void FakeGame::endConnection(Client& c) {
  if (c.connected && limited()) --connections_;
  const std::string host = c.host;
  const std::uint16_t port = c.port;
  // Overwritten rather than erased, since callers up to onDatagram still hold a reference to the
  // record. generation falls back to 0, which no connection has, so a pending keepAlive tick finds
  // no match and ends.
  c = Client{};
  c.host = host;
  c.port = port;
}

void FakeGame::keepAlive(std::uint16_t port, std::uint64_t generation) {
  postAfter(std::chrono::milliseconds(1000), [this, port, generation] {
    auto it = clients_.find(port);
    // The generation tells this connection from a later one on the same port, which has a timer of
    // its own.
    if (it == clients_.end() || it->second.generation != generation || !it->second.connected) return;
    Client& c = it->second;
    const auto now = SteadyClock::now();
    // Checked once a second, so a silent peer goes at the first tick after 10 s, up to about a
    // second late. This applies in every mode, and to stopped clients too.
    if (now - c.lastHeard >= kSilentPeerTimeout) {
      ++droppedSilent_;
      endConnection(c);
      return;
    }
    if (!c.stopped && mode_.load() == Mode::normal && now - c.lastPing >= kKeepAlivePing) {
      c.lastPing = now;
      util::ByteWriter w;
      w.u8(relay::kIdConnectedPing).u64be(static_cast<std::uint64_t>(now.time_since_epoch().count()));
      sendPacket(c, w.data(), kUnreliable);
    }
    keepAlive(port, generation);
  });
}

void FakeGame::sendToClient(std::uint16_t clientPort, const std::vector<Bytes>& datagrams) {
  // A game on every address hears its local clients on loopback.
  const std::string host = options_.address == kEveryAddress ? "127.0.0.1" : options_.address;
  // Sent as given, without advancing the client's counters, so the caller picks any frame numbers.
  for (const Bytes& d : datagrams) sendTo(d, host, clientPort);
}

std::vector<std::uint16_t> FakeGame::pingingPorts() const {
  std::lock_guard lock(mutex_);
  return pingingPorts_;
}

std::vector<std::uint16_t> FakeGame::startedPorts() const {
  std::lock_guard lock(mutex_);
  return startedPorts_;
}

std::vector<Bytes> FakeGame::packetsFrom(std::uint16_t clientPort) const {
  std::lock_guard lock(mutex_);
  // find leaves the map unchanged, and a port never heard from yields an empty list.
  const auto it = packets_.find(clientPort);
  return it == packets_.end() ? std::vector<Bytes>{} : it->second;
}

}  // namespace zarn::fakes
