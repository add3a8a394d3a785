// A script sink for tests: scripts and answers land in one list in the order they were issued, so
// a test can check that an answer came after a script (as the page would see them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.h"

namespace zarn::platform::fake {

class RecordingScriptSink final : public ScriptSink {
 public:
  struct Entry {
    enum class Kind { script, answer };
    Kind kind = Kind::script;
    std::string script;                  // Kind::script
    std::int64_t callbackId = 0;         // Kind::answer
    std::optional<std::string> message;  // Kind::answer
    bool operator==(const Entry&) const = default;
  };

  void evaluateScript(std::string script) override;
  void answerCommand(std::int64_t callbackId, std::optional<std::string> message = std::nullopt) override;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> scripts() const;
  std::vector<Entry> answers() const;
  // Index in entries() of the first script that contains `part`, if any.
  std::optional<std::size_t> findScript(std::string_view part) const;
  // Index in entries() of the first answer for that callback id, if any.
  std::optional<std::size_t> findAnswer(std::int64_t callbackId) const;
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace zarn::platform::fake
