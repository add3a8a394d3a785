/*
 * Reads the words of the give, effect and experience commands, builds the matching packet and has
 * it delivered with a delay. Each command settles its refusals first (arguments, permission, the
 * target and his world), so a refused command moves nobody. What is left goes to deliver, which
 * moves a player at once and starts a timer that sends the packet and then the answers. A timer's
 * handle lies in pending_ until it has fired or the session ends. The free functions at the end
 * lead from the command table to the object held by the context.
 */
#include "server/give_commands.h"

#include <algorithm>
#include <array>

#include "players/position.h"
#include "server/world_rules.h"
#include "util/bytes.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

using players::PlayerPtr;

constexpr std::uint16_t kSplashPotion = 438;
constexpr std::uint16_t kBottleOEnchanting = 384;
constexpr std::uint8_t kBottleCount = 64;
constexpr float kLookingDown = -90.0f;

// An enchanted drop must fit one frame: a 16-bit bit count allows 8191 bytes, of which the
// wrapper byte, the drop's 7 bytes, the data length, the NBT head (15) and the closing byte take
// 26, and each enchantment 16.
constexpr std::size_t kMaxEnchantmentsPerItem = (8191 - 26) / 16;

const std::array<std::string_view, 7> kGiveHelp = {
    "Give yourself/player an item.",
    "Yourself: .g [item:type]{,enchantment:level,..} {qty}",
    "Player: .g [Player] [item:type]{,enchantment:level,..} [qty]",
    "Eg : .g ironsword,power:2,punch:4",
    "Eg : .g ironsword,all:255",
    "Eg : .g spawnegg:zombie",
    "Eg : .g dirt"};
const std::array<std::string_view, 4> kEffectHelp = {
    "Apply a potion effect. (use .ef to list all effects)", "Yourself: .ef [Effect]",
    "Player: .ef [Player] [Effect]", "Eg : .ef regeneration"};

// The line count is a template parameter because the help tables differ in length, 7 and 4 lines;
// each line goes out as a message of its own.
template <std::size_t N>
void sayAll(CommandContext& context, const CommandCall& call, const std::array<std::string_view, N>& lines) {
  for (std::string_view line : lines) say(context, call, line);
}

}  // namespace

// For n enchantments the compound is 15 + 16n + 1 bytes: one gives 32, written as the length
// before it, so 34 in all. The caller must bound n, since the length is cut to 16 bits; at the 510
// that give() allows it is 8176.
util::Bytes enchantmentItemData(const std::vector<GiveEnchantment>& enchantments) {
  // Tags: 0A compound, 09 list, 02 short, 00 end; names are u16le length + bytes.
  util::ByteWriter nbt;
  nbt.u8(0x0A).u16le(0).u8(0x09).u16le(4).text("ench").u8(0x0A);
  // The list has no end tag, so a reader relies on this count; it must equal the number of
  // compounds written below.
  nbt.u32le(static_cast<std::uint32_t>(enchantments.size()));
  for (const GiveEnchantment& e : enchantments) {
    nbt.u8(0x02).u16le(2).text("id").u16le(static_cast<std::uint16_t>(e.enchantment));
    nbt.u8(0x02).u16le(3).text("lvl").u16le(static_cast<std::uint16_t>(e.level));
    // Ends this element's compound, not the list.
    nbt.u8(0x00);
  }
  nbt.u8(0x00);  // the outer compound's end, counted by the length
  util::ByteWriter data(2 + nbt.size());
  data.u16le(static_cast<std::uint16_t>(nbt.size())).bytes(nbt.data());
  return data.take();
}

// The fixed part is 7 bytes, so a stack without item data makes a packet of 9. Item data must
// bring its own length in front, as enchantmentItemData returns it, because it is copied in
// unchanged.
util::Bytes dropItemPacket(std::uint8_t dropItemId, std::uint16_t item, std::uint8_t count,
                           std::uint16_t meta, util::ByteView itemData) {
  util::ByteWriter w(7 + std::max<std::size_t>(itemData.size(), 2));
  w.u8(dropItemId).u8(0x00).u16be(item).u8(count).u16be(meta);
  if (itemData.empty())
    w.u16le(0);  // no item data
  else
    w.bytes(itemData);
  return w.take();
}

