// The start page's side of the bridge. The native side serves this page on 127.0.0.1 and talks to
// it over one WebSocket: commands go out as {"id", "action", "args"}, answers come back as
// {"id", "status", "message"} and scripts to run as {"js"}.
//
// The page shows the hosting state at a glance (asked for with "shellStatus" once a second),
// the messages and news the native side sends (console lines as plain text with their time; the
// markup of news and of the web service's messages cleaned by sanitize.js), and keeps the
// internal values and a raw command console in its "Advanced" section. The other pages (hosting,
// account, servers, friends, voice: pages.js and the files after it) hear each status through
// onStatus().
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
const statusListeners = [];
let lastStatus = null;

// `listener(status)` runs with every status the native side answers.
function onStatus(listener) {
  statusListeners.push(listener);
  if (lastStatus) listener(lastStatus);
}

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
  // The init call carries the page key, a secret: its line names the call only.
  addItem("scripts", source.startsWith("init(") ? "init(…)" : source);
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
  } else if (!session && s.joined && s.joined.relay) {
    headline = "Joined another world";
    detail = "You joined a world through the relay server (see Servers); hosting of your world resumes when you leave it there.";
    kind = "busy";
  } else if (!session && s.joined && s.joined.server) {
    // Joined only once the server has answered.
    const answered = s.joined.serverState === "answered";
    headline = answered ? "Joined a server by its address" : "Joining a server by its address";
    detail = answered
      ? `You joined the server at ${s.joined.serverAddress} by its address (see Servers). `
      : `Zarn is joining the server at ${s.joined.serverAddress} by its address; it has not answered yet (see Servers). `;
    detail += "Hosting of your world resumes when you leave it there.";
    kind = "busy";
  } else if (!session && s.gameSilent) {
    headline = `The game does not answer on ${s.game}`;
    detail = "The world's socket is there, but the game stopped answering (it may be hung or busy): " +
      "hosting starts again once it answers.";
    kind = "error";
  } else if (!session && otherWorld(s)) {
    // A program of another user holds the world's port: zarn hosts nothing there.
    const w = otherWorld(s);
    headline = `Another user's world is open on ${w.at}`;
    detail = `A program of another user (uid ${w.uid}${w.holder ? `, ${w.holder}` : ""}) holds the world's port, ` +
      "so zarn hosts no world there. " +
      (w.playersReachItAt
        ? `Players on the network reach it directly at ${w.playersReachItAt}, past the host's rules. `
        : "") +
      "Close that program, or run zarn as the user who runs the game.";
    kind = "error";
  } else if (!session) {
    headline = `Waiting for a world on ${s.game}`;
    // Hosting does not wait for this page: focused or not, the world is hosted once it is open.
    detail = "Open a world in the game; hosting starts as soon as it is there.";
    kind = "waiting";
  } else if (session.fakePlayer !== "loggedIn") {
    // The world's socket is there, but only the fake player's login shows that the game answers.
    headline = "Hosting: the game's world is there; logging in…";
    detail = "zarn's fake player is logging into the world; players can join once it is in.";
    kind = "busy";
  } else {
    headline = "Hosting";
    detail = "The world is open to players.";
    kind = "ok";
  }
  if (session && !session.joinAddress && session.gameTakesPlayersAt) {
    // The game's own socket takes them: they are in, but none of the host's rules reach them.
    detail = `Players on the network reach the game directly at ${session.gameTakesPlayersAt}, past the host's rules: see the message below and the console.`;
    kind = "error";
  } else if (session && networkOff(s)) {
    // zarn listens at its address, but the host's configuration turns every player there away.
    const loggedIn = session.fakePlayer === "loggedIn";
    const ways = waysInBesideTheNetwork(s);
    detail = (loggedIn ? "" : "zarn's fake player is logging into the world. ") +
      "Players on the network are turned away by the host's configuration (“on the network” is off in the " +
      "active configuration: see Hosting). " +
      (ways.open.length
        ? `${ways.open.length > 1 ? "The ways in that are open" : "The way in that is open"}` +
          `${loggedIn ? "" : " once the fake player is in"}: ${ways.open.join(" and ")}.`
        : "No other way in is open: nobody can join.") +
      (ways.internetNeedsSignIn ? " Over the Internet needs somebody signed in as a session starts." : "");
    if (loggedIn && !ways.open.length) {
      headline = "Hosting, but no way in is open";
      kind = "busy";
    }
  } else if (session && !session.joinAddress) {
    detail = "Players on the network cannot join: see the message below and the console.";
    kind = "error";
  }
  showFriendWay(session, networkOff(s));
  // The last end stays until the next session is really open to players.
  showLastEnd(session && session.fakePlayer === "loggedIn" ? null : s.lastEnd);
  el("status-headline").textContent = headline;
  el("status-detail").textContent = detail;
  el("status").dataset.state = kind;
  el("join-address").textContent = !session
    ? (otherWorld(s)?.playersReachItAt ? "none: they reach another user's world directly" : "once hosting starts")
    : session.gameTakesPlayersAt && !session.joinAddress
      ? "none: they reach the game directly"
      : networkOff(s)
        ? "none: turned away by the host's configuration"
        : session.joinAddress || "none";
  el("fake-player").textContent = !session ? "—" : session.fakePlayer === "loggedIn" ? "logged in" : "logging in";
  el("game-address").textContent = s.game || "—";
  el("world-name").textContent = typeof s.world === "string" ? s.world : session ? "not named yet" : "—";
  showPlayers(Array.isArray(s.players) ? s.players : []);
  if (Array.isArray(s.commands)) setCommands(s.commands);
  showDrops(s.drops);
  lastStatus = s;
  for (const listener of statusListeners) listener(s);
  endProgressAlerts(s);
}

