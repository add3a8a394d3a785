// The script bridge between the pages and the native side.
//
// Page commands arrive as (callback id, action, argument array) and are dispatched by the
// CommandRouter to the handler that the owning subsystem registered. The native side talks back
// through a ScriptSink: answerCommand for a command's callback, evaluateScript for a script text.
// Both leave in the order they were issued, on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

struct BridgeCommand {
  std::int64_t callbackId = 0;
  std::string action;
  nlohmann::json args = nlohmann::json::array();

  // Argument i as text; a missing argument or one that is not a string gives nullopt.
  std::optional<std::string> arg(std::size_t i) const;
  // Argument i as text, numbers and booleans written out as JSON; missing gives nullopt.
  std::optional<std::string> argText(std::size_t i) const;
};

class ScriptSink {
 public:
  virtual ~ScriptSink() = default;
  virtual void evaluateScript(std::string script) = 0;
  // Status OK with an optional message.
  virtual void answerCommand(std::int64_t callbackId, std::optional<std::string> message = std::nullopt) = 0;
};

class CommandRouter {
 public:
  using Handler = std::function<void(const BridgeCommand&)>;

  // Registers the handler for an action; a second registration of the same action replaces the first.
  void add(std::string action, Handler handler);
  bool has(std::string_view action) const;
  // Runs the handler; false when no subsystem owns the action.
  bool dispatch(const BridgeCommand& command) const;
  std::vector<std::string> actions() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace zarn::platform