// The item id is the same for all effects; the meta alone selects the potion.
util::Bytes throwPotionPacket(std::uint8_t useItemId, float x, float y, float z, std::uint16_t meta) {
  util::ByteWriter w(46);
  w.u8(useItemId)
      .u32be(players::cutPosition(x))
      .u32be(players::cutPosition(y))
      .u32be(players::cutPosition(z));
  w.u8(0xFF);
  for (int i = 0; i < 6; ++i) w.u32be(0);
  w.u16be(kSplashPotion).u8(0x01).u16be(meta).u16be(0x0000);
  return w.take();
}

// The packet ids and the hosting configuration are kept by reference and read again at each
// command, so a change in the live tables counts from the next command on. They and the mover must
// outlive this object.
GiveCommands::GiveCommands(Catalogue catalogue, const config::ProtocolPacketIds& ids,
                           const config::HostingConfigs& hosting, PlayerMover& mover)
    : catalogue_(catalogue), ids_(ids), hosting_(hosting), mover_(mover) {}

// Two steps with a pause between them: the move happens in this call, the packet and the answers
// follow from the timer. `packet` is called when the timer fires, so a maker that reads a position
// gets the one of that moment.
void GiveCommands::deliver(CommandContext& context, const PlayerPtr& target,
                           std::function<util::Bytes()> packet, std::function<void()> then) {
  PacketInjector& injector = context.injector;
  // A fresh number for each delivery keeps commands given within the same half second apart in the
  // map, and lets each timer remove just its own entry.
  const std::uint64_t id = nextPending_++;
  std::function<void()> action;
  if (target == context.players.hostPlayer) {
    const PlayerPtr fake = context.players.fakePlayer;
    mover_.movePlayer(fake, target->fx, target->fy + 1.0f, target->fz, 0.0f, kLookingDown, 0.0f);
    // The fake player is captured here, so the one moved in is also the one that throws and is
    // moved out, even if the registry's pointer changes meanwhile.
    action = [this, &injector, fake, packet, then] {
      injector.sendPacketAsFakePlayer(packet(), true, true);
      then();
      // This comes after the send: the drop has to leave while the fake player is still above the
      // owner. Just the height changes; x and z stay.
      if (fake) mover_.movePlayer(fake, fake->fx, kOutOfSightHeight, fake->fz, 0.0f, kLookingDown, 0.0f);
    };
  } else {
    // Place and both yaws are passed back as they are, so the pitch alone changes. No later move
    // turns him back.
    mover_.movePlayerSS(target, target->fx, target->fy, target->fz, target->fyaw, kLookingDown,
                        target->fbodyyaw);
    action = [&injector, target, packet, then] {
      injector.sendPacketToPlayerSS(target, packet(), true, true);
      then();
    };
  }
  pending_.emplace(id, context.queue.startTimer(platform::seconds(kDeliveryDelaySeconds),
                                                [this, id, action = std::move(action)] {
                                                  // The erase comes last because it drops the handle
                                                  // of the very timer that is running; nothing after
                                                  // it may use the captured values.
                                                  action();
                                                  pending_.erase(id);
                                                }));
}