// Console warnings about work still under way, with the status that shows the work is over: such
// an alert goes then, as its line no longer holds.
const kProgressAlerts = [
  { part: "the fake player is not in the world after",
    over: (s) => !s.session || s.session.fakePlayer === "loggedIn" },
  { part: "has not answered in 10 s",
    over: (s) => !s.joined || !s.joined.server || s.joined.serverState !== "silent" },
];

function endProgressAlerts(s) {
  for (const li of Array.from(el("alerts").children)) {
    const shown = li.querySelector(".alert-text")?.textContent ?? "";
    if (kProgressAlerts.some((p) => shown.includes(p.part) && p.over(s))) li.remove();
  }
  el("no-alerts").hidden = el("alerts").children.length !== 0;
}

// Another user's world on the world's port, as the status tells it, or null.
function otherWorld(s) {
  const w = s.anotherUsersWorld;
  return w !== null && typeof w === "object" && typeof w.at === "string" ? w : null;
}

// The host's configuration turns players on the network away ("on the network" off).
function networkOff(s) {
  return s.waysIn !== null && typeof s.waysIn === "object" && s.waysIn.network === false;
}

// The ways in the host's configuration opens beside the network: hosting through the relay server
// starts for whoever is signed in as the fake player gets in.
function waysInBesideTheNetwork(s) {
  const signedIn = s.account !== null && typeof s.account === "object";
  const open = [];
  if (s.waysIn.peerToPeer === true) open.push("peer-to-peer");
  if (s.waysIn.internet === true && signedIn) open.push("the relay server");
  return { open, internetNeedsSignIn: s.waysIn.internet === true && !signedIn };
}

// How a friend on the network finds the world: the game's list of local worlds, or by hand.
function showFriendWay(session, turnedAway) {
  const line = el("friend-way");
  line.hidden = !session || !session.joinAddress || turnedAway;
  if (line.hidden) return;
  const [address, port] = String(session.joinAddress).split(":");
  const way = session.discoverable
    ? `friends on the network see this world in their game's list of local worlds; or they add the server ${address}, port ${port}, by hand.`
    : `friends on the network add the server ${address}, port ${port}, by hand (the game's search for local worlds gets no answer: see the console).`;
  // Before the fake player is in, nobody knows that the game answers: the way in is what will be.
  line.textContent = session.fakePlayer === "loggedIn" ? way[0].toUpperCase() + way.slice(1) : `Once the fake player is in, ${way}`;
}

