/*
 * Frames chat text and disconnect messages as packets and hands them to the injector. A chat
 * message is wrapped by splitString, then each part gets the header in front, is framed by
 * chatLinePacket and goes out by the route its addressee calls for. A disconnect has two steps,
 * the second run by a timer whose handle stays in pending_ until it fires. The kicked flag on the
 * player's record ties the two together: kick sets it and clientMessage tests it.
 */
#include "server/chat_packets.h"

#include "util/utf8_case.h"

namespace zarn::server {
namespace {

bool isWordSeparator(char32_t c) {
  // The tab and the space separators (Unicode category Zs).
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence. A u16 length field cannot describe more.
std::string_view fitBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte left out; while it is a continuation byte the cut lies inside a
  // character and moves back. For "a€" (61 E2 82 AC) and maxBytes 2, text[2] is 82, so cut becomes
  // 1, text[1] is E2, and "a" remains. The early return above keeps text[cut] in range.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  // Each decoding step counts as one, whether or not it yields a code point, which is how
  // splitString counts too.
  for (std::size_t pos = 0; pos < text.size(); ++count) util::utf8Next(text, pos);
  return count;
}

constexpr std::size_t kMaxU16 = 0xFFFF;
constexpr std::string_view kBulletAndSpace = "\xE2\x80\xA2 ";

}  // namespace

std::vector<std::string> splitString(std::string_view text, std::size_t maxCharacters) {
  struct Word {
    std::string_view text;
    std::size_t characters;
  };
  std::vector<Word> words;
  std::size_t wordStart = 0;
  std::size_t wordCharacters = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const auto c = util::utf8Next(text, pos);
    if (c && isWordSeparator(*c)) {
      words.push_back({text.substr(wordStart, at - wordStart), wordCharacters});
      wordStart = pos;
      wordCharacters = 0;
    } else {
      ++wordCharacters;
    }
  }
  // The last word has no separator after it. An empty text therefore still gives one empty word,
  // and in the end one empty line.
  words.push_back({text.substr(wordStart), wordCharacters});

  std::vector<std::string> lines;
  std::string line;
  std::size_t lineCharacters = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& word = words[i];
    // The 1 reserves room for the space after the word, and is counted for the last word too. With
    // limit 10, "hello big world" gives "hello big " (6 + 3 + 1 = 10 fits) and then "world". The
    // test for a non-empty line stops an overlong word from leaving an empty line before it.
    if (lineCharacters > 0 && lineCharacters + word.characters + 1 > maxCharacters) {
      lines.push_back(std::move(line));
      line.clear();
      lineCharacters = 0;
    }
    line += word.text;
    lineCharacters += word.characters;
    if (i + 1 < words.size()) {
      line += ' ';
      ++lineCharacters;
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

util::Bytes chatLinePacket(std::uint8_t textPacketId, std::string_view line) {
  // The length field covers the bullet and space as well, so the text may take at most 65535 - 4 =
  // 65531 bytes.
  const std::string_view body = fitBytes(line, kMaxU16 - kBulletAndSpace.size());
  util::ByteWriter w(6 + kBulletAndSpace.size() + body.size());
  w.u8(textPacketId)
      .u8(0x01)
      .u16be(0x0000)
      .u16be(static_cast<std::uint16_t>(kBulletAndSpace.size() + body.size()));
  w.text(kBulletAndSpace).text(body);
  return w.take();
}

util::Bytes disconnectPacket(std::uint8_t disconnectPacketId, std::string_view message) {
  const std::string_view body = fitBytes(message, kMaxU16);
  util::ByteWriter w(3 + body.size());
  w.u8(disconnectPacketId).u16be(static_cast<std::uint16_t>(body.size())).text(body);
  return w.take();
}

ChatPackets::ChatPackets(PacketInjector& injector, platform::MainQueue& queue,
                         const config::ProtocolPacketIds& packetIds, const players::PlayerRegistry& registry)
    : injector_(injector), queue_(queue), packetIds_(packetIds), registry_(registry) {}

void ChatPackets::clientMessage(const players::PlayerPtr& player, std::optional<std::string_view> header,
                                std::string_view message) {
  if (player && player->kicked) return;
  const bool toOwner = !player || player == registry_.hostPlayer;
  // The header is repeated on every line: "[Chat]" makes a prefix of 7 characters and leaves 38
  // for each part.
  const std::string prefix = header ? std::string(*header) + " " : std::string();
  // Unsigned on purpose: a header of 45 characters or more leaves a limit so large that the
  // message stays on one line.
  const std::size_t limit = kChatLineCharacters - characterCount(prefix);
  for (const std::string& part : splitString(message, limit)) {
    const std::string line = prefix + part;
    if (line.empty()) return;  // only a last line can be empty
    const util::Bytes packet = chatLinePacket(packetIds_.TEXT_PACKET, line);
    if (toOwner) {
      injector_.sendPacketAsFakePlayer(packet, true, true);
    } else {
      injector_.sendPacketToPlayerCS(player, packet, true, true);
    }
  }
}

void ChatPackets::sendDisconnectMessage(const players::PlayerPtr& player, std::string_view message,
                                        bool /*encappedPacket*/) {
  injector_.sendPacketToPlayerCS(player, disconnectPacket(packetIds_.DISCONNECT_PACKET, message), true, true);
  const std::uint64_t id = nextPending_++;
  pending_.emplace(id, queue_.startTimer(platform::seconds(1.0), [this, id, player] {
    injector_.sendPacketToPlayerSS(player, kDisconnectionNotificationPacket, true, false);
    injector_.sendPacketToPlayerCS(player, kDisconnectionNotificationPacket, true, false);
    // Must stay last: erasing the entry drops the timer's own handle, and nothing after it may
    // rely on the captures.
    pending_.erase(id);
  }));
}

void ChatPackets::kick(const players::PlayerPtr& player, std::string_view message) {
  sendDisconnectMessage(player, message, true);
  // The record must not be null here. The flag does not hold back the delayed notifications, which
  // never test it.
  player->kicked = true;
}

}  // namespace zarn::server