// The checks run in a fixed order and the first failure is the one answered: item, enchantments,
// quantity, forbidden item, target, world. An unknown item is therefore reported before an unknown
// player.
void GiveCommands::give(CommandContext& context, const CommandCall& call) {
  const auto& words = call.words;
  // words[0] is the command word itself, so words[1] may be read just after argc has proved not to
  // be zero.
  if (call.argc == 0 || words[1] == "?") return sayAll(context, call, kGiveHelp);

  std::string_view itemText = words[1];
  std::int32_t quantity = 1;
  // The number of words selects the form: ".g steve dirt 5" takes the item from words[2], ".g dirt
  // 5" from words[1]. A player therefore needs a quantity as well: ".g steve dirt" reads "steve"
  // as the item and "dirt" as the quantity.
  if (words.size() == 4) {
    itemText = words[2];
    quantity = util::checkInt(std::string_view(words[3]));
  } else if (words.size() == 3) {
    quantity = util::checkInt(std::string_view(words[2]));
  }

  GiveAnswers answers;
  const auto sendAnswers = [&] {
    for (const std::string& answer : answers) say(context, call, answer);
  };
  const std::vector<std::string_view> fields = splitFields(itemText, ',');
  const std::optional<GiveItem> item = item_checker(catalogue_, fields[0], answers);
  if (!item) return sendAnswers();
  std::vector<GiveEnchantment> enchantments;
  if (fields.size() >= 2) {
    // Takes the whole argument, not the fields after the item, because the checker skips the first
    // field itself.
    auto checked = enchantment_checker(catalogue_, itemText, answers);
    if (!checked) return sendAnswers();
    enchantments = std::move(*checked);
  }
  // (8191 - 26) / 16 is 510 in whole numbers. One more would need 26 + 511 * 16 = 8202 bytes and
  // no longer fit the frame.
  if (enchantments.size() > kMaxEnchantmentsPerItem)
    return say(context, call, "Error : Too many enchantments for one item.");
  std::string enchantmentText;
  bool lagWarning = false;
  for (const GiveEnchantment& e : enchantments) {
    if (!enchantmentText.empty()) enchantmentText += ", ";
    enchantmentText += e.description;
    // A level above 255 is not refused; it adds a warning after the delivery. 255 passes quietly,
    // 256 warns.
    lagWarning = lagWarning || e.level > 255;
  }

  // The packet's count is a single byte, so 256 would be cut to 0. Too large a number gets an
  // error, zero or less the help.
  if (quantity >= 256) return say(context, call, "Error : Quantity must be 1-255.");
  if (quantity < 1) return sayAll(context, call, kGiveHelp);

  // The owner may give forbidden items.
  if (!isWorldOwner(context.players, call.commander)) {
    // The rule goes by the commander, not the receiver: a player who is not the owner is refused a
    // forbidden item even when he gives it to the owner.
    if (const nlohmann::json* prevented = findPreventedItem(hosting_.preventItems(), item->id, item->meta))
      return say(context, call,
                 "Sorry you are not allowed to use " + preventedItemName(*prevented) + " on this server!");
  }

  const PlayerPtr target = call.argc > 2 ? findTarget(context, call, words[1]) : call.commander;
  if (!target) return;
  if (!target->inOVERWORLD)
    return say(
        context, call,
        "Sorry, players in the Nether can't be given items! Give items in the overworld before entering "
        "the nether.");

  // A drop carries no position, so its bytes can be made now and copied into the timer. The checks
  // above keep the id within 16 bits and the count within 1 to 255.
  const util::Bytes packet =
      dropItemPacket(ids_.DROP_ITEM_PACKET, static_cast<std::uint16_t>(item->id),
                     static_cast<std::uint8_t>(quantity), static_cast<std::uint16_t>(item->meta),
                     enchantments.empty() ? util::Bytes() : enchantmentItemData(enchantments));
  const bool toOwner = target == context.players.hostPlayer;
  const std::string count = std::to_string(quantity);
  std::string given;
  if (enchantments.empty())
    given = "Given " + count + " " + item->display + " to " + target->name + " (Enchantments: None)";
  else
    given = "Given " + count + " " + item->display + (toOwner ? " (Enchantments: " : " (Enchantment: ") +
            enchantmentText + ") to " + target->name;
  // The answer runs half a second later, when `call` may be gone, so it holds copies of the
  // commander and the header. The context is held by reference and must still exist then.
  deliver(
      context, target, [packet] { return packet; },
      [&context, commander = call.commander, header = std::string(call.header), given, lagWarning] {
        context.chat.clientMessage(commander, header, given);
        if (lagWarning)
          context.chat.clientMessage(commander, header,
                                     "WARNING: Using an enchantment level above 255 may cause lag!");
      });
}

