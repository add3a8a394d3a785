// Player records of a hosted session and the connection keys that name them.
//
// Threads: every field belongs to the main queue except the voice fields, which the voice engine's
// audio thread also touches:
//   - voiceOn and voiceVolume are single values read on the audio thread: atomics.
//   - the jitter buffer (voiceRX_Array) and its read-side fields voiceRX_FrameIndex,
//     voiceRX_WaitForBufferFill and voiceRX_BufferSize are touched only while holding
//     voiceRX_ArrayLock, on either thread, for one short buffer step and never across a send.
//   - chp is written before the record is first published to the registry and never changes, so
//     the audio thread may read it without a lock.
// Records are shared (std::shared_ptr) between the registry, the audio thread's snapshot of the
// registry and a chat partner; a record therefore outlives its removal until the last holder
// lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_queue.h"
#include "platform/udp.h"
#include "players/byte_budget.h"
#include "util/bytes.h"

namespace zarn::players {

struct MCPlayer;
using PlayerPtr = std::shared_ptr<MCPlayer>;

// The path a remote player arrived on and its numeric address: the fixed-size key under which the
// dispatcher finds the record of a WiFi or peer-to-peer datagram's sender without building text.
enum class PeerPath : std::uint8_t { wifi = 1, bt = 2 };
struct PeerKey {
  platform::PeerAddress address;
  PeerPath path = PeerPath::wifi;
  bool operator==(const PeerKey&) const = default;
};
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const {
    return k.address.hash() * 31 + static_cast<std::size_t>(k.path);
  }
};

// A relay-server player's key: the sender's relay identifier (of any length) and the numeric
// address its messages come from. The registry keeps the identifier; a lookup passes a view of
// the one in the datagram, so finding the record builds no text.
struct RelayKeyView {
  std::string_view relayId;
  platform::PeerAddress address;
};
struct RelayKey {
  std::string relayId;
  platform::PeerAddress address;
};
struct RelayKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RelayKeyView& k) const {
    return std::hash<std::string_view>{}(k.relayId) * 31 + k.address.hash();
  }
  std::size_t operator()(const RelayKey& k) const { return (*this)(RelayKeyView{k.relayId, k.address}); }
};
struct RelayKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.address == b.address && std::string_view(a.relayId) == std::string_view(b.relayId);
  }
};

// One jitter buffer: 256 slots addressed by the frame index; an empty byte string marks a free
// slot (an empty voice frame is never stored, it is dropped on arrival).
using VoiceSlots = std::array<util::Bytes, 256>;

inline constexpr std::uint64_t kUnknownEid = std::numeric_limits<std::uint64_t>::max();

struct MCPlayer {
  MCPlayer() = default;
  MCPlayer(const MCPlayer&) = delete;
  MCPlayer& operator=(const MCPlayer&) = delete;

  // The game has sent this player its START_GAME: lookups and counts consider only such records.
  bool gotInfo = false;
  std::string permissions;  // permission group name
  // Talks to the local game for this player (the owner's is the fake player's socket).
  platform::UdpSocketPtr serverSocket;
  // The listening socket the player's client is reached on, shared with the path's other players.
  platform::UdpSocketPtr clientSocket;
  std::string chp;  // connection key, the record's key in the registry
  std::string clientHost;
  std::uint16_t clientPort = 0;
  bool srvClient = false;                    // reached through the relay server
  bool UDPhole = false;                      // relay player reached directly over a punched hole
  std::optional<std::string> pID;            // relay identifier
  std::optional<std::string> srvClientNick;  // nickname reported by a relay player
  std::optional<std::string> srvSes;         // web session reported by a relay player
  // Removal while no connection has started: when it is due (none: not counting down) and the
  // order in which the countdowns were (re)started, for removals due at the same moment.
  std::optional<platform::TimePoint> removeDeadline;
  std::uint64_t removeOrder = 0;
  std::optional<PeerKey> peerKey;       // set for WiFi and peer-to-peer players with a numeric address
  platform::PeerAddress clientAddress;  // clientHost and clientPort in fixed size (family 0: not numeric)
  bool registered = false;              // held by the registry (set and cleared by it)
  bool gotSocketStart = false;          // open-connection request 1 seen
  std::string clientID;                 // client GUID, 16 hex digits
  std::string UUID;                     // 32 hex digits
  std::string name;                     // unique in-game name
  std::string uname;                    // name in upper case: the key of name lookups
  std::string uoldname;                 // upper-case name logged in with, when renamed
  std::uint32_t playerID = 0;           // short player number, 0 for the owner
  std::uint64_t eid = 0;                // entity id; kUnknownEid until known
  std::uint8_t dimension = 0;
  float fx = 0.0f;
  float fy = 0.0f;
  float fz = 0.0f;
  float fyaw = 0.0f;
  float fpitch = 0.0f;
  float fbodyyaw = 0.0f;
  std::string lastMsg;  // hex text of the last chat packet (duplicate guard)
  platform::TimePoint msgTime{};
  PlayerPtr chatPlayer;  // private-chat partner; cleared when this record leaves the registry
  bool inBed = false;
  bool inOVERWORLD = false;
  bool kicked = false;
  bool sentWelcome = false;
  bool positionLocked = false;
  bool invisible = false;
  std::atomic<bool> voiceOn{false};
  bool voiceRequested = false;
  bool voiceSupported = false;
  std::string voiceStatus;  // "Off", "Not Supported", "Requested" or "On"

