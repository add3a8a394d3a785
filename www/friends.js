// Friends, friend requests and the blocked list of the signed-in person. "getFriends" answers the
// friends data (JSON) that a sign-in also brings; every other command is one web action that
// answers OK (some with the web service's text) or fails with "connectionError()":
//   acceptFr/declineFr (id) for a request, removeFriend (id), removeFrs (id) for a sent request,
//   addFriend ("", nickname), addBlocked ("nick", nickname), removeBlocked (id).
// The data's "f" holds the friends, "fri" the requests to the person, "frs" the requests the
// person sent, "b" the blocked players: each an object keyed by player id, or an array of
// entries; an entry's name is its text, or its "nickname", "n", "name" or "displayName".
"use strict";

let friendsData = null;
let friendsStatus = null;
let friendsLoadedFor = null;

function entryName(id, value) {
  if (typeof value === "string" && value) return value;
  if (value && typeof value === "object") {
    for (const key of ["nickname", "n", "name", "displayName"]) if (typeof value[key] === "string" && value[key]) return value[key];
  }
  return String(id);
}

// [{id, name}] of one key of the friends data.
function friendEntries(key) {
  const part = friendsData && typeof friendsData === "object" ? friendsData[key] : null;
  if (Array.isArray(part)) {
    return part.map((v) => {
      const id = v && typeof v === "object" ? String(v.id ?? v.playerId ?? "") : String(v);
      return { id, name: entryName(id, v) };
    }).filter((e) => e.id);
  }
  if (part && typeof part === "object") return Object.entries(part).map(([id, v]) => ({ id, name: entryName(id, v) }));
  return [];
}

function friendsDataArrived(textOrNull) {
  if (textOrNull === null) {
    friendsData = null;
  } else {
    try {
      friendsData = JSON.parse(textOrNull);
    } catch (e) {
      return;
    }
  }
  showFriends();
  if (typeof showFriendChoices === "function") showFriendChoices();
}

function personRow(entry, actions) {
  const li = document.createElement("li");
  const name = document.createElement("span");
  name.textContent = entry.name;
  li.appendChild(name);
  for (const [label, fn] of actions) li.appendChild(button(label, () => fn(entry)));
  return li;
}

function fillList(id, entries, actions, emptyText) {
  const list = el(id);
  list.replaceChildren();
  for (const entry of entries) list.appendChild(personRow(entry, actions));
  if (!entries.length) {
    const li = document.createElement("li");
    li.className = "quiet";
    li.textContent = emptyText;
    list.appendChild(li);
  }
}

function showFriends() {
  fillList("friend-requests", friendEntries("fri"),
           [["Accept", (e) => friendAction("acceptFr", [e.id], `${e.name} is now your friend.`)],
            ["Decline", (e) => friendAction("declineFr", [e.id], `You declined ${e.name}.`)]], "No request.");
  fillList("friend-list", friendEntries("f"),
           [["Remove", (e) => friendAction("removeFriend", [e.id], `${e.name} is no longer your friend.`)],
            ["Block", (e) => friendAction("addBlocked", ["nick", e.name], `${e.name} is blocked.`)]], "No friend yet.");
  fillList("friend-sent", friendEntries("frs"),
           [["Cancel", (e) => friendAction("removeFrs", [e.id], `The request to ${e.name} was cancelled.`)]], "None.");
  fillList("blocked-list", friendEntries("b"),
           [["Unblock", (e) => friendAction("removeBlocked", [e.id], `${e.name} is unblocked.`)]], "Nobody.");
}

const kFriendActionNames = {
  acceptFr: "Accepting the request", declineFr: "Declining the request", removeFriend: "Removing the friend",
  addBlocked: "Blocking", removeFrs: "Cancelling the request", removeBlocked: "Unblocking",
  addFriend: "Sending the friend request",
};

function friendsBlocker() {
  return serviceBlocker(friendsStatus, "Friends", { web: true, signIn: true, person: true });
}

// One web action; on its answer the message says `done` (with the web service's text, when it
// sent one) and the lists are asked for again.
function friendAction(action, args, done) {
  const blocker = friendsBlocker();
  if (blocker) {
    say("friends-message", blocker, "error");
    return;
  }
  expectService("friends-message", kFriendActionNames[action] || action);
  ask(action, args, (data) => {
    awaitingService = null;
    const extra = typeof data === "string" && data ? ` (${data})` : "";
    say("friends-message", done + extra, "ok");
    refreshFriends();
  });
}

function refreshFriends() {
  const blocker = friendsBlocker();
  if (blocker) {
    say("friends-message", blocker, "error");
    return;
  }
  expectService("friends-message", "Loading friends");
  ask("getFriends", [], (data) => {
    awaitingService = null;
    if (typeof data === "string") friendsDataArrived(data);
  });
}

el("friends-refresh").addEventListener("click", refreshFriends);

el("add-friend-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const nick = el("add-friend-nick").value.trim();
  if (nick) friendAction("addFriend", ["", nick], `A friend request went to ${nick}.`);
});

el("block-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const nick = el("block-nick").value.trim();
  if (nick) friendAction("addBlocked", ["nick", nick], `${nick} is blocked.`);
});

// Script functions of the push notifications and the friend answers.
function refreshFriends_Manage() {
  if (friendsStatus && friendsStatus.account) refreshFriends();
}

function incomingFr(...args) {
  addItem("incoming", `friend request: ${argList(args)}`);
  refreshFriends_Manage();
}

function incomingInv(...args) {
  addItem("incoming", `invitation: ${argList(args)}`);
}

function incomingFri(...args) {
  addItem("incoming", "friend requests are waiting" + (args.length ? `: ${argList(args)}` : ""));
}

onStatus((s) => {
  friendsStatus = s;
  const blocker = friendsBlocker();
  showNote("friends-note", blocker);
  for (const id of ["friends-refresh"]) el(id).disabled = !!blocker;
  for (const form of ["add-friend-form", "block-form"])
    for (const b of el(form).querySelectorAll("button")) b.disabled = !!blocker;
  const who = s.account ? s.account.displayName : null;
  if (!who && friendsData) friendsDataArrived(null);
  if (who && friendsLoadedFor !== who && !friendsData) {
    friendsLoadedFor = who;
    refreshFriends();
  }
  if (!who) friendsLoadedFor = null;
});
showFriends();
