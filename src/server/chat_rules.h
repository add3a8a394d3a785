// The chat rule and the command interpreter.
//
// Chat packet as read (offsets from the identifier byte, big-endian):
//   0       TEXT_PACKET
//   1       u8 type: only 1 (chat) is handled, every other type is left
//   2       u16 L, then L bytes: the source (the sender's name)
//   4 + L   u16 M, then M bytes: the message
//   6+L+M   anything further is carried along when the packet is rebuilt
//
// The rule relays chat with three changes: a player renamed at login speaks under the name the
// game knows him by, a player in a private chat reaches only his partner, and lines without a
// source (our own notices to the owner) never reach a remote player. A line whose first word
// begins with "." is a command: it is answered here and never passed on.
//
// Who commands: a remote player for his own lines (towards the game); the owner for the lines
// the game passes to the fake player (his lines reach us only that way, and copies of them on
// their way to the remote players are dropped unrun).
//
// Thread: the main queue, inside the frame processor's call from the datagram dispatcher.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/packet_rules.h"
#include "platform/main_queue.h"
#include "players/registry.h"
#include "server/chat_packets.h"
#include "server/commands.h"
#include "server/injector.h"
#include "server/permissions.h"

namespace zarn::server {

// The message split at every single space with the empty pieces removed.
std::vector<std::string> chatWords(std::string_view message);

class ChatRules final : public CommandGates {
 public:
  // Identical command lines from one sender closer than this run once.
  static constexpr double kRepeatWindowSeconds = 0.2;

  // `groups` is the permission table and `protocolOther` the active protocol entry's "other"
  // object (its "disabledCommands" and "disableReason"); both are live objects read at each use.
  // `stores` is what the commands read and change; it outlives the rules.
  ChatRules(players::PlayerRegistry& players, ChatPackets& chat, PacketInjector& injector,
            const PermissionGroups& groups, const nlohmann::json& protocolOther, platform::MainQueue& queue,
            CommandStores& stores);

  // Puts the chat rule into its slot of the processor's table.
  void install(codec::PacketRules& rules);

  codec::RuleOutcome text(codec::PacketUnderRule& p);

  bool commandAllowed(const players::PlayerPtr& record, std::string_view code,
                      std::string_view header) override;
  bool commandAllowed(const players::PlayerPtr& record, std::string_view code, std::string_view header,
                      std::string_view warning) override;

  CommandContext& context() { return context_; }

 private:
  // True when the line repeats the record's last one within the repeat window (the window then
  // starts again); otherwise the line becomes the record's last one.
  bool repeated(players::PlayerGame& record, const std::string& hex);
  codec::RuleOutcome command(codec::PacketUnderRule& p, std::string_view source, std::string_view message,
                             const std::vector<std::string>& words);
  void dispatch(const players::PlayerPtr& commander, const std::vector<std::string>& words, bool byOwner);
  std::optional<std::string> otherText(std::string_view key) const;

  players::PlayerRegistry& players_;
  ChatPackets& chat_;
  const PermissionGroups& groups_;
  const nlohmann::json& protocolOther_;
  platform::MainQueue& queue_;
  CommandContext context_;
};

}  // namespace zarn::server
