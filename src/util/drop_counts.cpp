/*
 * Turns the counts of dropped datagrams into report lines. DropReport::due compares each reason's
 * running count with the one it last told and words the difference with the table here. A line
 * returned is already marked as told, so the caller has to put it out or it is lost.
 */
#include "util/drop_counts.h"

namespace zarn::util {

namespace {
struct Names {
  std::string_view key;
  std::string_view text;
};
// Looked up by the enumerator's number, so the rows must keep the order of DropReason. With a row
// too few this still compiles and the last reason has empty texts.
constexpr std::array<Names, kDropReasonCount> kNames{{
    {"noRecord", "no record for the sender"},
    {"sourceBounds", "the source is past its bounds"},
    {"notAConnectionStart", "a new source that neither connects nor pings"},
    {"heldBack", "a connection held back after a timed-out handshake"},
    {"noPlace", "every place is held by a player in the world"},
    {"untrustedSender", "a relay message from an address that cannot speak for its sender"},
    {"badProbe", "a punch probe nobody asked for"},
    {"punchTarget", "a punch request towards an address never probed"},
    {"punchRate", "a punch request past the probes its target or joiner may get"},
    {"foreignGamePort", "a local datagram not from the game's port"},
    {"switchedOff", "the path is switched off"},
    {"unreadable", "unreadable"},
    {"ruleVerdict", "kept back by a rule"},
    {"leaveHeld", "a leave held while its sender is asked"},
    {"leaveCheckAnswer", "an answer to a leave's check"},
    {"refusalWithheld", "a full game's refusal, its retry let in"},
    {"placeReserved", "a request while a freed place waits for its newcomer"},
    {"splitBudget", "past the split budget"},
    {"truncated", "cut short"},
    {"sendFailed", "the send failed"},
}};
}  // namespace

std::string_view dropReasonText(DropReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  // A number outside the table gives an empty text instead of reading past the end.
  return i < kDropReasonCount ? kNames[i].text : std::string_view{};
}

std::string_view dropReasonKey(DropReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  return i < kDropReasonCount ? kNames[i].key : std::string_view{};
}

std::uint64_t DropCounts::total() const {
  std::uint64_t sum = 0;
  for (const std::uint64_t c : counts_) sum += c;
  return sum;
}

std::vector<std::string> DropReport::due(const DropCounts& counts, Clock::time_point now) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kDropReasonCount; ++i) {
    const auto reason = static_cast<DropReason>(i);
    const std::uint64_t c = counts.count(reason);
    if (c == told_[i]) continue;
    // A reason's first line goes out at once, later ones at least kInterval apart. Drops passed
    // over here are not lost, because told_ stays as it was: with 5 told and 12 counted, the next
    // line says 7, and 12 in all.
    if (everTold_[i] && now - toldAt_[i] < kInterval) continue;
    lines.push_back("dropped " + std::to_string(c - told_[i]) + " datagram(s) in the last minute: " +
                    std::string(dropReasonText(reason)) + " (" + std::to_string(c) + " in all)");
    told_[i] = c;
    toldAt_[i] = now;
    everTold_[i] = true;
  }
  return lines;
}

}  // namespace zarn::util
