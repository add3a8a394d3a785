// Joining another world: the web service's server list ("getPMdata", answered with the list's
// body), a listed server or any address joined directly ("joinPM" host, port; "closePM"), and a
// world hosted through the relay server joined with its ticket ("joinSRV" "name,port,host id";
// "closeSRV"). The game sees a joined world among its local worlds once it answers, which the
// native side tells with "connectedToServer(...)".
//
// The list's body is read as JSON: an array of servers, or an object holding one under
// "servers". A server has a "title" (or "name"), maybe a "description", "players" and "max",
// and either a "ticket" (joined through the relay server) or a "host" (or "ip") and "port"; its
// "sId" (or "id") is what a report names.
"use strict";

let serversStatus = null;
let joining = null;  // {what, how, answered}

function serverEntries(body) {
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch (e) {
    return null;
  }
  const list = Array.isArray(parsed) ? parsed : parsed && Array.isArray(parsed.servers) ? parsed.servers : null;
  if (!list) return null;
  return list.filter((s) => s && typeof s === "object");
}

function showServerList(body) {
  const servers = serverEntries(body);
  const table = el("server-list");
  const rows = table.querySelector("tbody");
  rows.replaceChildren();
  if (!servers) {
    table.hidden = true;
    say("list-message", "The web service's answer is not a server list this page can read.", "error");
    return;
  }
  table.hidden = servers.length === 0;
  say("list-message", servers.length ? "" : "No server is listed.", "");
  for (const server of servers) {
    const row = document.createElement("tr");
    const name = document.createElement("td");
    const title = document.createElement("strong");
    title.textContent = String(server.title ?? server.name ?? "(no title)");
    name.appendChild(title);
    if (server.description) {
      const d = document.createElement("div");
      d.className = "quiet";
      d.textContent = String(server.description);
      name.appendChild(d);
    }
    const count = document.createElement("td");
    count.textContent = server.players !== undefined ? `${server.players}${server.max !== undefined ? ` / ${server.max}` : ""}` : "—";
    const actions = document.createElement("td");
    actions.className = "actions";
    const host = server.host ?? server.ip;
    if (typeof server.ticket === "string") {
      actions.appendChild(button("Join", () => joinRelay(server.ticket, title.textContent)));
    } else if (host !== undefined && server.port !== undefined) {
      actions.appendChild(button("Join", () => joinAddress(String(host), String(server.port), title.textContent)));
    }
    const sId = server.sId ?? server.id;
    if (sId !== undefined) actions.appendChild(button("Report", () => reportServer(String(sId), title.textContent)));
    row.append(name, count, actions);
    rows.appendChild(row);
  }
}

el("list-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const blocker = serviceBlocker(serversStatus, "The server list", { web: true });
  if (blocker) {
    say("list-message", blocker, "error");
    return;
  }
  say("list-message", "Asking the web service…", "");
  expectService("list-message", "Fetching the server list");
  ask("getPMdata", [el("list-type").value, el("list-search").value], (body) => {
    awaitingService = null;
    showServerList(typeof body === "string" ? body : "");
  });
});

// `how`: " by its address" for an address typed in, which the name alone would not tell.
function startJoin(what, how = "") {
  joining = { what, how, answered: false };
  say("join-message", `Joining ${what}${how}: waiting for it to answer…`, "");
  // The Join pressed may be far below (a narrow screen stacks the forms): its outcome is shown.
  el("join-message").scrollIntoView({ block: "nearest" });
}

// Joining elsewhere ends the hosting of this world: with players in it, the page asks first.
let pendingJoin = null;  // {what, go}
function askBeforeJoining(what, go) {
  const s = serversStatus;
  const names = s && s.session && Array.isArray(s.players) ? s.players.map((p) => String(p.name)) : [];
  if (names.length === 0) {
    go();
    return;
  }
  pendingJoin = { what, go };
  const count = names.length === 1 ? "1 player is" : `${names.length} players are`;
  el("join-question-text").textContent =
    `${count} in your world and will be dropped: ${names.join(", ")}. Join ${what} all the same? ` +
    "Hosting of your world resumes when you leave.";
  el("join-question").hidden = false;
  say("join-message", "", "");
  // It opens above the form whose Join asked it: on a narrow screen that is out of sight.
  el("join-question").scrollIntoView({ block: "center" });
}