  // Guards voiceRX_Array, voiceRX_FrameIndex, voiceRX_WaitForBufferFill and voiceRX_BufferSize.
  // One lock for the life of the record: "a new lock" on a voice reset is the same lock, since
  // swapping a mutex that another thread may be waiting on is never safe.
  mutable std::mutex voiceRX_ArrayLock;
  std::unique_ptr<VoiceSlots> voiceRX_Array;  // none until the player's first voice frame
  std::uint8_t voiceTX_FrameIndex = 0;        // main queue only
  std::uint8_t voiceRX_FrameIndex = 0;
  bool voiceRX_WaitForBufferFill = false;
  std::uint8_t voiceRX_BufferSize = 0;
  std::atomic<std::int8_t> voiceVolume{0};  // 7 = unity

  platform::TimePoint lastBlockBreakMsg{};

  // The game has answered this player's connection (its open-connection reply 2 went out): until
  // then the record is a handshake in progress, held only for a few seconds and given a smaller
  // share of the split store.
  bool handshakeDone = false;
  // Inflating the batches this player sends towards the game (main queue only).
  ByteRateBudget inflateBudget;
};

// The source a record's datagrams come from, as the relay's bounds count it: the network address,
// over all its ports and paths, except for what the relay server passes on, which all comes from
// its one address and which it vouches for by sender id: there the id counts. A relay player over
// a punched hole speaks from an address of its own and counts by that.
std::string sourceAddress(const MCPlayer& player);
std::string sourceAddress(bool relay, bool punchedHole, std::string_view relayId, std::string_view host);

// A remote player's record as the dispatcher makes it on the player's first datagram.
struct PeerStart {
  platform::UdpSocketPtr serverSocket;  // new, connected to the game
  platform::UdpSocketPtr clientSocket;  // the socket the first datagram arrived on
  std::string key;
  std::string host;
  std::uint16_t port = 0;
  bool relay = false;                  // arrived on the relay socket
  bool punchedHole = false;            // first relay message was direct game data
  std::optional<PeerKey> peerKey;      // the fixed-size key of a WiFi or peer-to-peer player
  std::optional<std::string> relayId;  // sender identifier on the relay path
  platform::TimePoint now{};
};
PlayerPtr makePeerPlayer(PeerStart start);

// The signed-in person as the owner's record carries it; none when nobody is signed in.
struct OwnerIdentity {
  std::string id;
  std::string nickname;
  std::optional<std::string> session;
};
// The world owner's record: `fakePlayerSocket` is its serverSocket.
PlayerPtr makeOwnerPlayer(platform::UdpSocketPtr fakePlayerSocket,
                          const std::optional<OwnerIdentity>& signedIn);
// The application's own game client.
PlayerPtr makeFakePlayer();

// --- Connection keys -----------------------------------------------------------------------------
// The text under which the registry holds a record, built from the path a datagram arrived on and
// its source. The texts are fixed: they appear in split-store keys and timers.
inline constexpr std::string_view kOwnerKey = "NONE:127.0.0.1:19132";
std::string wifiKey(std::string_view host, std::uint16_t port);                           // WIFI:h:p
std::string btKey(std::string_view host, std::uint16_t port);                             // BT:h:p
std::string srvKey(std::string_view relayId, std::string_view host, std::uint16_t port);  // SRV:id:h:p

}  // namespace zarn::players
