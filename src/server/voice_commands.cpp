/*
 * Carries out the chat commands for voice chat and for friend requests. A player's voice goes
 * through three states held in voiceRequested, voiceOn and voiceStatus, which must change
 * together: his own ".v on" only asks, the owner's accept turns the voice on, and a decline or ".v
 * off" clears both flags. The owner needs no request, since his command starts and stops the
 * microphone directly. Where a player's voice really starts or stops, a control message is sent to
 * him besides the chat lines. The friend commands share one path, which checks both sides, sends a
 * request and words the notices later, when the answer arrives.
 */
#include "server/voice_commands.h"

#include <vector>

#include "platform/json_text.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {
namespace {

using players::PlayerPtr;

// The players told about somebody's voice chat: in the world and on the relay path, other than
// `about` (the owner is never among them; he is told on his own).
std::vector<PlayerPtr> otherVoicePlayers(const players::PlayerRegistry& registry, const PlayerPtr& about) {
  // The result is a list of its own, so callers send their lines without walking the registry's
  // records meanwhile.
  std::vector<PlayerPtr> out;
  for (const auto& [key, p] : registry.records())
    if (p != about && p->gotInfo && p->voiceSupported) out.push_back(p);
  return out;
}

// The line goes out under the header of the call it is given. A handler that wants another header
// passes a changed call, as voiceDecline does.
void tell(CommandContext& context, const CommandCall& call, const PlayerPtr& to, const std::string& text) {
  context.chat.clientMessage(to, call.header, text);
}
void tellOwner(CommandContext& context, const CommandCall& call, const std::string& text) {
  tell(context, call, context.players.hostPlayer, text);
}
void tellOthers(CommandContext& context, const CommandCall& call, const PlayerPtr& about,
                const std::string& text) {
  for (const PlayerPtr& p : otherVoicePlayers(context.players, about)) tell(context, call, p, text);
}

// Gives the empty text while there is no hostPlayer, so the notices can be put together without a
// test at each place.
std::string ownerName(const CommandContext& context) {
  return context.players.hostPlayer ? context.players.hostPlayer->name : std::string();
}

void ownerVoice(CommandContext& context, const CommandCall& call, VoiceControl& voice, bool on) {
  const PlayerPtr& owner = call.commander;
  // The microphone itself decides whether there is anything to do. The owner's voiceStatus is only
  // the text that the voice list shows, and his voiceOn flag is not touched here.
  if (voice.micOn() == on) {
    say(context, call, on ? "Your Voice Chat is already ON." : "Your Voice Chat is already OFF.");
    return;
  }
  owner->voiceStatus = on ? "On" : "Off";
  // The audio starts before the microphone and stops after it, so microphone input runs only while
  // the audio is up. Both audio calls must name the same text, "Server Owner".
  if (on) {
    voice.startVoiceChatAudio("Server Owner");
    voice.startMicInput();
  } else {
    voice.stopMicInput();
    voice.stopVoiceChatAudio("Server Owner");
  }
  say(context, call, on ? "Your Voice Chat is now ON." : "Your Voice Chat is now OFF.");
  tellOthers(context, call, owner,
             owner->name + (on ? " is now Voice Chatting." : " stopped Voice Chatting."));
}

// Turns nothing on: it records the request and tells the owner, and voiceAccept does the rest.
void playerVoiceOn(CommandContext& context, const CommandCall& call) {
  players::MCPlayer& me = *call.commander;
  if (me.voiceOn) {
    say(context, call, "Your Voice Chat is already ON.");
    return;
  }
  const std::string owner = ownerName(context);
  if (me.voiceRequested) {
    say(context, call,
        "ERROR : You have already requested Voice Chat. Wait for the server owner (" + owner +
            ") to accept the request or remind them to accept over text chat.");
    return;
  }
  // The flag stays set until the owner accepts or declines or the player cancels. A repeated ".v
  // on" ends at the test above, so the owner gets one notice for each request, and leaving it
  // unanswered keeps further ones away.
  me.voiceRequested = true;
  me.voiceStatus = "Requested";
  tellOwner(
      context, call,
      me.name + " is requesting Voice Chat. Type .va " + me.name +
          " to accept, Use .vd to decline, or .vl to see all Voice Chat status. (Ignore this request to "
          "prevent further requests from " +
          me.name + ".)");
  say(context, call,
      "A Voice Chat request has been sent to the server owner (" + owner +
          "). Please wait for the owner to accept.");
}

// Covers three states: a running voice is stopped and announced to everybody concerned, a waiting
// request is withdrawn, and otherwise the player is told that there is nothing to stop.
void playerVoiceOff(CommandContext& context, const CommandCall& call, VoiceCommands& voice) {
  const PlayerPtr& me = call.commander;
  if (me->voiceOn) {
    me->voiceOn = false;
    me->voiceStatus = "Off";
    tellOwner(context, call, me->name + " stopped Voice Chatting.");
    say(context, call, "Your Voice Chat is now OFF.");
    tellOthers(context, call, me, me->name + " stopped Voice Chatting.");
    // Sent only in this case, as a request that was never accepted has not started any voice on
    // the player's side.
    voice.sendVoiceControl(me, kSrvVoiceOff);
  } else if (me->voiceRequested) {
    me->voiceRequested = false;
    me->voiceStatus = "Off";
    say(context, call, "Your Voice Chat request has been cancelled.");
    // Only the owner hears of a cancelled request, because the other players were not told of it
    // when it was made.
    tellOwner(context, call, me->name + " cancelled their Voice Chat request.");
  } else {
    say(context, call, "Your Voice Chat is already OFF.");
  }
}

// "name", or "name (nickname)" when the two differ even in lower case.
std::string withNickname(const std::string& name, const std::optional<std::string>& nickname) {
  // For example, "steve" with the nickname "Steve" stays "steve", while "steve" with "Alex"
  // becomes "steve (Alex)". sendFriendAction has checked that both nicknames are present before it
  // calls this.
  const std::string nick = nickname.value_or("");
  return util::utf8ToLower(name) == util::utf8ToLower(nick) ? name : name + " (" + nick + ")";
}

// What the answer's notices need, kept by the handler.
struct FriendAnswer {
  ChatPackets* chat;
  PlayerPtr commander;
  PlayerPtr target;
  // An own copy, because the answer may come after the command call has ended.
  std::string header;
  std::string name;           // N: the target as typed, lower case
  std::string shownTarget;    // D
  std::string commanderIs;    // E
  std::string commanderName;  // W

