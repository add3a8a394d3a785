#include "server/chat_rules.h"

#include <algorithm>

#include "util/bytes.h"
#include "util/hex.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

using codec::PacketUnderRule;
using codec::RuleOutcome;

constexpr std::uint8_t kChatType = 1;
constexpr std::string_view kNoPermission = "Error : You do not have permission to use this command.";
constexpr std::string_view kOwnerOnly = "Error : Only the world owner can use this command!";

}  // namespace

std::vector<std::string> chatWords(std::string_view message) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= message.size()) {
    const std::size_t end = std::min(message.find(' ', start), message.size());
    if (end > start) words.emplace_back(message.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

ChatRules::ChatRules(players::PlayerRegistry& players, ChatPackets& chat, PacketInjector& injector,
                     const PermissionGroups& groups, const nlohmann::json& protocolOther,
                     platform::MainQueue& queue, CommandStores& stores)
    : players_(players),
      chat_(chat),
      groups_(groups),
      protocolOther_(protocolOther),
      queue_(queue),
      context_{players, chat, injector, *this, queue, stores} {}

void ChatRules::install(codec::PacketRules& rules) {
  rules.setRule(codec::RuleSlot::text, [this](PacketUnderRule& p) { return text(p); });
}

std::optional<std::string> ChatRules::otherText(std::string_view key) const {
  if (!protocolOther_.is_object()) return std::nullopt;
  const auto it = protocolOther_.find(key);
  if (it == protocolOther_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool ChatRules::repeated(players::PlayerGame& record, const std::string& hex) {
  const platform::TimePoint now = queue_.now();
  const bool repeat = !record.lastMsg.empty() &&
                      now - record.msgTime < platform::seconds(kRepeatWindowSeconds) && record.lastMsg == hex;
  record.msgTime = now;
  if (!repeat) record.lastMsg = hex;
  return repeat;
}

RuleOutcome ChatRules::text(PacketUnderRule& p) {
  const util::ByteView packet = p.packet();
  const bool toGame = p.direction() == codec::DirectionToServer;
  util::ByteReader r(packet);
  r.u8();
  const std::uint8_t type = r.u8();
  // What cannot be read as a line: towards the game it is dropped (the game could read it some
  // other way), from the game it goes on as it came.
  const RuleOutcome unreadable = toGame ? RuleOutcome::dropped : RuleOutcome::left;
  if (!r.ok()) return p.partial() ? p.needWhole() : unreadable;
  // A client only ever sends chat; any other type from a player is kept from the game rather than
  // passed on unchecked.
  if (type != kChatType) return toGame ? RuleOutcome::dropped : RuleOutcome::left;
  const util::ByteView sourceBytes = r.bytes(r.u16be());
  const std::size_t afterSource = r.offset();
  const std::uint16_t messageLength = r.u16be();
  if (!r.ok()) return p.partial() ? p.needWhole() : unreadable;
  // The beginning of a split line may hold only the beginning of its message.
  const bool cutShort = messageLength > r.remaining();
  if (cutShort && !p.partial()) return unreadable;
  const util::ByteView messageBytes = r.bytes(cutShort ? r.remaining() : messageLength);
  // Read as valid text (as the login's name is), so that names typed here find their players; the
  // packet itself goes on as it came unless it is rebuilt below.
  std::string source = util::validUtf8(util::asString(sourceBytes));
  const std::string message = util::validUtf8(util::asString(messageBytes));
  const std::vector<std::string> words = chatWords(message);

  bool renamed = false;
  if (p.direction() == codec::DirectionToServer) {
    const players::MCPlayer& sender = p.player();
    if (!sender.uoldname.empty() && sender.uoldname == util::utf8ToUpper(source)) {
      source = sender.name;
      renamed = true;
    }
  }

  // Whether a cut line is a command shows in its first word; a command runs on the whole line.
  if (cutShort && words.empty()) return p.needWhole();
  if (!words.empty() && words.front().starts_with('.')) {
    if (cutShort) return p.needWhole();
    return command(p, source, message, words);
  }

  if (source.empty()) return RuleOutcome::dropped;

  const players::PlayerPtr speaker = players_.getPlayerByNAME(source);
  const players::PlayerPtr partner = speaker ? speaker->chatPlayer : nullptr;
  // A private line tells both partners its whole text.
  if (partner && cutShort) return p.needWhole();
  if (!partner) {
    if (!renamed || source.size() > 0xFFFF) return RuleOutcome::left;
    util::ByteWriter w(packet.size() + source.size());
    w.u8(packet[0]).u8(packet[1]).u16be(static_cast<std::uint16_t>(source.size())).text(source);
    w.bytes(packet.subspan(afterSource));
    p.setPacket(w.take());
    return RuleOutcome::changed;
  }

  const bool ownersLine = p.direction() == codec::DirectionToFakePlayer && speaker == players_.hostPlayer;
  if (p.direction() != codec::DirectionToServer && !ownersLine) return RuleOutcome::dropped;
  // A remote player speaks only for himself: a private line naming someone else as its source
  // would put words in that player's mouth.
  if (p.direction() == codec::DirectionToServer && speaker != p.playerPtr()) return RuleOutcome::dropped;
  if (repeated(*speaker, util::stringWithHexFromData(packet))) return RuleOutcome::dropped;
  if (p.direction() == codec::DirectionToServer)
    chat_.clientMessage(p.playerPtr(), "[Chat]", "-> (" + partner->name + ") " + message);
  chat_.clientMessage(partner, "[Chat]", "<- (" + speaker->name + ") " + message);
  return RuleOutcome::dropped;
}

RuleOutcome ChatRules::command(PacketUnderRule& p, std::string_view source, std::string_view message,
                               const std::vector<std::string>& words) {
  // Towards a remote player this is the owner's line passed on by the game; it ran on its way
  // to the fake player.
  if (p.direction() == codec::DirectionToClient) return RuleOutcome::dropped;
  const bool byOwner = p.direction() == codec::DirectionToFakePlayer;
  const players::PlayerPtr commander = byOwner ? players_.hostPlayer : p.playerPtr();
  if (!commander || players_.getPlayerByNAME(source) != commander) return RuleOutcome::dropped;
  if (repeated(*commander, util::stringWithHexFromData(p.packet()))) return RuleOutcome::dropped;

  const std::string word = util::utf8ToUpper(words.front());
  if (!byOwner && word != ".MSG") chat_.clientMessage(commander, std::nullopt, message);
  dispatch(commander, words, byOwner);
  return RuleOutcome::dropped;
}

void ChatRules::dispatch(const players::PlayerPtr& commander, const std::vector<std::string>& words,
                         bool byOwner) {
  const std::string word = util::utf8ToUpper(words.front());
  const CommandEntry* entry = findCommand(word);
  if (!entry) {
    chat_.clientMessage(commander, "[Command]", "Error : " + word + " is an invalid command.");
    return;
  }
  switch (entry->gate) {
    case CommandGate::ownerOnly:
      if (!byOwner) {
        chat_.clientMessage(commander, entry->header, kOwnerOnly);
        return;
      }
      break;
    case CommandGate::code:
      if (!commandAllowed(commander, entry->code, entry->header)) return;
      break;
    case CommandGate::none:
    case CommandGate::codeInBody:
      break;
  }
  if (!entry->body) return;
  const CommandCall call{commander, words, words.size() - 1, byOwner, entry->header};
  entry->body(context_, call);
}

bool ChatRules::commandAllowed(const players::PlayerPtr& record, std::string_view code,
                               std::string_view header) {
  return commandAllowed(record, code, header, kNoPermission);
}

bool ChatRules::commandAllowed(const players::PlayerPtr& record, std::string_view code,
                               std::string_view header, std::string_view warning) {
  if (!record) return false;
  // Switched off for everybody, the owner included.
  if (const auto disabled = otherText("disabledCommands");
      disabled && disabled->find(code) != std::string::npos) {
    if (const auto reason = otherText("disableReason")) chat_.clientMessage(record, header, *reason);
    return false;
  }
  if (players_.hostPlayer && record->eid == players_.hostPlayer->eid) return true;
  const std::string* codes = groups_.find(record->permissions);
  if (codes && codes->find(code) != std::string::npos) return true;
  chat_.clientMessage(record, header, warning);
  return false;
}

}  // namespace zarn::server
