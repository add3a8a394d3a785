/*
 * Turns a rule slot into the identifier byte it answers to: four slots give fixed constants, the
 * others read the `ids` passed in, so nothing here changes on a protocol switch.
 */
#include "codec/packet_rules.h"

namespace zarn::codec {

std::uint8_t slotIdentifier(RuleSlot slot, const config::ProtocolPacketIds& ids) {
  // Without a default label, compilers can warn about an unhandled enumerator. A new slot also
  // needs kRuleSlotCount raised, since PacketRules indexes its array by the slot's value.
  switch (slot) {
    case RuleSlot::connectionRequest:
      return kConnectionRequest;
    case RuleSlot::connectedPing:
      return kConnectedPing;
    case RuleSlot::connectedPong:
      return kConnectedPong;
    case RuleSlot::login:
      return ids.LOGIN_PACKET;
    case RuleSlot::playStatus:
      return ids.PLAY_STATUS_PACKET;
    case RuleSlot::startGame:
      return ids.START_GAME_PACKET;
    case RuleSlot::playerList:
      return ids.PLAYER_LIST_PACKET;
    case RuleSlot::addPlayer:
      return ids.ADD_PLAYER_PACKET;
    case RuleSlot::disconnectionNotification:
      return kDisconnectionNotification;
    case RuleSlot::removePlayer:
      return ids.REMOVE_PLAYER_PACKET;
    case RuleSlot::movePlayer:
      return ids.MOVE_PLAYER_PACKET;
    case RuleSlot::removeBlock:
      return ids.REMOVE_BLOCK_PACKET;
    case RuleSlot::useItem:
      return ids.USE_ITEM_PACKET;
    case RuleSlot::playerAction:
      return ids.PLAYER_ACTION_PACKET;
    case RuleSlot::adventureSettings:
      return ids.ADVENTURE_SETTINGS_PACKET;
    case RuleSlot::entityEvent:
      return ids.ENTITY_EVENT_PACKET;
    case RuleSlot::setEntityData:
      return ids.SET_ENTITY_DATA_PACKET;
    case RuleSlot::text:
      return ids.TEXT_PACKET;
  }
  // Reached only by a value outside the enumerators; 0 equals kConnectedPing, so it does not
  // signal failure.
  return 0;
}

}  // namespace zarn::codec
