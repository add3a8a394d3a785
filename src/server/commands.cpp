/*
 * Holds the table of chat commands and the help pages, and answers lookups in both. The
 * interpreter upper-cases the first word of a line, finds its row with findCommand, applies the
 * row's gate and then calls the row's body with the row's header. The bodies defined here only
 * send fixed notices or a help page; the others are declared in the included command headers. All
 * the data is constant, so a lookup changes nothing.
 */
#include "server/commands.h"

#include <array>

#include "server/give_commands.h"
#include "server/info_commands.h"
#include "server/moderation_commands.h"
#include "server/voice_commands.h"
#include "util/text.h"

namespace zarn::server {
namespace {

// The last line of pages 1 to 4 names the next page, so adding a page means changing that line,
// the range in helpPageNumber and the switch in helpPage. "[Help] " takes 7 of a chat line's 45
// characters and splitString reserves one more for a space, so a help line of several words stays
// whole up to 37 characters; a longer one is wrapped.
constexpr std::array<std::string_view, 6> kHelp1 = {
    "List of available commands:", ".sp Set player permissions.",     ".k Kill a player.",
    ".l List players and roles.",  ".i Show game/world information.", "For page 2 type: .h 2"};
constexpr std::array<std::string_view, 6> kHelp2 = {
    ".g Give yourself/player an item.", ".ef Apply a potion effect.", ".xp Gain experience.",
    ".lo Locks a player in position.",  ".in Become invisible.",      "For page 3 type: .h 3"};
constexpr std::array<std::string_view, 6> kHelp3 = {
    ".kick Kick a player.",  ".ban Ban a player (and device).", ".unban Unban a player (and device).",
    ".h Show command help.", ".msg Private message a player.",  "For page 4 type: .h 4"};
constexpr std::array<std::string_view, 6> kHelp4 = {
    ".chat Private chat a player.", ".pl Set a player join limit.",          ".fr Send a friend request",
    ".fa Accept a friend request",  ".gm Change gamemode for players. [CS]", "For page 5 type: .h 5"};
constexpr std::array<std::string_view, 7> kHelp5 = {".v Turn Voice Chat on/off.",
                                                    ".vl List Voice Chat status.",
                                                    ".va Accept Voice Chat Request.",
                                                    ".vd Decline/Disable Voice Chat Request.",
                                                    ".vv Set Voice Chat Volume.",
                                                    "For more Help, type a command then ?",
                                                    "eg: .c ?"};

// A string_view cannot be joined to a literal with +, so the bodies below turn it into a
// std::string first.
constexpr std::string_view kComingSoon =
    "But don't worry, this, mods and other commands coming soon using a new method!";

void help(CommandContext& context, const CommandCall& call) {
  // Each entry is sent as a message of its own, which keeps the page's line breaks; splitString
  // would not break at a newline inside one text.
  for (std::string_view line : helpPage(helpPageNumber(call.words))) say(context, call, line);
}

void heal(CommandContext& context, const CommandCall& call) {
  say(context, call, "Sorry, Healing no longer works in MCPE 0.11+ :( Use .ef healing instead");
}
void instantKill(CommandContext& context, const CommandCall& call) {
  // The joined text is a temporary that lives until say returns, long enough for the view passed
  // to it. It is wider than one chat line: "[InsKill] " takes 10 characters, so clientMessage
  // wraps it into parts of at most 35.
  say(context, call, "Sorry, Instant Kill no longer works in MCPE 0.11+ :( " + std::string(kComingSoon));
}
void autoHeal(CommandContext& context, const CommandCall& call) {
  say(context, call, "Sorry, Auto Heal no longer works in MCPE 0.11+ :( Use .ef healing instead.");
}
void teleport(CommandContext& context, const CommandCall& call) {
  say(context, call, "Sorry, Teleport no longer works in MCPE 0.11+ :( " + std::string(kComingSoon));
}
void setSpawn(CommandContext& context, const CommandCall& call) {
  say(context, call, "Sorry, Set Spawn no longer works in MCPE 0.11+ :( " + std::string(kComingSoon));
}
void checkpoint(CommandContext& context, const CommandCall& call) {
  say(context, call, "Sorry, Checkpoint no longer works in MCPE 0.11+ :( " + std::string(kComingSoon));
}
void ascend(CommandContext& context, const CommandCall& call) {
  say(context, call, "Sorry, Ascend no longer works in MCPE 0.11+ :( " + std::string(kComingSoon));
}
void descend(CommandContext& context, const CommandCall& call) {
  say(context, call, "Sorry, Descend no longer works in MCPE 0.11+ :( " + std::string(kComingSoon));
}
void gameMode(CommandContext& context, const CommandCall& call) {
  say(context, call, "This command is coming soon! Half way there :)");
}

using G = CommandGate;

// The one table of commands, in the order the words are tested. The bodies of the give commands
// come with those commands.
constexpr std::array<CommandEntry, 34> kCommands = {{
    {".HELP", G::none, "", "[Help]", help},
    {".H", G::none, "", "[Help]", help},
    {".SP", G::ownerOnly, "", "[SetPerm]", setPermissions},
    {".K", G::code, " K ", "[Kill]", killPlayer},
    {".HE", G::none, "", "[Heal]", heal},
    {".L", G::code, " L ", "[List]", listPlayers},
    {".I", G::code, " I ", "[Info]", worldInfo},
    {".C", G::code, " C ", "[Coords]", coordinates},
    {".IK", G::none, "", "[InsKill]", instantKill},
    {".AH", G::none, "", "[AutoHeal]", autoHeal},
    {".XP", G::code, " XP ", "[Experience]", experienceCommand},
    {".EF", G::code, " EF ", "[effect]", effectCommand},
    {".G", G::code, " G ", "[Give]", giveCommand},
    {".LO", G::code, " LO ", "[Lock]", lockPlayers},
    {".TP", G::none, "", "[Teleport]", teleport},
    {".IN", G::codeInBody, " IN ", "[Invisible]", invisiblePlayers},
    {".SS", G::none, "", "[SetSpawn]", setSpawn},
    {".CP", G::none, "", "[Checkpoint]", checkpoint},
    {".KICK", G::code, " KICK ", "[Kick]", kickPlayer},
    {".BAN", G::code, " BAN ", "[Ban]", banPlayer},
    {".UNBAN", G::code, " UNBAN ", "[UnBan]", unbanPlayer},
    {".MSG", G::code, " MSG ", "[Msg]", privateMessage},
    {".CHAT", G::code, " CHAT ", "[Chat]", privateChat},
    {".A", G::none, "", "[Ascend]", ascend},
    {".D", G::none, "", "[Descend]", descend},
    {".PL", G::code, " PL ", "[PlayerLimit]", playerLimit},
    {".FR", G::none, "", "[FriendRequest]", friendRequest},
    {".FA", G::none, "", "[FriendAccept]", friendAccept},
    {".GM", G::none, "", "[GameMode]", gameMode},
    {".V", G::code, " V ", "[VoiceChat]", voiceChat},
    {".VL", G::code, " VL ", "[VoiceList]", voiceList},
    {".VA", G::ownerOnly, "", "[VoiceAccept]", voiceAccept},
    {".VD", G::ownerOnly, "", "[VoiceDecline]", voiceDecline},
    {".VV", G::none, "", "[VoiceVolume]", voiceVolume},
}};

}  // namespace

// The table has static storage, so the span, and the entry pointers findCommand takes from it,
// stay valid for the whole run. The codes in the rows have a space on both sides because
// commandAllowed searches for them as substrings: " K " is not found in " KICK ", while a bare "K"
// would be. A codeInBody row passes the interpreter's gate untested, which leaves the check to its
// body.
std::span<const CommandEntry> commandTable() {
  return kCommands;
}

// The word must come with its dot and already in upper case, as dispatch passes it. The whole word
// is compared, so ".K" never finds ".KICK", and as the words in the table are distinct the order
// of the rows does not affect the result. For null, dispatch tells the commander that the command
// is invalid.
const CommandEntry* findCommand(std::string_view upperWord) {
  for (const CommandEntry& entry : commandTable())
    if (entry.word == upperWord) return &entry;
  return nullptr;
}

int helpPageNumber(const std::vector<std::string>& words) {
  // words[0] is the command itself, so a bare ".h" has no words[1] to read and gets the first
  // page.
  if (words.size() < 2) return 1;
  const int page = util::leadingInt(words[1]);
  // Numbers without a page of their own fall back to the first: ".h 3" gives 3, while ".h 9" and
  // ".h 0" give 1.
  return page >= 2 && page <= 5 ? page : 1;
}

// Returning a span lets pages of different lengths, six lines or seven, share one return type. It
// views constant arrays, so the caller may keep it. A number outside 2 to 5 gives page 1 here as
// well, so a direct caller need not check the range first.
std::span<const std::string_view> helpPage(int page) {
  switch (page) {
    case 2:
      return kHelp2;
    case 3:
      return kHelp3;
    case 4:
      return kHelp4;
    case 5:
      return kHelp5;
    default:
      return kHelp1;
  }
}

}  // namespace zarn::server
