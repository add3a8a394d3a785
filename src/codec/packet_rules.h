// The packet rules' side of the frame codec: what a rule sees for one inner packet, what it may
// answer, and the table through which the rule owners plug their rules in.
//
// The codec dispatches each inner packet by its identifier to at most one rule. The slots are
// tried in a fixed order (RuleSlot below), and the first slot whose identifier matches decides;
// a slot without a rule leaves the packet. Identifiers of the game packets come from the active
// protocol entry, so the same slot may answer to a different byte after a protocol switch.
//
// Thread: the main queue, inside the datagram callbacks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "config/protocol.h"
#include "players/mc_player.h"
#include "util/bytes.h"
#include "util/drop_counts.h"

namespace zarn::codec {

// Which way a data frame travels.
enum Direction : std::uint8_t {
  DirectionToClient = 1,      // from the game to a remote player
  DirectionToServer = 2,      // from a remote player to the game
  DirectionToFakePlayer = 3,  // from the game to the fake player
};

// A rule's answer for one inner packet.
enum class RuleOutcome : std::uint8_t {
  left,     // copied to the output as it came
  changed,  // edited or replaced (see PacketUnderRule::setPacket/editablePacket); re-encoded
  dropped,  // replaced by the drop placeholder, as a plain packet (a batch loses its entries)
  stop,     // processing ends at once and the frame goes on as it came (session already ended)
};

// The six bytes put in the place of a dropped packet.
inline constexpr std::array<std::uint8_t, 6> dropPlaceholder = {0x85, 0x03, 0x00, 0x00, 0x00, 0x00};

// One inner packet as the rules see it. Lives for one rule call; the views point into the
// received frame (or into the inflated batch) and must not be kept.
class PacketUnderRule {
 public:
  PacketUnderRule(util::ByteView packet, std::uint8_t identifier, bool cameWrapped, bool cameBatched,
                  Direction direction, const players::PlayerPtr& player, bool frameRebuildable,
                  bool partial = false, std::uint32_t datagram = 0)
      : original_(packet),
        player_(player),
        identifier_(identifier),
        cameWrapped_(cameWrapped),
        cameBatched_(cameBatched),
        frameRebuildable_(frameRebuildable),
        partial_(partial),
        datagram_(datagram),
        direction_(direction) {}

  // The packet, starting at its identifier byte: the payload without its wrapper byte; of a
  // batch, one entry's game packet (every entry of a batch is a packet under rule of its own).
  // After setPacket/editablePacket, the new bytes.
  util::ByteView packet() const { return replaced_ ? util::ByteView(*replaced_) : original_; }
  std::size_t length() const { return packet().size(); }
  // Byte 0 of the packet as it came.
  std::uint8_t identifier() const { return identifier_; }
  // The payload carried the wrapper byte (for a batch entry: the entry or the batch did).
  bool cameWrapped() const { return cameWrapped_; }
  // Taken out of a batch packet.
  bool cameBatched() const { return cameBatched_; }
  Direction direction() const { return direction_; }
  // The record the caller gave for this frame (the fake player's in DirectionToFakePlayer).
  players::MCPlayer& player() const { return *player_; }
  const players::PlayerPtr& playerPtr() const { return player_; }
  // False once a split packet completed in this frame: the frame then goes out as it came, so a
  // rewrite of this packet would be lost.
  bool frameRebuildable() const { return frameRebuildable_; }

  // Towards the game, the packet may be only the beginning of a split packet (its fragment 0)
  // whose other fragments have not come yet. Its verdict goes out with that fragment, so a rule
  // decides on it only when nothing that follows could change the verdict; otherwise it answers
  // needWhole().
  bool partial() const { return partial_; }
  // The rule cannot judge this beginning alone: the packet is refused (the game assembles the
  // drop placeholder in its place), and the rules run again on the whole packet once it has come,
  // for their effects alone. Answers `dropped`.
  RuleOutcome needWhole() {
    wantsWhole_ = true;
    return RuleOutcome::dropped;
  }
  bool wantsWhole() const { return wantsWhole_; }
  // For a rule whose fields run past the end of the packet: a whole packet is left as it came,
  // the beginning of one needs the rest.
  RuleOutcome tooShort() { return partial_ ? needWhole() : RuleOutcome::left; }

