// The world rules: packet rules that enforce the host's rules in the running world and keep our
// picture of the players up to date (who is in the overworld, where everybody stands, position
// locks, invisibility, adventure mode, forbidden items, the fake player's respawn and sleeping).
//
// Offsets below count from the packet's identifier byte; fields are big-endian, entity ids u64.
//
//   REMOVE_PLAYER    eid @1
//   MOVE_PLAYER      eid @1, f32 x @9, y @13, z @17, yaw @21, body yaw @25, pitch @29
//   REMOVE_BLOCK     u32 x @9, u32 z @13, u8 y @17
//   USE_ITEM (>=43)  u32 x @1, y @5, z @9, u8 face @13, u16 item id @38, u16 item meta @41
//   PLAYER_ACTION    eid @1, u32 action @9 (>= 13 bytes)
//   ADVENTURE_SET.   u32 flags @1
//   ENTITY_EVENT     eid @1, u8 event @9
//   SET_ENTITY_DATA  eid @1, entity metadata from @9 to the end (>= 12 bytes)
//
// A packet shorter than the fields its rule reads is left as it came.
//
// Thread: the main queue, inside the frame processor's call from the datagram dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "codec/packet_rules.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/main_queue.h"
#include "players/registry.h"
#include "server/chat_packets.h"
#include "server/injector.h"
#include "server/session_control.h"
#include "util/bytes.h"
#include "util/lendable.h"

namespace zarn::server {

// Entity metadata as a map from the key ("%02X") to a text. Each entry is one byte (type in the
// upper 3 bits, key in the lower 5) and a value:
//   0: 1 byte   1: 2 bytes   2, 3: 4 bytes   6, 7: 12 bytes    -> upper-case hex digits
//   4: u16le length, that many bytes                           -> the bytes as UTF-8 text
//   5: u16le id; unless 0xFFFF, 4 more bytes whose last must be 0 (else the reading ends)
//                                                              -> nothing stored
// The reading ends at 0x7F, at the end of the data, and at an entry that runs past the end (not
// stored). A text that is not well-formed UTF-8 is not stored and the reading goes on. A later
// entry replaces an earlier one with the same key.
std::map<std::string, std::string> processPlayerMetaData(util::ByteView metadata);

// The first forbidden item of a hosting configuration's "preventItems" whose "id" is `id` and
// whose "meta" is "all" or `meta` (numbers as JSON numbers or as text); nullptr when none is.
const nlohmann::json* findPreventedItem(const nlohmann::json& preventItems, std::int64_t id,
                                        std::int64_t meta);
// A forbidden item's "name", empty when it has none.
std::string preventedItemName(const nlohmann::json& item);

// The running session's values (server/session_events.h).
struct SessionValues;

class WorldRules {
 public:
  // The fake player stays this many seconds away while everybody sleeps.
  static constexpr std::int32_t kSleepSeconds = 20;
  // One adventure-mode warning per player in this many seconds.
  static constexpr double kBlockBreakWarningSeconds = 10.0;

  // Everything here outlives the rules; `ids` and `hosting` are the live tables of the active
  // protocol entry and hosting configuration.
  struct Parts {
    players::PlayerRegistry& players;
    PacketInjector& injector;
    // Moves towards the player's client (the fake player's into the game); the record keeps them.
    PlayerMover& mover;
    // The fake player's receive time-out.
    SessionControl& session;
    // The running session's values: its owner's lock holds every player but the owner in place.
    const util::Lendable<SessionValues>& values;
    ChatPackets& chat;
    const config::ProtocolPacketIds& ids;
    const config::HostingConfigs& hosting;
    platform::MainQueue& queue;
  };

  explicit WorldRules(Parts parts);

  // Puts the eight rules into their slots of the processor's table.
  void install(codec::PacketRules& rules);

  codec::RuleOutcome removePlayer(codec::PacketUnderRule& p);
  codec::RuleOutcome movePlayer(codec::PacketUnderRule& p);
  codec::RuleOutcome removeBlock(codec::PacketUnderRule& p);
  codec::RuleOutcome useItem(codec::PacketUnderRule& p);
  codec::RuleOutcome playerAction(codec::PacketUnderRule& p);
  codec::RuleOutcome adventureSettings(codec::PacketUnderRule& p);
  codec::RuleOutcome entityEvent(codec::PacketUnderRule& p);
  codec::RuleOutcome setEntityData(codec::PacketUnderRule& p);

 private:
  bool isFakePlayer(std::uint64_t eid) const;
  bool isOwner(const players::MCPlayer& record) const;
  // Every player but the owner is held in place.
  bool globalLock() const;
  // From a remote player, a packet about an entity that is somebody else's (another record, or
  // the fake player) is not his to send.
  bool namesSomeoneElse(const codec::PacketUnderRule& p, std::uint64_t eid) const;
  // UPDATE_BLOCK to the player's client, one record:
  //   UPDATE_BLOCK | count u32 (1) | x u32 | z u32 | y u8 | flags u8 | block u8
  void sendUpdateBlock(const players::PlayerPtr& player, std::uint32_t x, std::uint32_t z, std::uint8_t y,
                       std::uint8_t flags, std::uint8_t block);
  // The fake player above the owner's x and z, out of sight.
  void fakePlayerFollowsOwner();
  // A player who used a prevented item is thrown out; the owner and the console are told.
  void kickForPreventedItem(const players::PlayerPtr& player, const std::string& itemName);

  players::PlayerRegistry& players_;
  PacketInjector& injector_;
  PlayerMover& mover_;
  SessionControl& session_;
  const util::Lendable<SessionValues>& values_;
  ChatPackets& chat_;
  const config::ProtocolPacketIds& ids_;
  const config::HostingConfigs& hosting_;
  platform::MainQueue& queue_;
};

}  // namespace zarn::server
