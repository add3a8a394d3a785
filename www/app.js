// The start page's side of the bridge. The native side serves this page on 127.0.0.1 and talks to
// it over one WebSocket: commands go out as {"id", "action", "args"}, answers come back as
// {"id", "status", "message"} and scripts to run as {"js"}.
//
// The page shows the hosting state at a glance (asked for with "shellStatus" once a second),
// the messages and news the native side sends (markup cleaned by sanitize.js), and keeps the
// internal values and a raw command console in its "Advanced" section.
"use strict";

const kStatusIntervalMs = 1000;
const kAnswerWaitMs = 5000;

const token = new URLSearchParams(location.search).get("token") || "";
let socket = null;
let opened = false;
let nextId = 1;
const pending = new Map();  // callback id -> {action, onAnswer, quiet}
let knownCommands = new Set();
let statusTimer = null;

function el(id) {
  return document.getElementById(id);
}

function text(value) {
  if (typeof value === "string") return value;
  return JSON.stringify(value);
}

function argList(args) {
  return Array.from(args, text).join(" | ");
}

function addItem(listId, line, className) {
  const li = document.createElement("li");
  li.textContent = line;
  if (className) li.className = className;
  el(listId).appendChild(li);
  return li;
}

function setBridgeState(message, kind) {
  const badge = el("bridge-state");
  badge.textContent = message;
  badge.className = `badge ${kind || ""}`;
}

// A page that cannot work (no token, a wrong one, zarn stopped) says so in place of everything else.
function block(title, message) {
  el("blocker-title").textContent = title;
  el("blocker-text").textContent = message;
  el("blocker").hidden = false;
  el("main").hidden = true;
  if (statusTimer) clearInterval(statusTimer);
  statusTimer = null;
}

const kOpenTheLink = "Open the exact link printed by zarn (the line that begins with \"Open http://127.0.0.1:\").";

function sendCommand(action, args, options = {}) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return null;
  const id = nextId++;
  pending.set(id, { action, onAnswer: options.onAnswer, quiet: !!options.quiet });
  socket.send(JSON.stringify({ id, action, args }));
  return id;
}

// Active means focused and visible; the native side treats a blurred or hidden page, or no page at
// all, as the application being in the background, and hosts only then.
let lastActivity = null;
function reportActivity() {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  const active = document.hasFocus() && document.visibilityState === "visible";
  const activity = active ? "active" : "background";
  if (activity === lastActivity) return;
  lastActivity = activity;
  socket.send(JSON.stringify({ activity }));
}
window.addEventListener("focus", reportActivity);
window.addEventListener("blur", reportActivity);
document.addEventListener("visibilitychange", reportActivity);

function connect() {
  if (!token) {
    block("This page needs its link", `The address has no token. ${kOpenTheLink}`);
    return;
  }
  socket = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
  socket.addEventListener("open", () => {
    opened = true;
    setBridgeState("connected", "ok");
    sendCommand("backwardInit", [], { quiet: true });
    reportActivity();
    askStatus();
    statusTimer = setInterval(askStatus, kStatusIntervalMs);
  });
  socket.addEventListener("close", () => {
    setBridgeState(opened ? "stopped" : "refused", "error");
    if (opened) {
      block("Zarn has stopped",
            "Hosting has ended. Start zarn again and open the new link it prints; this page cannot reconnect.");
    } else {
      block("This link is not valid",
            `zarn did not accept this page: the link is from another run of zarn, or has been changed. ${kOpenTheLink}`);
    }
  });
  socket.addEventListener("message", (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (msg === null || typeof msg !== "object") return;
    if (typeof msg.js === "string") {
      runScript(msg.js);
    } else if (typeof msg.id === "number") {
      answered(msg);
    }
  });
}

function answered(msg) {
  const entry = pending.get(msg.id);
  if (!entry) return;  // another page's command: every open page hears every answer
  pending.delete(msg.id);
  if (entry.onAnswer) entry.onAnswer(msg.message);
  if (entry.quiet) return;
  const message = msg.message === null || msg.message === undefined ? "(no message)" : text(msg.message);
  addItem("answers", `#${msg.id} ${entry.action}: ${msg.status} ${message}`);
}

