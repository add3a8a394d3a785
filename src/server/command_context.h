// What a chat command's body acts through and is called with, and the small helpers every body
// shares (answers under the command's header, finding the player a command names). The table
// that lists the bodies is server/commands.h; a body includes this header, not the table.
//
// Every answer is a notice line sent with ChatPackets::clientMessage under the command's header.
//
// Thread: the main queue, inside the chat rule.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_queue.h"
#include "players/registry.h"
#include "server/chat_packets.h"
#include "server/injector.h"
#include "server/permissions.h"
#include "util/lendable.h"

namespace zarn::server {

// The permission gates the commands call.
class CommandGates {
 public:
  virtual ~CommandGates() = default;
  // True when `record` may use the command `code` (" K ", " KICK "); on false the refusal has
  // already been sent to `record` under `header`.
  virtual bool commandAllowed(const players::PlayerPtr& record, std::string_view code,
                              std::string_view header) = 0;
  // The same check with `warning` in place of the fixed refusal.
  virtual bool commandAllowed(const players::PlayerPtr& record, std::string_view code,
                              std::string_view header, std::string_view warning) = 0;
};

class BanList;
class GiveCommands;
class PlayerDataStore;
class VoiceCommands;
struct SessionValues;

// The stores and world values the information and moderation commands read and change. All
// belong to the application and outlive the interpreter; `ids` is the active protocol entry's
// live table and `session` the current hosting session's values (world, owner's lock and limit),
// which the running session lends.
struct CommandStores {
  const config::ProtocolPacketIds& ids;
  const PermissionGroups& groups;
  BanList& banList;
  const PlayerDataStore& playerData;
  util::Lendable<SessionValues>& session;
};

// What a command body acts through.
struct CommandContext {
  players::PlayerRegistry& players;
  ChatPackets& chat;
  PacketInjector& injector;
  CommandGates& gates;
  platform::MainQueue& queue;
  CommandStores& stores;
  // ".g", ".ef" and ".xp" (give_commands.h); they answer nothing until it is set.
  GiveCommands* give = nullptr;
  // The voice and friend commands' services (voice_commands.h); they answer nothing until it is set.
  VoiceCommands* voice = nullptr;
};

// One command line as its body sees it.
struct CommandCall {
  const players::PlayerPtr& commander;    // answered, and whose rights are tested
  const std::vector<std::string>& words;  // words[0] is the command word as typed
  std::size_t argc;                       // words.size() - 1
  bool byOwner;             // the owner's own line (it reached us on its way to the fake player)
  std::string_view header;  // the command's header, "[Help]"
};

using CommandBody = void (*)(CommandContext& context, const CommandCall& call);

// A notice to the commander under the command's header; several, in order.
void say(CommandContext& context, const CommandCall& call, std::string_view text);
void say(CommandContext& context, const CommandCall& call, std::initializer_list<std::string_view> lines);
// The world owner: the owner's record, or a record with the owner's entity id.
bool isWorldOwner(const players::PlayerRegistry& players, const players::PlayerPtr& record);
// "Error : Player '<name>' not found."
std::string playerNotFound(std::string_view name);
// The player `name` names (a short player number or a name in any letter case); when there is
// none, the commander has been told so.
players::PlayerPtr findTarget(CommandContext& context, const CommandCall& call, std::string_view name);
// The words from `first` on, joined by single spaces; "" when there are none.
std::string joinWords(const std::vector<std::string>& words, std::size_t first);

}  // namespace zarn::server