  void toCommander(const std::string& text) const { chat->clientMessage(commander, header, text); }
  void toTarget(const std::string& text) const { chat->clientMessage(target, header, text); }
};

using FriendAnswerHandler = void (*)(const FriendAnswer& answer, const std::optional<std::string>& data);

// ".fr" and ".fa" up to their request: the commander signed in, an argument, a target signed in;
// then `action` goes out under the commander's own identity and session, with the target's
// `field` as `key`. `onAnswer` runs for an answer with the status "OK".
void sendFriendAction(CommandContext& context, const CommandCall& call,
                      std::initializer_list<std::string_view> help, std::string_view action,
                      const std::string& key, std::optional<std::string> players::MCPlayer::*field,
                      FriendAnswerHandler onAnswer) {
  // Without the voice part there is nothing to send the request through, so the command ends
  // without a line.
  if (!context.voice) return;
  const players::MCPlayer& me = *call.commander;
  // Both values are needed below: pID is sent as "playerId" and read without a further test, and
  // the nickname goes into the text the target sees.
  if (!me.srvClientNick || !me.pID) {
    say(context, call, "Error : You must be signed into Google to use this command!");
    return;
  }
  if (call.argc == 0) {
    say(context, call, help);
    return;
  }
  const std::string name = util::utf8ToLower(call.words[1]);
  const PlayerPtr target = findTarget(context, call, name);
  if (!target) return;
  // Both are tested whichever command runs. The member that `field` points to is srvClientNick for
  // ".fr" and pID for ".fa", and it is read below without another test.
  if (!target->srvClientNick || !target->pID) {
    say(context, call, "Error : " + name + " is not an online player.");
    return;
  }
  // The commander's own session, also when he has none: the request never runs under ours.
  const FriendRequests::Parameters parameters = {
      {"playerId", *me.pID}, {"ses", me.srvSes.value_or("")}, {"silent", "YES"}, {key, *((*target).*field)}};
  // Everything the notices need is gathered now and copied into the callback, so a later change of
  // a name or nickname does not alter their wording.
  const FriendAnswer answer{&context.chat,
                            call.commander,
                            target,
                            std::string(call.header),
                            name,
                            withNickname(name, target->srvClientNick),
                            withNickname(me.name, me.srvClientNick),
                            me.name};
  // The answer comes later, so the callback is wrapped in whileAlive and does nothing once the
  // VoiceCommands object is gone.
  context.voice->friends.sendServerRequest(
      action, parameters,
      context.voice->whileAlive(
          [answer, onAnswer](const std::optional<std::string>& data) { onAnswer(answer, data); }));
}

// The answer data of "add_friend" is a JSON object whose "status" says what happened.
void friendRequestAnswer(const FriendAnswer& answer, const std::optional<std::string>& data) {
  // Without data, or with data that is not an object with a "status", neither player is told
  // anything.
  if (!data) return;
  const nlohmann::json parsed = platform::parseJsonText(*data);
  if (!parsed.is_object() || !parsed.contains("status")) return;
  const nlohmann::json& s = parsed["status"];
  // A status that is not a text is compared by its JSON form: the number 1 becomes "1", which
  // matches none of the named cases and so takes the last branch.
  const std::string status = s.is_string() ? s.get<std::string>() : platform::jsonText(s);
  const std::string& d = answer.shownTarget;
  if (status == "self") {
    answer.toCommander("Error : You can't add yourself as a friend!");
  } else if (status == "blocked") {
    answer.toCommander("Sorry " + d + " has blocked you from sending them friend requests!");
  } else if (status == "alreadyFriend") {
    answer.toCommander("Sorry " + d + " is already your friend!");
  } else if (status == "existingRequest") {
    answer.toCommander("Sorry you have already sent a request to " + d + ".");
  } else if (status.empty()) {
    answer.toCommander("Sorry " + d + " is no longer signed into Google.");
  } else {
    // The statuses named above are the refusals; every other one that is not empty counts as sent.
    // Only here does the target get a line.
    answer.toCommander("Friend request sent to " + d + "!");
    // The hint ends with the plain name, without the nickname in brackets, so that the target can
    // type it as the argument of ".fa".
    answer.toTarget(answer.commanderIs + " has sent you a Friend request. To accept type: .fa " +
                    answer.commanderName);
  }
}

// The answer data of "accept_fr" is plain text; missing data counts as the empty text.
void friendAcceptAnswer(const FriendAnswer& answer, const std::optional<std::string>& data) {
  const std::string text = data.value_or("");
  const std::string& d = answer.shownTarget;
  if (text == "blocked") {
    answer.toCommander("Sorry " + d + " has blocked you from sending them friend requests!");
  } else if (text == "expired") {
    // Uses the name as typed, not the form with the nickname, so that the suggested ".fr" line can
    // be entered as it stands.
    answer.toCommander("Sorry " + answer.name +
                       " hasn't sent you a friend request. To send them one type: .fr " + answer.name);
  } else {
    answer.toCommander(d + " is now your friend!");
    answer.toTarget(answer.commanderIs + " has accepted your friend request!");
  }
}

}  // namespace