function runScript(source) {
  addItem("scripts", source);
  try {
    // Indirect eval: the script runs in global scope, where the functions below live.
    (0, eval)(source);
  } catch (e) {
    addItem("scripts", `error: ${e}`, "error");
  }
}

// --- The status view -------------------------------------------------------------------------

let statusInFlight = false;
function askStatus() {
  if (statusInFlight) return;
  const id = sendCommand("shellStatus", [], {
    quiet: true,
    onAnswer: (message) => {
      statusInFlight = false;
      try {
        showStatus(JSON.parse(message));
      } catch (e) {
        // an answer that is not a status changes nothing
      }
    },
  });
  statusInFlight = id !== null;
}

function showStatus(s) {
  // Another page's answer under the same number is not a status.
  if (s === null || typeof s !== "object" || typeof s.pagesReady !== "boolean") return;
  const session = s.session;
  let headline;
  let detail;
  let kind;
  if (!s.pagesReady) {
    headline = "Starting…";
    detail = "";
    kind = "waiting";
  } else if (!session) {
    headline = `Waiting for a world on ${s.game}`;
    detail = s.pageActive
      ? "Open a world in the game. Hosting starts while this page is in the background: switch to the game."
      : "Open a world in the game; hosting starts as soon as it is there.";
    kind = "waiting";
  } else if (session.fakePlayer !== "loggedIn") {
    headline = "Hosting: logging into the world…";
    detail = "The fake player is logging into the world; players can already join.";
    kind = "busy";
  } else {
    headline = "Hosting";
    detail = "The world is open to players.";
    kind = "ok";
  }
  if (session && !session.joinAddress) {
    detail = "Players on the network cannot join: see the message below and the console.";
    kind = "error";
  }
  el("status-headline").textContent = headline;
  el("status-detail").textContent = detail;
  el("status").dataset.state = kind;
  el("join-address").textContent = session ? session.joinAddress || "none" : "once hosting starts";
  el("fake-player").textContent = !session ? "—" : session.fakePlayer === "loggedIn" ? "logged in" : "logging in";
  el("game-address").textContent = s.game || "—";
  showPlayers(Array.isArray(s.players) ? s.players : []);
  if (Array.isArray(s.commands)) setCommands(s.commands);
  showDrops(s.drops);
}

// What the relay turned away since it started, by reason: "noRecord 3, sourceBounds 12".
function showDrops(drops) {
  const counts = drops !== null && typeof drops === "object" ? Object.entries(drops) : [];
  const shown = counts.filter(([, n]) => typeof n === "number" && n > 0).map(([reason, n]) => `${reason} ${n}`);
  el("drops").textContent = text(shown.length ? shown.join(", ") : "none");
}

function showPlayers(players) {
  const body = el("players").querySelector("tbody");
  body.replaceChildren();
  for (const p of players) {
    const row = document.createElement("tr");
    for (const value of [p.name, p.from, p.group || "—", p.id ? String(p.id) : "—"]) {
      const cell = document.createElement("td");
      cell.textContent = text(value ?? "");
      row.appendChild(cell);
    }
    body.appendChild(row);
  }
  el("player-count").textContent = String(players.length);
  el("players").hidden = players.length === 0;
  el("no-players").hidden = players.length !== 0;
}

function setCommands(commands) {
  const names = commands.filter((c) => typeof c === "string");
  if (names.length === knownCommands.size && names.every((c) => knownCommands.has(c))) return;
  knownCommands = new Set(names);
  const list = el("console-commands");
  list.replaceChildren();
  for (const name of names) {
    const option = document.createElement("option");
    option.value = name;
    list.appendChild(option);
  }
}

// --- The advanced console: any command with a JSON array of arguments ---------------------------

