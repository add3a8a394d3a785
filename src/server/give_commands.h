// The give commands: ".g" gives an item stack (enchanted on request), ".ef" applies a potion
// effect by throwing a splash potion, ".xp" gives 64 bottles o' enchanting.
//
// They act through the game itself. For the owner, the fake player is moved one block above him,
// looking down, and half a second later drops the item (or throws the potion) and goes back out of
// sight; any other player is first turned to look down (a move into the game as him) and half a
// second later the drop or throw goes into the game as if he had made it.
//
// Packets (big-endian unless said):
//   drop   DROP_ITEM | 00 | item id u16 | count u8 | meta u16 | item data (u16le length 0: none)
//   throw  USE_ITEM | x u32 | y u32 | z u32 | FF | 6 x 00000000 | 438 u16 | 01 | meta u16 | 0000
// Item data of an enchanted stack: u16le N, then N bytes: a little-endian NBT compound (empty
// name) holding the list "ench" of compounds {short "id", short "lvl"}, and a closing 00 byte.
//
// Thread: the main queue (the commands run inside the chat rule; deliveries are timers on it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/main_queue.h"
#include "server/catalogue.h"
#include "server/command_context.h"
#include "server/give_checkers.h"
#include "server/injector.h"
#include "util/bytes.h"

namespace zarn::server {

// The item data of an enchanted stack, length first.
util::Bytes enchantmentItemData(const std::vector<GiveEnchantment>& enchantments);
// The drop packet; `itemData` empty for a stack without item data.
util::Bytes dropItemPacket(std::uint8_t dropItemId, std::uint16_t item, std::uint8_t count,
                           std::uint16_t meta, util::ByteView itemData = {});
// The splash-potion throw at the block of a position (cut to whole non-negative numbers).
util::Bytes throwPotionPacket(std::uint8_t useItemId, float x, float y, float z, std::uint16_t meta);

class GiveCommands {
 public:
  static constexpr double kDeliveryDelaySeconds = 0.5;

  // `ids` and `hosting` are the live tables of the active protocol entry and hosting
  // configuration. The command context the bodies are called with (its registry, chat, injector
  // and queue) must outlive this object, whose pending deliveries end with it.
  GiveCommands(Catalogue catalogue, const config::ProtocolPacketIds& ids,
               const config::HostingConfigs& hosting, PlayerMover& mover);

  void give(CommandContext& context, const CommandCall& call);
  void effect(CommandContext& context, const CommandCall& call);
  void experience(CommandContext& context, const CommandCall& call);

  // The session ended: the deliveries still on their way are dropped (their world is gone).
  void sessionEnded() { pending_.clear(); }
  std::size_t pendingDeliveries() const { return pending_.size(); }

 private:
  // Moves for the delivery now; after the delay sends the packet that `packet` makes then and
  // runs `then` (the answers).
  void deliver(CommandContext& context, const players::PlayerPtr& target, std::function<util::Bytes()> packet,
               std::function<void()> then);

  Catalogue catalogue_;
  const config::ProtocolPacketIds& ids_;
  const config::HostingConfigs& hosting_;
  PlayerMover& mover_;
  std::map<std::uint64_t, platform::TimerHandle> pending_;
  std::uint64_t nextPending_ = 0;
};

// The bodies in the command table: they run the context's give commands (nothing without them).
void giveCommand(CommandContext& context, const CommandCall& call);
void effectCommand(CommandContext& context, const CommandCall& call);
void experienceCommand(CommandContext& context, const CommandCall& call);

}  // namespace zarn::server
