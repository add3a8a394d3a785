// The moderation commands: ".k" (kill), ".kick", ".ban" and ".unban", ".lo" (position locks),
// ".in" (invisibility) and ".pl" (the player limit). The interpreter runs their gates, except
// ".in", which shows its help to everybody and checks " IN " or " INO " itself.
//
// A ban is kept under the banned client's identifier (the 16 hex digits of his RakNet GUID).
// A player whose connection request was never seen has none; his ban is kept under
// "NAME:" and his lower-case name, which no identifier can equal, and his name still bans him.
//
// Main queue only, inside the chat rule.
#pragma once

#include <string_view>

#include "server/command_context.h"

namespace zarn::server {

// The ban list key of a player without a known client identifier.
inline constexpr std::string_view kNameBanKeyPrefix = "NAME:";

void killPlayer(CommandContext& context, const CommandCall& call);
void kickPlayer(CommandContext& context, const CommandCall& call);
void banPlayer(CommandContext& context, const CommandCall& call);
void unbanPlayer(CommandContext& context, const CommandCall& call);
void lockPlayers(CommandContext& context, const CommandCall& call);
void invisiblePlayers(CommandContext& context, const CommandCall& call);
void playerLimit(CommandContext& context, const CommandCall& call);

}  // namespace zarn::server
