// The owner's voice chat with the players who joined through the relay server: "shellVoice" "on"
// or "off" acts as the owner's ".v on" and ".v off" in the game do, and answers {"micOn": bool,
// "microphoneOpen": bool} with an "error" when it could not act. The switch follows the status
// ("voice": available while hosting through the relay server, micOn: the owner's voice chat is on,
// microphoneOpen: a microphone captures for it); with the switch on and no microphone he hears the
// players and they do not hear him, which the message says.
"use strict";

let voiceStatus = null;

function voiceBlocker(s) {
  if (!s) return "";
  const missing = serviceBlocker(s, "Voice chat", { web: true, signIn: true, person: true });
  if (missing) return missing;
  if (!s.voice || !s.voice.available) {
    return "Voice chat works while your world is hosted over the Internet: choose a hosting configuration " +
      "with the Internet on (Hosting page) and open a world in the game.";
  }
  return "";
}

function voiceSwitchText(v) {
  if (!v.micOn) return "Your voice chat is off.";
  if (v.microphoneOpen === true) return "Your voice chat is on: you hear the players and they hear you.";
  return "Your voice chat is on, listening only: you hear the players, but no microphone could be opened, " +
    "so they do not hear you.";
}

el("voice-switch").addEventListener("change", () => {
  const wanted = el("voice-switch").checked;
  ask("shellVoice", [wanted ? "on" : "off"], (message) => {
    let answer = {};
    try {
      answer = JSON.parse(message) || {};
    } catch (e) {
      answer = {};
    }
    el("voice-switch").checked = answer.micOn === true;
    if (typeof answer.error === "string") say("voice-message", `The microphone stays ${answer.micOn ? "on" : "off"}: ${answer.error}.`, "error");
    else say("voice-message", voiceSwitchText(answer), answer.micOn && answer.microphoneOpen !== true ? "" : "ok");
  });
});

onStatus((s) => {
  voiceStatus = s;
  const blocker = voiceBlocker(s);
  // Switched on (in the game or here) without a microphone: the players do not hear the owner.
  const listeningOnly = !blocker && s.voice && s.voice.micOn && s.voice.microphoneOpen === false;
  showNote("voice-note", blocker || (listeningOnly ? voiceSwitchText(s.voice) : ""));
  el("voice-switch").disabled = !!blocker && !(s.voice && s.voice.micOn);
  if (document.activeElement !== el("voice-switch")) el("voice-switch").checked = !!(s.voice && s.voice.micOn);
});