// Sends the control message at once and again after each delay in kRepeatSeconds. The delays all
// count from this call, not from one another, because the timers are started together.
void VoiceCommands::sendVoiceControl(const PlayerPtr& player, std::uint8_t type) {
  voice.sendToPlayer(*player, payload_, type);
  for (double seconds : kRepeatSeconds) {
    const std::uint64_t id = nextPending_++;
    // pending_ holds each timer's handle under an id of its own. The callback removes its entry
    // after sending, so the map lists just the repeats still to come.
    pending_.emplace(id, queue_.startTimer(platform::seconds(seconds), [this, id, player, type] {
      voice.sendToPlayer(*player, payload_, type);
      pending_.erase(id);
    }));
  }
}

std::function<void(const std::optional<std::string>&)> VoiceCommands::whileAlive(
    std::function<void(const std::optional<std::string>&)> fn) const {
  // The wrapper holds only a weak pointer, so a waiting answer does not prolong the life of
  // alive_. Once that is released, the lock fails and `fn` is not run.
  return [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)](const std::optional<std::string>& data) {
    if (alive.lock()) fn(data);
  };
}

void voiceChat(CommandContext& context, const CommandCall& call) {
  if (!context.voice) return;
  VoiceControl& voice = context.voice->voice;
  // The two sides have different conditions: the owner needs active hosting, a player needs a
  // connection that supports voice. The checks come before the argument is read, so even the help
  // text is withheld when voice is not available.
  if (call.byOwner && !voice.srvHostingActive()) {
    say(context, call, "Error : Voice Chat is only available when hosting online.");
    return;
  }
  if (!call.byOwner && !call.commander->voiceSupported) {
    say(context, call, "Error : Voice Chat is only available when connecting over the internet.");
    return;
  }
  // The word is compared in upper case, so "on" and "On" both work. A missing argument becomes
  // "?", which matches neither word and leads to the help text.
  const std::string a = call.argc > 0 ? util::utf8ToUpper(call.words[1]) : std::string("?");
  if (a == "ON" || a == "OFF") {
    const bool on = a == "ON";
    if (call.byOwner) {
      ownerVoice(context, call, voice, on);
    } else if (on) {
      playerVoiceOn(context, call);
    } else {
      playerVoiceOff(context, call, *context.voice);
    }
    return;
  }
  say(context, call, {"Turn your voice chat on/off", "Voice chat on : .v on", "Voice chat off : .v off"});
}