  // The number of the data frame (datagram) that carried the packet, in its sender's numbering.
  std::uint32_t datagram() const { return datagram_; }

  // Answers `dropped`, counted under `why` rather than as a rule's verdict.
  RuleOutcome dropFor(util::DropReason why) {
    dropReason_ = why;
    return RuleOutcome::dropped;
  }
  util::DropReason dropReason() const { return dropReason_; }

  // A rule that answers `changed` hands the new packet here (identifier byte first, no wrapper)...
  void setPacket(util::Bytes bytes) { replaced_ = std::move(bytes); }
  // ...or edits a copy of the received packet in place (the copy is made on first use).
  util::Bytes& editablePacket() {
    if (!replaced_) replaced_.emplace(original_.begin(), original_.end());
    return *replaced_;
  }
  bool wasReplaced() const { return replaced_.has_value(); }

 private:
  util::ByteView original_;
  const players::PlayerPtr& player_;
  std::optional<util::Bytes> replaced_;
  std::uint8_t identifier_;
  bool cameWrapped_;
  bool cameBatched_;
  bool frameRebuildable_;
  bool partial_;
  std::uint32_t datagram_;
  bool wantsWhole_ = false;
  util::DropReason dropReason_ = util::DropReason::ruleVerdict;
  Direction direction_;
};

using PacketRule = std::function<RuleOutcome(PacketUnderRule&)>;

// The rule slots in dispatch order. RakNet's connected-mode messages have fixed identifiers;
// the others take theirs from the active protocol entry.
enum class RuleSlot : std::uint8_t {
  connectionRequest,          // 0x09
  connectedPing,              // 0x00
  connectedPong,              // 0x03
  login,                      // LOGIN_PACKET
  playStatus,                 // PLAY_STATUS_PACKET
  startGame,                  // START_GAME_PACKET
  playerList,                 // PLAYER_LIST_PACKET
  addPlayer,                  // ADD_PLAYER_PACKET
  disconnectionNotification,  // 0x15
  removePlayer,               // REMOVE_PLAYER_PACKET
  movePlayer,                 // MOVE_PLAYER_PACKET
  removeBlock,                // REMOVE_BLOCK_PACKET
  useItem,                    // USE_ITEM_PACKET
  playerAction,               // PLAYER_ACTION_PACKET
  adventureSettings,          // ADVENTURE_SETTINGS_PACKET
  entityEvent,                // ENTITY_EVENT_PACKET
  setEntityData,              // SET_ENTITY_DATA_PACKET
  text,                       // TEXT_PACKET
};
inline constexpr std::size_t kRuleSlotCount = 18;

inline constexpr std::uint8_t kConnectedPing = 0x00;
inline constexpr std::uint8_t kConnectedPong = 0x03;
inline constexpr std::uint8_t kConnectionRequest = 0x09;
inline constexpr std::uint8_t kDisconnectionNotification = 0x15;

// The identifier a slot answers to under `ids`.
std::uint8_t slotIdentifier(RuleSlot slot, const config::ProtocolPacketIds& ids);

// The rule table. Rule owners register once, at start-up; the codec reads it for every packet.
class PacketRules {
 public:
  // Installs (or, with an empty function, removes) the rule of a slot.
  void setRule(RuleSlot slot, PacketRule rule) { rules_[static_cast<std::size_t>(slot)] = std::move(rule); }
  const PacketRule& rule(RuleSlot slot) const { return rules_[static_cast<std::size_t>(slot)]; }

 private:
  std::array<PacketRule, kRuleSlotCount> rules_;
};

}  // namespace zarn::codec
