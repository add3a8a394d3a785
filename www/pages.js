// What the pages after the status view share: which page shows (the address's #fragment, so a
// reload stays where it was), a message line per page, the notes that say which outside service
// is not set up and what to set, and the one script function that several commands call when a
// web request failed ("connectionError()"), told in the page that asked.
"use strict";

const kViews = ["status", "hosting", "account", "servers", "friends", "voice"];

function currentView() {
  const name = location.hash.replace(/^#/, "");
  return kViews.includes(name) ? name : "status";
}

function showView() {
  const name = currentView();
  for (const view of document.querySelectorAll(".view")) view.hidden = view.dataset.view !== name;
  for (const link of document.querySelectorAll("#nav a")) {
    if (link.dataset.view === name) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
}
window.addEventListener("hashchange", showView);
showView();

// A page's message line: kind "error", "ok" or "" (a plain line); an empty text hides it.
function say(id, message, kind) {
  const node = el(id);
  node.textContent = message || "";
  node.className = `message ${kind || ""}`;
  node.hidden = !message;
}

function showNote(id, message) {
  const node = el(id);
  node.textContent = message || "";
  node.hidden = !message;
}

// Page commands of the controls: quiet (not in the console's list), answered through `onAnswer`.
function ask(action, args, onAnswer) {
  const id = sendCommand(action, args, { quiet: true, onAnswer });
  if (id === null) throw new Error("not connected");
  return id;
}

// --- Outside services ----------------------------------------------------------------------------

function webServiceReady(s) {
  return !!s && !!s.services && !!s.services.webService && s.services.webService.configured === true;
}

function signInReady(s) {
  return !!s && !!s.services && !!s.services.signIn && s.services.signIn.configured === true;
}

function signedIn(s) {
  return !!s && !!s.account;
}

function webServiceMissing(s, what) {
  const host = s && s.services && s.services.webService ? s.services.webService.host : "";
  return `${what} needs the web service, which is not set up: set "webServiceHost" in the settings file` +
    (host ? ` (now "${host}", a placeholder that reaches nothing)` : "") + ", then start zarn again.";
}

const kSignInSettings =
  '"authorizationEndpoint", "tokenEndpoint", "userInfoEndpoint" and "peopleEndpoint" (https addresses of ' +
  'an OpenID Connect provider) and "signInClientId"';

function signInMissing(what) {
  return `${what} needs a sign-in provider, which is not set up: set ${kSignInSettings} in the settings file, then start zarn again.`;
}

// Why `what` cannot be used now, or "" when it can: the web service, then the sign-in provider,
// then a signed-in person, as far as `needs` asks ({web, signIn, person}).
function serviceBlocker(s, what, needs) {
  if (!s) return "";
  if (needs.web && !webServiceReady(s)) return webServiceMissing(s, what);
  if (needs.signIn && !signInReady(s)) return signInMissing(what);
  if (needs.person && !signedIn(s)) return `${what} needs you to be signed in: sign in on the Account page.`;
  return "";
}

// --- A failed web request --------------------------------------------------------------------------

// The page that sent the latest command whose failure comes back as "connectionError()".
let awaitingService = null;  // {messageId, what}

function expectService(messageId, what) {
  awaitingService = { messageId, what };
}

function connectionError(...args) {
  el("server-state").textContent = "connection error" + (args.length ? `: ${argList(args)}` : "");
  el("server-state").classList.add("error");
  if (!awaitingService) return;
  const { messageId, what } = awaitingService;
  awaitingService = null;
  say(messageId, `${what} failed: the web service did not answer. Check "webServiceHost" in the settings ` +
      "file and the network, then try again.", "error");
}
