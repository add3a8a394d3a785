// The information and chat commands: ".l" (the player list), ".i" (the world's settings), ".c"
// (coordinates), ".msg" (one private line), ".chat" (a private chat) and the owner's ".sp"
// (permission groups). The interpreter runs their gates; each body answers the commander under
// the command's header unless it names another recipient.
//
// Main queue only, inside the chat rule.
#pragma once

#include "server/command_context.h"

namespace zarn::server {

void listPlayers(CommandContext& context, const CommandCall& call);
void worldInfo(CommandContext& context, const CommandCall& call);
void coordinates(CommandContext& context, const CommandCall& call);
void privateMessage(CommandContext& context, const CommandCall& call);
void privateChat(CommandContext& context, const CommandCall& call);
void setPermissions(CommandContext& context, const CommandCall& call);

}  // namespace zarn::server
