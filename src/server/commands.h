// The chat commands' table: the one list of command words, their gates and headers and the bodies
// that answer them. A command is added here and nowhere else: the interpreter (chat_rules.h) finds
// the word in this table, runs its gate and calls its body. The bodies see only what they act
// through (command_context.h), never the table.
//
// Thread: the main queue, inside the chat rule.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/command_context.h"

namespace zarn::server {

enum class CommandGate {
  none,
  ownerOnly,   // anybody but the owner is told so under the command's header
  code,        // commandAllowed(code) before the body; a refused command does nothing else
  codeInBody,  // the body checks the code itself (it answers some lines before the check)
};

struct CommandEntry {
  std::string_view word;  // upper case, with its dot
  CommandGate gate;
  std::string_view code;  // for code gates, " K "
  std::string_view header;
  CommandBody body;  // none: the command's body is not in this build; its gate still answers
};

// The words in the order they are tested.
std::span<const CommandEntry> commandTable();
// The entry of an upper-case command word, or nullptr.
const CommandEntry* findCommand(std::string_view upperWord);

// The help page a ".h" line asks for: the first argument's number when it is 2 to 5, else 1.
int helpPageNumber(const std::vector<std::string>& words);
// The lines of a help page (1 to 5).
std::span<const std::string_view> helpPage(int page);

}  // namespace zarn::server
