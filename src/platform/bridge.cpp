/*
 * Reads command arguments leniently and routes each command to the handler stored under its
 * action, running it synchronously on the caller's thread.
 */
#include "platform/bridge.h"

#include "platform/json_text.h"

namespace zarn::platform {

std::optional<std::string> BridgeCommand::arg(std::size_t i) const {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return std::nullopt;
  return args[i].get<std::string>();
}

std::optional<std::string> BridgeCommand::argText(std::size_t i) const {
  // A JSON null counts as missing. For the arguments [5, null], argText(0) gives "5" where arg(0)
  // gives nothing.
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::nullopt;
  // Strings are returned as they are; written out as JSON they would gain quotes.
  if (args[i].is_string()) return args[i].get<std::string>();
  return jsonText(args[i]);
}

void CommandRouter::add(std::string action, Handler handler) {
  handlers_[std::move(action)] = std::move(handler);
}

bool CommandRouter::has(std::string_view action) const {
  return handlers_.find(action) != handlers_.end();
}

bool CommandRouter::dispatch(const BridgeCommand& command) const {
  auto it = handlers_.find(command.action);
  if (it == handlers_.end()) return false;
  it->second(command);
  return true;
}

std::vector<std::string> CommandRouter::actions() const {
  std::vector<std::string> out;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

}  // namespace zarn::platform