el("join-go").addEventListener("click", () => {
  const p = pendingJoin;
  pendingJoin = null;
  el("join-question").hidden = true;
  if (p) p.go();
});

el("join-stay").addEventListener("click", () => {
  pendingJoin = null;
  el("join-question").hidden = true;
  say("join-message", "You stayed: your world is still hosted.", "");
});

// A listed server by its title; an address typed in as itself, told as joined by its address.
function joinAddress(host, port, what) {
  const name = what || `${host}:${port}`;
  askBeforeJoining(what ? name : `${name} by its address`, () => {
    startJoin(name, what ? "" : " by its address");
    ask("joinPM", [host, port]);
  });
}

function joinRelay(ticket, what) {
  const blocker = serviceBlocker(serversStatus, "Joining through the relay server", { web: true, signIn: true, person: true });
  if (blocker) {
    say("join-message", blocker, "error");
    return;
  }
  const name = what || "the world of the ticket";
  askBeforeJoining(name, () => {
    startJoin(name);
    ask("joinSRV", [ticket]);
  });
}

function reportServer(sId, what) {
  const blocker = serviceBlocker(serversStatus, "Reporting a server", { web: true, signIn: true, person: true });
  if (blocker) {
    say("list-message", blocker, "error");
    return;
  }
  expectService("list-message", `Reporting ${what}`);
  ask("reportServer", [sId], () => {
    awaitingService = null;
    say("list-message", `${what} was reported. Thank you.`, "ok");
  });
}

el("address-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const host = el("join-host").value.trim();
  const port = el("join-port").value.trim();
  if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
    say("join-message", "The port is a number from 1 to 65535 (the game's own is 19132).", "error");
    return;
  }
  joinAddress(host, port);
});

el("ticket-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const ticket = el("join-ticket").value.trim();
  if (ticket.split(",").length !== 3) {
    say("join-message", "A relay ticket has three parts separated by commas: the relay name, its port and the host's id.", "error");
    return;
  }
  joinRelay(ticket);
});

el("leave").addEventListener("click", () => {
  const s = serversStatus;
  if (s && s.joined && s.joined.relay) ask("closeSRV", []);
  if (s && s.joined && s.joined.server) ask("closePM", []);
  joining = null;
  say("join-message", "You left the world. Hosting of your world resumes.", "");
});

// The join by address as the native side sees it: still waiting, answered, or silent for 10 s.
function showServerJoin(joined) {
  const what = joining ? joining.what : joined.serverAddress || "The server";
  if (joined.serverState === "silent") {
    say("join-message",
        `${what} has not answered in 10 s. Check its address and port, that it runs, and that this machine ` +
        "reaches it; or Leave to host your own world again.", "error");
  } else if (joined.serverState === "answered") {
    if (joining) joining.answered = true;
    say("join-message", `${what} answered: open the game's list of local worlds and join it there.`, "ok");
  } else {
    say("join-message", `Joining ${what}${joining ? joining.how : ""}: waiting for it to answer…`, "");
  }
}

function connectedToServer(...args) {
  el("server-state").textContent = "connected" + (args.length ? `: ${argList(args)}` : "");
  el("server-state").classList.remove("error");
  const what = joining ? joining.what : "The world";
  if (joining) joining.answered = true;
  say("join-message", `${what} answered: open the game's list of local worlds and join it there.`, "ok");
}

onStatus((s) => {
  serversStatus = s;
  const joined = s.joined || {};
  const any = !!(joined.server || joined.relay);
  // A join by address is joined once the server has answered; until then it is being joined.
  el("join-state").textContent = joined.relay
    ? "You joined a world through the relay server. Hosting of your world resumes when you leave."
    : joined.server && joined.serverState === "answered"
      ? "You joined a server by its address. Hosting of your world resumes when you leave."
      : joined.server
        ? "Joining a server by its address: it has not answered yet. Hosting of your world resumes when you leave."
        : "You have not joined another world.";
  el("leave").hidden = !any;
  if (joined.server) showServerJoin(joined);
  showNote("list-note", serviceBlocker(s, "The server list", { web: true }));
  const ticketBlocker = serviceBlocker(s, "Joining with a relay ticket", { web: true, signIn: true, person: true });
  showNote("ticket-note", ticketBlocker);
  el("ticket-join").disabled = !!ticketBlocker;
  el("list-get").disabled = !webServiceReady(s);
});
