// The packet rules that follow a player's life in a hosted world, and the session values they keep.
//
//   0x09 connection request    every direction   bytes 1-8 become the player's client identifier
//   0x00 connected ping        to the fake player the fake player answers it, twice
//   LOGIN                      towards the game  bans, player limit, unique name, login rewrite
//   PLAY_STATUS                to a player       welcome lines, group, player number
//                              to the fake player fall-back to the next protocol entry (1, 2),
//                                                out of sight and the owner's greeting (3)
//   START_GAME                 to either         world values, entity id, dimension, position
//   PLAYER_LIST                to the fake player the owner's name, UUID and entity id
//   ADD_PLAYER                 to the fake player a player's position
//   0x03 connected pong        towards the game  an answer to our own ping of a leave's check
//                                                goes no further
//   0x15 disconnection         to the fake player ends the session (stop)
//                              towards the game  held: a check asks his client whether it was his
//                                                (players/leave_check.h); once it was, he leaves
//                                                (record and partners) and the game is told
//
// Offsets in the layouts below count from the packet's identifier byte; fields are big-endian.
//
// The rules act through the relay: its injector, its mover and the session control (the session's
// end, the fake player's login step, spoken notices, voice-off relay messages, the hosting page
// refresh). One timer runs to the earliest step of the leave checks that the records keep.
//
// Main queue only: the rules run inside the frame processor, in the datagram callbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "codec/packet_rules.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/main_queue.h"
#include "players/registry.h"
#include "server/ban_list.h"
#include "server/chat_packets.h"
#include "server/injector.h"
#include "server/player_data.h"
#include "server/session_control.h"
#include "util/bytes.h"
#include "util/lendable.h"
#include "util/once_per_key.h"

namespace zarn::server {

// The entity id the game gives the world's owner in its player list: all ones above, 1 below.
inline constexpr std::uint64_t kOwnerListEid = 0xFFFFFFFF00000001ULL;
// The relay message type that turns a player's voice off.
inline constexpr std::uint8_t kSrvVoiceOff = 17;
// The fake player's login name; a remote player who logs in with it plays as "steve".
inline constexpr std::string_view kFakePlayerLoginKey = "zarnpe";
inline constexpr std::string_view kReservedNameStandIn = "steve";

inline constexpr std::string_view kBannedText = "Sorry, you are banned from this server";
inline constexpr std::string_view kServerFullText = "Sorry, this server is full.";

// Values of one hosting session that these rules write. Each session owns its own and lends them
// to the rules while it runs (SessionEvents::lendValues); the player numbers are kept with the
// session's records (PlayerRegistry::lastPlayerId).
struct SessionValues {
  std::int32_t worldSeed = 0;
  std::int32_t worldGenerator = 0;
  std::int32_t worldGameMode = 0;
  // The owner's lock and limit, restored from his file of this world.
  OwnerWorldSettings owner;
};

class SessionEvents {
 public:
  // Everything here outlives this object; `switches` and `protocol` are the live ones.
  struct Parts {
    players::PlayerRegistry& players;
    PacketInjector& injector;
    PlayerMover& mover;
    SessionControl& session;
    ChatPackets& chat;
    const BanList& banList;
    const PlayerDataStore& playerData;
    config::ProtocolState& protocol;
    const config::HostingSwitches& switches;
    const util::Bytes& voiceControlPayload;
    platform::MainQueue& queue;
  };

  explicit SessionEvents(Parts parts);
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // Installs the nine rules in the processor's table.
  void registerRules(codec::PacketRules& rules);

  // What the rules ask of the running session (the application's, or a test's recorder).
  SessionControl& session() { return session_; }
  // The running session's values (outside a session, a set of their own).
  SessionValues& values() { return *values_; }
  const SessionValues& values() const { return *values_; }
  util::Lendable<SessionValues>& lendableValues() { return values_; }
  // A session starts with its own values, and takes them back when it ends.
  void lendValues(SessionValues& values) { values_.lend(values); }
  void giveBackValues() { values_.giveBack(); }

  // Set when the game refused the fake player as too old or too new and peVersion was replaced;
  // the listing's upkeep clears it once it has told the web service. Kept across sessions.
  bool peVersionChanged() const { return peVersionChanged_; }
  void clearPeVersionChanged() { peVersionChanged_ = false; }

  // The rules, one per packet identifier.
  codec::RuleOutcome connectionRequest(codec::PacketUnderRule& p);
  codec::RuleOutcome connectedPing(codec::PacketUnderRule& p);
  codec::RuleOutcome connectedPong(codec::PacketUnderRule& p);
  codec::RuleOutcome login(codec::PacketUnderRule& p);
  codec::RuleOutcome playStatus(codec::PacketUnderRule& p);
  codec::RuleOutcome startGame(codec::PacketUnderRule& p);
  codec::RuleOutcome playerList(codec::PacketUnderRule& p);
  codec::RuleOutcome addPlayer(codec::PacketUnderRule& p);
  codec::RuleOutcome disconnectionNotification(codec::PacketUnderRule& p);

  // A player's file (his group; for the owner also the lock and the limit) for the current world.
  bool loadPlayerData(const players::PlayerPtr& player);
  // A way in (`path`, as the hosting notice names it: "Bluetooth") opened after the owner's
  // hosting notice: he is told of it in the game.
  void hostingAdded(std::string_view path);

 private:
  // Login admission: the ban list, the player limit, a name nobody else plays under.
  bool refusedByBan(const players::PlayerPtr& player, std::string_view baseName, std::string_view loginKey);
  bool refusedByLimit(const players::PlayerPtr& player, std::string_view baseName);
  std::string uniqueName(const players::PlayerPtr& player, const std::string& baseName) const;

  void playerSpawned(const players::PlayerPtr& player);
  void fakePlayerRefused(std::string_view spokenKey, std::string_view versionKey);
  void fakePlayerSpawned();
  void sendWelcomeLines(const players::PlayerPtr& to, bool forOwner);
  void remotePlayerLeft(const players::PlayerPtr& player);
  // The leave checks whose step is due: a challenge sent, or the verdict acted on.
  void leaveChecksDue();
  // The timer runs to the earliest step of any check (it only ever moves earlier here).
  void armLeaveTimer(const players::MCPlayer& player);

  std::optional<std::string> other(std::string_view key) const { return protocol_.otherText(key); }
  bool isOwner(const players::PlayerPtr& p) const { return p && p == players_.hostPlayer; }

  players::PlayerRegistry& players_;
  PacketInjector& injector_;
  PlayerMover& mover_;
  SessionControl& session_;
  ChatPackets& chat_;
  const BanList& banList_;
  const PlayerDataStore& playerData_;
  config::ProtocolState& protocol_;
  const config::HostingSwitches& switches_;
  const util::Bytes& voiceControlPayload_;
  util::Lendable<SessionValues> values_;
  bool peVersionChanged_ = false;
  platform::MainQueue& queue_;
  platform::TimerHandle leaveTimer_;
  platform::TimePoint leaveTimerAt_{};
  // The time values of the challenges: nobody off the player's path may guess them.
  std::mt19937_64 nonces_{std::random_device{}()};
  // A leave that was not his is told once a minute per player.
  util::OncePerKey strayLeaveLines_{std::chrono::minutes(1), 1024};
};

// The name a login plays under before the unique-name step: every space made "_", and "_" put in
// front of a name of decimal digits only (the empty name included).
std::string loginBaseName(std::string_view name);
// Where a player is connected from, for the console: "host:port over the network".
std::string playerOrigin(const players::MCPlayer& player);

}  // namespace zarn::server