// Reads only the records, so unlike the other voice commands it also works when context.voice is
// not set.
void voiceList(CommandContext& context, const CommandCall& call) {
  if (call.argc > 0) {
    say(context, call, {"List Voice Chat status.", "Usage : .vl"});
    return;
  }
  const players::PlayerRegistry& registry = context.players;
  const PlayerPtr& me = call.commander;
  const PlayerPtr& owner = registry.hostPlayer;
  // The role brings its own leading space: number 3, name "steve", role " (Me)" and status "On"
  // give "3 steve (Me) - On".
  const auto line = [](const players::MCPlayer& p, std::string_view role) {
    return std::to_string(p.playerID) + " " + p.name + std::string(role) + " - " + p.voiceStatus;
  };
  say(context, call, "ID Name - Status");
  // The commander comes first, then the owner if he is somebody else, then the rest. People are
  // told apart by their eid.
  if (owner && me->eid == owner->eid) {
    say(context, call, line(*me, " (Me/Owner)"));
  } else {
    say(context, call, line(*me, " (Me)"));
    if (owner) say(context, call, line(*owner, " (Owner)"));
  }
  for (const auto& [key, p] : registry.records()) {
    // Leaves out records without gotInfo as well as the commander and the owner, whose lines are
    // already out.
    if (!p->gotInfo || p->eid == me->eid || (owner && p->eid == owner->eid)) continue;
    say(context, call, line(*p, ""));
  }
}

void voiceAccept(CommandContext& context, const CommandCall& call) {
  if (!context.voice) return;
  if (call.argc == 0) {
    say(context, call,
        {"Accept Voice Chat Request.", "Usage : .va [Player]", "Eg. .va steve",
         "NOTE : Use .vl to see pending requests."});
    return;
  }
  const PlayerPtr target = findTarget(context, call, call.words[1]);
  if (!target) return;
  // Only a waiting request can be accepted. This also stops a second accept, since the first one
  // clears the flag.
  if (!target->voiceRequested) {
    say(context, call,
        "Error : " + target->name +
            " has not requested Voice Chat. Type .vl to see all player's Voice Chat status.");
    return;
  }
  {
    // His next frame makes a new buffer, at unity volume.
    const std::lock_guard lock(target->voiceRX_ArrayLock);
    target->voiceRX_Array.reset();
  }
  // The old buffer is dropped before the flag goes up, so nothing from an earlier turn is left in
  // it when the voice goes on.
  target->voiceOn = true;
  target->voiceRequested = false;
  target->voiceStatus = "On";
  say(context, call, target->name + " is now Voice Chatting.");
  tell(context, call, target, "Your Voice Chat is now ON.");
  tellOthers(context, call, target, target->name + " is now Voice Chatting.");
  context.voice->sendVoiceControl(target, kSrvVoiceStart);
}

