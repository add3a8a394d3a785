/*
 * Helpers shared by the command bodies: answers pass through say to the chat packets under the
 * call's header, and findTarget joins a registry lookup to its failure notice.
 */
#include "server/command_context.h"

namespace zarn::server {

void say(CommandContext& context, const CommandCall& call, std::string_view text) {
  context.chat.clientMessage(call.commander, call.header, text);
}

void say(CommandContext& context, const CommandCall& call, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) say(context, call, line);
}

bool isWorldOwner(const players::PlayerRegistry& players, const players::PlayerPtr& record) {
  if (!record || !players.hostPlayer) return false;
  // The id test also accepts a separate record object that carries the owner's entity id.
  return record == players.hostPlayer || record->eid == players.hostPlayer->eid;
}

std::string playerNotFound(std::string_view name) {
  return "Error : Player '" + std::string(name) + "' not found.";
}

players::PlayerPtr findTarget(CommandContext& context, const CommandCall& call, std::string_view name) {
  players::PlayerPtr target = context.players.getPlayerByNAME(name);
  if (!target) say(context, call, playerNotFound(name));
  return target;
}

std::string joinWords(const std::vector<std::string>& words, std::size_t first) {
  std::string text;
  for (std::size_t i = first; i < words.size(); ++i) {
    // From index 2, {".msg", "Bob", "hi", "there"} gives "hi there"; a `first` past the end gives
    // "".
    if (i > first) text += ' ';
    text += words[i];
  }
  return text;
}

}  // namespace zarn::server