// Without arguments the effects are listed, with one the effect is for the commander, with two it
// is for the named player, which needs a further permission.
void GiveCommands::effect(CommandContext& context, const CommandCall& call) {
  const auto& words = call.words;
  if (call.argc == 0) {
    std::string list;
    for (const auto& [meta, name] : catalogue_.effects) {
      if (!list.empty()) list += ", ";
      list += std::to_string(meta) + " " + withoutSpaces(name);
    }
    // The list goes straight to the chat under a header of its own instead of the one in `call`,
    // which the other answers use.
    context.chat.clientMessage(call.commander, "[Effect]", "Possible effects :");
    return context.chat.clientMessage(call.commander, "[Effect]", list);
  }
  if (words[1] == "?") return sayAll(context, call, kEffectHelp);

  const bool forAnother = call.argc == 2;
  if (forAnother &&
      !context.gates.commandAllowed(call.commander, " EFO ", call.header,
                                    "You do not have permission to apply effects to other players."))
    return;
  const std::string_view effectText = forAnother ? words[2] : words[1];

  // The text is tried as a number and as a name in the same loop. A number the table lacks is
  // still thrown; if 77 is not listed, the answer names it "UNKNOWN (77)".
  std::int32_t meta = util::checkInt(effectText);
  std::string effectName = "UNKNOWN (" + std::to_string(meta) + ")";
  for (const auto& [effectMeta, name] : catalogue_.effects) {
    // The typed effect is a single word, so the spaces are taken out of the listed name before
    // comparing. A match by name also replaces the meta, which the packet needs.
    if (effectMeta == meta || util::utf8EqualsIgnoringCase(withoutSpaces(name), effectText)) {
      meta = effectMeta;
      effectName = name;
    }
  }
  // A number the throw's meta field cannot carry is no effect at all.
  if (meta > kMaxItemField) return sayAll(context, call, kEffectHelp);

  const PlayerPtr target = forAnother ? findTarget(context, call, words[1]) : call.commander;
  if (!target) return;
  if (!target->inOVERWORLD)
    return say(context, call, "Sorry, players in the Nether can't use the effect command.");

  // Packet id and meta are fixed now; the position is left to the timer.
  const std::uint8_t useItem = ids_.USE_ITEM_PACKET;
  const auto potionMeta = static_cast<std::uint16_t>(meta);
  // The throw lands where the target stands when it is thrown.
  deliver(
      context, target,
      [target, useItem, potionMeta] {
        return throwPotionPacket(useItem, target->fx, target->fy, target->fz, potionMeta);
      },
      [&context, commander = call.commander, header = std::string(call.header),
       given = "Given " + target->name + " " + effectName] {
        context.chat.clientMessage(commander, header, given);
      });
}

// Without an argument the bottles go to the commander and no further permission is asked. With
// one, " XPO " is checked before the name is looked up, even if he names himself.
void GiveCommands::experience(CommandContext& context, const CommandCall& call) {
  PlayerPtr target = call.commander;
  if (call.argc >= 1) {
    if (!context.gates.commandAllowed(call.commander, " XPO ", call.header,
                                      "You do not have permission to give experience to other players."))
      return;
    target = findTarget(context, call, call.words[1]);
    if (!target) return;
  }
  if (!target->inOVERWORLD)
    return say(context, call, "Sorry, players in the Nether can't use the experience command.");

  const util::Bytes packet = dropItemPacket(ids_.DROP_ITEM_PACKET, kBottleOEnchanting, kBottleCount, 0);
  const std::string commanderText =
      target == context.players.hostPlayer
          ? "Given " + target->name +
                " 64 Botles o Enchanting. Please select them and throw them into the ground to gain "
                "experience!"
          : "Given " + target->name + " 64 Botles o Enchanting. The player can use them to gain experience!";
  const std::string targetText = call.commander->name +
                                 " gave you 64 Botles o Enchanting. Please select them and throw them into "
                                 "the ground to gain experience!";
  deliver(
      context, target, [packet] { return packet; },
      [&context, commander = call.commander, target, header = std::string(call.header), commanderText,
       targetText] {
        context.chat.clientMessage(commander, header, commanderText);
        // The receiver gets his own text when somebody else gave the bottles; a commander who
        // serves himself sees one message, not two.
        if (commander != target) context.chat.clientMessage(target, header, targetText);
      });
}

// This body and the two below do nothing and answer nothing when the context has no give commands.
void giveCommand(CommandContext& context, const CommandCall& call) {
  if (context.give) context.give->give(context, call);
}
void effectCommand(CommandContext& context, const CommandCall& call) {
  if (context.give) context.give->effect(context, call);
}
void experienceCommand(CommandContext& context, const CommandCall& call) {
  if (context.give) context.give->experience(context, call);
}

}  // namespace zarn::server
