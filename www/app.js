// The start page's side of the bridge. The native side serves this page on 127.0.0.1 and talks to
// it over one WebSocket: commands go out as {"id", "action", "args"}, answers come back as
// {"id", "status", "message"} and scripts to run as {"js"}. Every function a script may call is
// defined below and shows its arguments on the page; HTML in them is shown as text.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const socket = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
let nextId = 1;
const pending = new Map();  // callback id -> action, to label answers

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
}

function setState(message, isError) {
  el("bridge-state").textContent = message;
  el("bridge-state").classList.toggle("error", !!isError);
}

function sendCommand(action, args) {
  const id = nextId++;
  pending.set(id, action);
  socket.send(JSON.stringify({ id, action, args }));
  return id;
}

// Active means focused and visible; the native side treats a blurred or hidden page, or no page at
// all, as the application being in the background.
let lastActivity = null;
function reportActivity() {
  if (socket.readyState !== WebSocket.OPEN) return;
  const active = document.hasFocus() && document.visibilityState === "visible";
  const activity = active ? "active" : "background";
  if (activity === lastActivity) return;
  lastActivity = activity;
  socket.send(JSON.stringify({ activity }));
}
window.addEventListener("focus", reportActivity);
window.addEventListener("blur", reportActivity);
document.addEventListener("visibilitychange", reportActivity);

socket.addEventListener("open", () => {
  setState("connected");
  sendCommand("backwardInit", []);
  reportActivity();
});

socket.addEventListener("close", () => setState("disconnected: reload the page to reconnect", true));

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
    const action = pending.get(msg.id) || "?";
    pending.delete(msg.id);
    const message = msg.message === null || msg.message === undefined ? "(no message)" : text(msg.message);
    addItem("answers", `#${msg.id} ${action}: ${msg.status} ${message}`);
  }
});

function runScript(source) {
  addItem("scripts", source);
  try {
    // Indirect eval: the script runs in global scope, where the functions below live.
    (0, eval)(source);
  } catch (e) {
    addItem("scripts", `error: ${e}`, "error");
  }
}

// The console: any command with a JSON array of arguments.
el("console").addEventListener("submit", (event) => {
  event.preventDefault();
  const action = el("console-action").value.trim();
  let args;
  try {
    args = JSON.parse(el("console-args").value || "[]");
  } catch (e) {
    addItem("answers", `arguments are not JSON: ${e.message}`, "error");
    return;
  }
  if (!Array.isArray(args)) {
    addItem("answers", "arguments must be a JSON array", "error");
    return;
  }
  if (socket.readyState !== WebSocket.OPEN) {
    addItem("answers", "not connected", "error");
    return;
  }
  const id = sendCommand(action, args);
  addItem("answers", `#${id} ${action} sent ${JSON.stringify(args)}`);
});

// Script functions called by the native side.

function init(version, host, key, model) {
  el("init-version").textContent = text(version);
  el("init-host").textContent = text(host);
  el("init-key").textContent = text(key);
  el("init-model").textContent = text(model);
}

function showAlert(...args) {
  addItem("alerts", argList(args));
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

function updateTOPNEWS(...args) {
  el("news").textContent = argList(args);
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