el("console").addEventListener("submit", (event) => {
  event.preventDefault();
  const action = el("console-action").value.trim();
  let args;
  try {
    args = JSON.parse(el("console-args").value || "[]");
  } catch (e) {
    addItem("answers", `the arguments are not JSON: ${e.message}`, "error");
    return;
  }
  if (!Array.isArray(args)) {
    addItem("answers", "the arguments must be a JSON array, like [] or [\"text\", 1]", "error");
    return;
  }
  if (knownCommands.size && !knownCommands.has(action)) {
    addItem("answers", `unknown command "${action}": choose one from the list`, "error");
    return;
  }
  const id = sendCommand(action, args);
  if (id === null) {
    addItem("answers", "not connected", "error");
    return;
  }
  const line = addItem("answers", `#${id} ${action} sent ${JSON.stringify(args)}`);
  // Many commands answer with script, or not at all: say so rather than leave the line hanging.
  setTimeout(() => {
    if (pending.has(id)) line.textContent += " (no answer; any script it ran is listed below)";
  }, kAnswerWaitMs);
});

// --- Script functions called by the native side -------------------------------------------------

function init(version, host, key, model) {
  el("init-version").textContent = text(version);
  el("init-host").textContent = text(host);
  el("init-key").textContent = text(key);
  el("init-model").textContent = text(model);
}

// showAlert(title, text) and showAlert(title, false, text): both texts may hold markup.
function showAlert(title, ...rest) {
  const body = rest.length > 1 && typeof rest[0] === "boolean" ? rest[1] : rest[0];
  const li = document.createElement("li");
  li.className = "alert";
  const head = document.createElement("div");
  head.className = "alert-title";
  head.appendChild(sanitizeMarkup(title ?? ""));
  const content = document.createElement("div");
  content.className = "alert-text rich";
  content.appendChild(sanitizeMarkup(body ?? ""));
  const close = document.createElement("button");
  close.type = "button";
  close.className = "dismiss";
  close.textContent = "Dismiss";
  close.addEventListener("click", () => {
    li.remove();
    el("no-alerts").hidden = el("alerts").children.length !== 0;
  });
  li.append(head, content, close);
  el("alerts").prepend(li);
  el("no-alerts").hidden = true;
}

function showLoader(show) {
  el("loader-state").textContent = show ? "shown" : "hidden";
}

function connectionError(...args) {
  el("server-state").textContent = "connection error" + (args.length ? `: ${argList(args)}` : "");
  el("server-state").classList.add("error");
}

function connectedToServer(...args) {
  el("server-state").textContent = "connected" + (args.length ? `: ${argList(args)}` : "");
  el("server-state").classList.remove("error");
}

function did_signin(ok, ...rest) {
  el("signin-state").textContent = (ok ? "signed in" : "sign-in failed") + (rest.length ? `: ${argList(rest)}` : "");
}

function did_signout(...args) {
  el("signin-state").textContent = "signed out" + (args.length ? `: ${argList(args)}` : "");
}

function showNickDialog(...args) {
  el("nick-dialog").textContent = argList(args);
}

function updatePreventList(...args) {
  el("prevent-list").textContent = argList(args);
}

function checkItemValid_cb(...args) {
  el("item-check").textContent = argList(args);
}

function updateTOPNEWS(news) {
  const box = el("news");
  box.replaceChildren(sanitizeMarkup(news ?? ""));
  el("news-section").hidden = box.textContent.trim() === "";
}

let friendRefreshes = 0;
function refreshFriends_Manage(...args) {
  friendRefreshes++;
  el("friends").textContent = `refreshed ${friendRefreshes}x` + (args.length ? `: ${argList(args)}` : "");
}

function incomingFr(...args) {
  addItem("incoming", `friend request: ${argList(args)}`);
}

function incomingInv(...args) {
  addItem("incoming", `invitation: ${argList(args)}`);
}

function incomingFri(...args) {
  addItem("incoming", "friend update" + (args.length ? `: ${argList(args)}` : ""));
}

connect();