void voiceDecline(CommandContext& context, const CommandCall& call) {
  if (!context.voice) return;
  if (call.argc == 0) {
    say(context, call,
        {"Decline/Disable Voice Chat Request.", "Usage : .vd [Player] {Reason}", "Eg. .vd steve",
         "NOTE : Use .vl to see pending requests."});
    return;
  }
  // The first argument is the player and the rest is the reason: ".vd steve too loud" gives "too
  // loud", and ".vd steve" alone gives "none".
  const std::string reason = call.argc > 1 ? joinWords(call.words, 2) : std::string("none");
  const PlayerPtr target = findTarget(context, call, call.words[1]);
  if (!target) return;
  if (!target->voiceOn && !target->voiceRequested) {
    say(context, call,
        "Error : " + target->name +
            " has not requested Voice Chat, nor is Voice Chatting. Type .vl to see all player's Voice Chat "
            "status.");
    return;
  }
  const std::string owner = ownerName(context);
  const std::string& t = target->name;
  // Read before the flags are cleared, because it decides below between turning off a running
  // voice and declining a request.
  const bool wasOn = target->voiceOn;
  target->voiceRequested = false;
  target->voiceOn = false;
  target->voiceStatus = "Off";
  const std::string note = " may request Voice Chat again, ignore the request to prevent further requests.";
  if (wasOn) {
    // The same call under another header, so that the owner, the target and the other players all
    // see "[VoiceDisable]" on these lines.
    const CommandCall disable{call.commander, call.words, call.argc, call.byOwner, "[VoiceDisable]"};
    say(context, disable, "Voice Chat for " + t + " has been turned off. NOTE: " + t + note);
    tell(context, disable, target,
         "Your Voice Chat was turned off by the server owner (" + owner + "), Reason: " + reason);
    tellOthers(context, disable, target,
               "Server owner (" + owner + ") turned off Voice Chat for " + t + ", Reason: " + reason);
    context.voice->sendVoiceControl(target, kSrvVoiceOff);
    return;
  }
  // A declined request concerns only the owner and the target: no voice was running, so the others
  // get no line and no control message is sent.
  say(context, call, "Voice Chat request from " + t + " has been declined. NOTE: " + t + note);
  tell(context, call, target,
       "Your Voice Chat was declined by the server owner (" + owner + "), Reason: " + reason);
}

// Sets the volume when an argument is given and shows it otherwise. The owner's volume is kept by
// VoiceControl, a player's in his own record, so each person changes only his own.
void voiceVolume(CommandContext& context, const CommandCall& call) {
  if (!context.voice) return;
  VoiceControl& voice = context.voice->voice;
  players::MCPlayer& me = *call.commander;
  if (call.argc > 0) {
    const std::string typed = util::utf8ToLower(call.words[1]);
    const std::int32_t v = util::checkInt(std::string_view(typed));
    if (v < 1 || v > 10) {
      say(context, call, {"Set Voice Chat Volume (1-8).", "Show : .vv", "Set : .vv 5"});
      return;
    }
    if (call.byOwner) {
      voice.setHostVoiceVolume(static_cast<std::int8_t>(v));
      say(context, call, "Voice Volume set to " + std::to_string(v));
    } else {
      me.voiceVolume = static_cast<std::int8_t>(v);
      say(context, call, "Voice Volume set to " + std::to_string(me.voiceVolume.load()));
    }
    return;
  }
  if (!voice.micOn()) {
    say(context, call, "Error : This command only works when Voice Chat is ON.");
    return;
  }
  const int shown = call.byOwner ? voice.hostVoiceVolume() : me.voiceVolume.load();
  say(context, call, "Voice Volume: " + std::to_string(shown));
}

// The target is named to the service by his nickname, sent under the key "s".
void friendRequest(CommandContext& context, const CommandCall& call) {
  sendFriendAction(context, call, {"Send a friend request", "Show : .fr [Player]"}, "add_friend", "s",
                   &players::MCPlayer::srvClientNick, friendRequestAnswer);
}

// Here the target is named by his pID, sent as "friendId", and the answer is plain text rather
// than JSON, so it has a handler of its own.
void friendAccept(CommandContext& context, const CommandCall& call) {
  sendFriendAction(context, call, {"Accept a friend request", "Show : .fa [Player]"}, "accept_fr", "friendId",
                   &players::MCPlayer::pID, friendAcceptAnswer);
}

}  // namespace zarn::server
