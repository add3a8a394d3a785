// Chat lines and disconnect messages that the in-game server sends to players.
//
// TEXT packet of one chat line:
//   0      TEXT_PACKET
//   1      0x01 text type: chat
//   2..3   0x0000: no source name
//   4..5   u16be message length = line bytes + 4
//   6..8   E2 80 A2  bullet U+2022
//   9      0x20
//   10..   the line text (UTF-8)
// DISCONNECT packet: DISCONNECT_PACKET, u16be length, message. The RakNet disconnection
// notification is the bare byte 0x15.
//
// A line for the world owner (or for no player) goes into the game as the fake player's chat;
// any other player gets it on his client. Main queue only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/packet_rules.h"
#include "config/protocol.h"
#include "platform/main_queue.h"
#include "players/registry.h"
#include "server/injector.h"
#include "util/bytes.h"

namespace zarn::server {

// The RakNet disconnection notification, sent as a packet of its own (it ends a connection).
inline constexpr std::array<std::uint8_t, 1> kDisconnectionNotificationPacket = {
    codec::kDisconnectionNotification};

// Widest chat line, in characters, header included.
inline constexpr std::size_t kChatLineCharacters = 45;

// Greedy word wrap. Words are split at every Unicode space separator (category Zs) and the tab,
// one word per separator, so two separators in a row give an empty word; line breaks are not
// separators. Every line but the last ends with one space; a line is longer than the limit only
// when it is a single word longer than that. Lengths count characters (code points).
std::vector<std::string> splitString(std::string_view text, std::size_t maxCharacters);

// One TEXT packet carrying `line` (already prefixed with its header).
util::Bytes chatLinePacket(std::uint8_t textPacketId, std::string_view line);
// A DISCONNECT packet carrying `message`.
util::Bytes disconnectPacket(std::uint8_t disconnectPacketId, std::string_view message);

class ChatPackets {
 public:
  // `packetIds` is the active protocol entry's table; it is read at every send, so a switch to
  // the next entry takes effect at once. `registry` gives the owner's record.
  ChatPackets(PacketInjector& injector, platform::MainQueue& queue,
              const config::ProtocolPacketIds& packetIds, const players::PlayerRegistry& registry);

  // Wraps `message` into lines of at most 45 characters including "<header> ", and sends each
  // line as a TEXT packet. Nothing goes to a kicked player.
  void clientMessage(const players::PlayerPtr& player, std::optional<std::string_view> header,
                     std::string_view message);

  // Sends DISCONNECT with `message` to the player's client at once; one second later ends the
  // player's connection on both sides with 0x15 (into the game as him, then to his client). The
  // record is held until then. `encappedPacket` is accepted for the callers' sake and changes
  // nothing: the DISCONNECT packet always goes wrapped, the notifications never.
  void sendDisconnectMessage(const players::PlayerPtr& player, std::string_view message, bool encappedPacket);

  // Throws a player in the world out: the disconnect message above, and the record marked kicked,
  // so that no chat line goes to him any more, the page no longer lists him and his connection's
  // end is not told as a departure of his own.
  void kick(const players::PlayerPtr& player, std::string_view message);

  std::size_t pendingDisconnects() const { return pending_.size(); }

 private:
  PacketInjector& injector_;
  platform::MainQueue& queue_;
  const config::ProtocolPacketIds& packetIds_;
  const players::PlayerRegistry& registry_;
  // Delayed notifications; dropping this object (the session) cancels them.
  std::map<std::uint64_t, platform::TimerHandle> pending_;
  std::uint64_t nextPending_ = 0;
};

}  // namespace zarn::server