// Why the last session ended, and whom it dropped, while no session runs.
function showLastEnd(end) {
  const line = el("last-end");
  line.hidden = !end || typeof end.reason !== "string";
  if (line.hidden) return;
  const players = Array.isArray(end.players) ? end.players.filter((p) => typeof p === "string") : [];
  line.textContent = `The last session ended: ${end.reason}` +
    (players.length ? `; it dropped ${players.join(", ")}.` : "; no player was in.");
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

// The page key (the third value) is a secret of the pages: it is never shown.
function init(version, host, _key, model) {
  el("init-version").textContent = text(version);
  el("init-host").textContent = text(host);
  el("init-model").textContent = text(model);
}

// "09:44:22": the local time of day of `date`.
function clockTime(date) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

// Puts an alert at the top of the list: its title, its content (nodes), the time it was said and,
// for one that reports a state, that state's name (it goes with endAlerts). A message said again
// (a console warning that repeats) stays one message, at the top, as does a new word on the same
// state.
function addAlert(title, content, time, state) {
  const li = document.createElement("li");
  li.className = "alert";
  if (state) li.dataset.state = state;
  const head = document.createElement("div");
  head.className = "alert-title";
  const when = document.createElement("time");
  when.className = "alert-time";
  when.textContent = time;
  title.classList.add("alert-heading");
  head.append(when, " ", title);
  content.classList.add("alert-text");
  const close = document.createElement("button");
  close.type = "button";
  close.className = "dismiss";
  close.textContent = "Dismiss";
  close.addEventListener("click", () => {
    li.remove();
    el("no-alerts").hidden = el("alerts").children.length !== 0;
  });
  li.append(head, content, close);
  const said = (node) => `${node.querySelector(".alert-heading").textContent}\n${node.querySelector(".alert-text").textContent}`;
  for (const old of Array.from(el("alerts").children))
    if ((state && old.dataset.state === state) || said(old) === said(li)) old.remove();
  el("alerts").prepend(li);
  el("no-alerts").hidden = true;
}

// showAlert(title, text) and showAlert(title, false, text): news and messages of the web service
// and of friends, whose texts may hold formatting markup (cleaned by sanitize.js).
function showAlert(title, ...rest) {
  const body = rest.length > 1 && typeof rest[0] === "boolean" ? rest[1] : rest[0];
  const titleBox = document.createElement("span");
  titleBox.appendChild(sanitizeMarkup(title ?? ""));
  const content = document.createElement("div");
  content.className = "rich";
  content.appendChild(sanitizeMarkup(body ?? ""));
  addAlert(titleBox, content, clockTime(new Date()), "");
}

// A console warning or error, said at `time` ("09:44:22"). Its text carries what came from outside
// (a name, a host, a configuration's entry): it is shown as the text it is, never as markup.
// `state`, when not empty, is the state it reports: endAlerts(state) takes it away.
function consoleAlert(level, time, message, state) {
  const content = document.createElement("div");
  content.textContent = text(message ?? "");
  const title = document.createElement("span");
  title.textContent = level === "error" ? "Zarn: a problem" : "Zarn: a warning";
  addAlert(title, content, text(time ?? ""), text(state ?? ""));
}

// The state `state` no longer holds: the alerts that reported it go.
function endAlerts(state) {
  for (const li of Array.from(el("alerts").children)) if (state && li.dataset.state === state) li.remove();
  el("no-alerts").hidden = el("alerts").children.length !== 0;
}

function showLoader(show) {
  el("loader-state").textContent = show ? "shown" : "hidden";
}

function updateTOPNEWS(news) {
  const box = el("news");
  box.replaceChildren(sanitizeMarkup(news ?? ""));
  el("news-section").hidden = box.textContent.trim() === "";
}

connect();
