// A scripted stand-in for the local game hosting a world: speaks enough RakNet on a loopback UDP
// port to take a client through the login and to carry game packets between its clients.
//
//   0x01/0x02 unconnected ping  -> 0x1C pong with an MCPE-style text
//   0x05 open connection req 1  -> 0x06 reply 1 (0x19 incompatible protocol version when the
//                                  request's RakNet protocol is not kRakNetProtocolVersion)
//   0x07 open connection req 2  -> 0x08 reply 2 (0x12 already connected from a port that holds a
//                                  connection: the connection stays)
//   0x15 disconnection          -> the port's connection ends
//   every data frame            -> acknowledged at once (0xC0)
//   0x09 connection request     -> 0x10 connection request accepted (in a frame)
//   0x00 connected ping         -> 0x03 connected pong
//   a batch after a connection  -> START_GAME (wrapped, 47 bytes) and PLAY_STATUS 3, then a
//                                  connected ping to that client every pingInterval
//   any other game packet       -> relayed, in a frame of its own, to the other clients that
//                                  have connected (split when the original was)
//
// Modes change what it answers; refuse() closes its port so that the peer's datagrams are
// refused. Everything it receives is recorded (UdpPeer::seen()).
//
// With a connection limit (Options::maxConnections) it keeps its connections as RakNet does: a
// connection counts from its accepted connection request until the peer's disconnection
// notification (0x15) or 10 s in which the peer sent nothing at all; when they are all taken, a
// request 2 is answered with 0x14 (no free incoming connections) and so is a connection request
// (in a frame); and every connected peer is sent a connected ping every 5 s, whether it has logged
// in or not (in place of the pings after START_GAME).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "fakes/raknet_frames.h"
#include "fakes/udp_peer.h"

namespace zarn::fakes {

class FakeGame : public UdpPeer {
 public:
  enum class Mode {
    normal,
    silent,                     // answers nothing at all
    refusingPong,               // pongs with a text that does not admit the fake player
    silentAtConnectionRequest,  // answers the unconnected part, then nothing from 0x09 on
    stopAfterLogin,             // after START_GAME: no acknowledgements, no pings, nothing
  };

  // Where the game's world listens as the real game's RakNet binds it: every address, with
  // SO_BROADCAST and without address reuse (which is how UdpPeer binds any address).
  static constexpr const char* kEveryAddress = "0.0.0.0";

  struct Options {
    std::string address = "127.0.0.1";  // kEveryAddress: as the real game
    std::uint16_t port = 0;
    Mode mode = Mode::normal;
    std::string pongText = "MCPE;Fake world;45;0.14.0;1;8";
    std::string refusingPongText = "MCPE;;45;0.14.0;0;8";
    std::chrono::milliseconds pingInterval{1000};
    // The world's owner. The first client to start (the host's own client) is sent a player list
    // naming him, and an ADD_PLAYER for every client that starts after it. Empty: neither.
    std::string ownerName;
    // 1 (client outdated) or 2 (server outdated): the first login is answered with this play
    // status instead of the start of the game; the next login starts it.
    std::uint32_t refuseFirstLogin = 0;
    // The incoming connections the game admits at once (the fake player's among them); 0: no
    // limit, and none of RakNet's bookkeeping of connections described above.
    std::size_t maxConnections = 0;
  };
  static constexpr std::chrono::milliseconds kKeepAlivePing{5000};
  static constexpr std::chrono::milliseconds kSilentPeerTimeout{10000};

  static constexpr std::uint8_t kRakNetProtocolVersion = 7;
  static constexpr std::uint8_t kWrapper = 0x8E;
  static constexpr std::uint8_t kBatch = 0x92;
  static constexpr std::uint8_t kStartGame = 0x95;
  static constexpr std::uint8_t kPlayStatus = 0x90;
  static constexpr std::uint8_t kLogin = 0x8F;
  static constexpr std::uint8_t kAddPlayer = 0x96;
  static constexpr std::uint8_t kPlayerList = 0xC3;
  static constexpr std::uint64_t kOwnerEntityId = 1;

  FakeGame();
  explicit FakeGame(Options options);
  ~FakeGame() override;

  void setMode(Mode mode) { mode_ = mode; }
  // Closes the game's port: later datagrams to it are refused.
  void refuse() { closeSocket(); }

  // Sends datagrams to one client (by its source port on 127.0.0.1), from the I/O thread.
  void sendToClient(std::uint16_t clientPort, const std::vector<Bytes>& datagrams);

  // Source ports that sent an unconnected ping, in order of first ping.
  std::vector<std::uint16_t> pingingPorts() const;
  // The ports that were sent START_GAME.
  std::vector<std::uint16_t> startedPorts() const;
  // The game packets (joined payloads of data frames) a client port sent.
  std::vector<Bytes> packetsFrom(std::uint16_t clientPort) const;
  // The connections held now (with a connection limit), and how many were ended by the peer's
  // disconnection notification and by its silence.
  std::size_t connections() const { return connections_.load(); }
  std::size_t closedByPeer() const { return closedByPeer_.load(); }
  std::size_t droppedSilent() const { return droppedSilent_.load(); }

  // Every client gets an entity id of its own, from kFirstEntityId on in the order they start.
  static constexpr std::uint64_t kFirstEntityId = 0x42;
  static Bytes startGamePacket(std::uint64_t entityId = kFirstEntityId);
  static Bytes playStatusPacket(std::uint32_t status);
  // PLAYER_LIST (add) with one entry: the owner under kOwnerEntityId.
  static Bytes playerListPacket(const std::string& ownerName);
  // ADD_PLAYER of a client at the start position, facing yaw 90, body yaw 45, pitch -10.
  static Bytes addPlayerPacket(std::uint64_t entityId);

 protected:
  void onDatagram(const SeenDatagram& d) override;

 private:
  struct Client {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t sequence = 0;
    std::uint32_t messageIndex = 0;
    std::uint32_t orderIndex = 0;
    std::uint16_t splitId = 0;
    bool connected = false;
    bool started = false;
    bool stopped = false;
    SplitJoiner joiner;
    SteadyClock::time_point lastHeard{};
    SteadyClock::time_point lastPing{};
    std::uint64_t generation = 0;  // counts the connections of this port
  };

  void onFrame(Client& c, const SeenDatagram& d);
  void onPacket(Client& c, const Bytes& payload, bool wasSplit);
  void sendPacket(Client& c, ByteView payload, std::uint8_t reliability = kReliableOrdered);
  void sendSplit(Client& c, ByteView payload);
  void pingLoop(std::uint16_t port);
  bool limited() const { return options_.maxConnections != 0; }
  bool full() const { return limited() && connections_.load() >= options_.maxConnections; }
  // The connection ends: the port starts afresh.
  void endConnection(Client& c);
  // Once a second for a connection of a limited game: the connected ping, and the silence check.
  void keepAlive(std::uint16_t port, std::uint64_t generation);
  Bytes pong(ByteView ping, const std::string& text) const;

  Options options_;
  std::atomic<Mode> mode_;
  const std::uint64_t guid_ = 0x1122334455667788ULL;

  // I/O thread only.
  std::map<std::uint16_t, Client> clients_;
  bool refusedLogin_ = false;
  std::uint64_t generations_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> closedByPeer_{0};
  std::atomic<std::size_t> droppedSilent_{0};

  mutable std::mutex mutex_;  // guards the lists below
  std::vector<std::uint16_t> pingingPorts_;
  std::vector<std::uint16_t> startedPorts_;
  std::map<std::uint16_t, std::vector<Bytes>> packets_;
};

}  // namespace zarn::fakes
