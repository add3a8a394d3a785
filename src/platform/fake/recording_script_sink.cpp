/*
 * Appends scripts and answers to one list, so an entry's index is its place in the order of issue.
 * scripts() and answers() return copies of one kind and lose those places, while findScript() and
 * findAnswer() give indexes into the whole list that can be compared with each other.
 */
#include "platform/fake/recording_script_sink.h"

namespace zarn::platform::fake {

void RecordingScriptSink::evaluateScript(std::string script) {
  Entry e;
  e.kind = Entry::Kind::script;
  e.script = std::move(script);
  entries_.push_back(std::move(e));
}

void RecordingScriptSink::answerCommand(std::int64_t callbackId, std::optional<std::string> message) {
  Entry e;
  e.kind = Entry::Kind::answer;
  e.callbackId = callbackId;
  // An answer without a message stays distinct from one with an empty message.
  e.message = std::move(message);
  entries_.push_back(std::move(e));
}

std::vector<std::string> RecordingScriptSink::scripts() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.kind == Entry::Kind::script) out.push_back(e.script);
  return out;
}

std::vector<RecordingScriptSink::Entry> RecordingScriptSink::answers() const {
  std::vector<Entry> out;
  for (const auto& e : entries_)
    if (e.kind == Entry::Kind::answer) out.push_back(e);
  return out;
}

std::optional<std::size_t> RecordingScriptSink::findScript(std::string_view part) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].kind == Entry::Kind::script && entries_[i].script.find(part) != std::string::npos)
      return i;
  return std::nullopt;
}

std::optional<std::size_t> RecordingScriptSink::findAnswer(std::int64_t callbackId) const {
  // With script, answer, script recorded, the answer is found at 1, not 0.
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].kind == Entry::Kind::answer && entries_[i].callbackId == callbackId) return i;
  return std::nullopt;
}

}  // namespace zarn::platform::fake
