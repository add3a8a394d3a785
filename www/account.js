// Sign-in and sign-out with the person and nickname shown, and the nickname dialogs.
//
// "signIn" answers at once; the outcome comes later as did_signin(true, false, false, person, friends)
// or did_signin(false, title, text), and a first sign-in may ask for a nickname first with
// showNickDialog(title, html, flag, command, nickname), whose command ("testNick" or
// "testChangeNick") the dialog sends with what the person typed. "signOut" ends in did_signout.
// The person shown comes from the status ("account"), so a reload shows it too.
"use strict";

let accountStatus = null;
let nickCommand = null;
// A refused sign-in stays said until the next attempt: the status only knows nobody is signed in.
let signInFailed = false;

function showAccount(s) {
  accountStatus = s;
  const person = s.account;
  if (person) {
    const nick = person.nickname ? ` — nickname ${person.nickname}` : " — no nickname yet";
    el("account-state").textContent = `Signed in as ${person.displayName || "(no name)"}${nick}`;
  } else {
    el("account-state").textContent = "Signed out";
  }
  if (person) signInFailed = false;
  el("signin-state").textContent = person
    ? `signed in (${person.nickname || person.displayName || ""})`
    : signInFailed ? "sign-in failed" : "signed out";
  el("sign-in").hidden = !!person;
  el("sign-out").hidden = !person;
  el("change-nick").hidden = !person;
  const blocker = person ? "" : serviceBlocker(s, "Signing in", { web: true, signIn: true });
  el("sign-in").disabled = !!blocker;
  showNote("account-note", blocker);
}

el("sign-in").addEventListener("click", () => {
  signInFailed = false;
  say("account-message", "Finish signing in in the browser window that opened.", "");
  ask("signIn", []);
});

el("sign-out").addEventListener("click", () => {
  ask("signOut", []);
});

el("change-nick").addEventListener("click", () => {
  ask("changeNick", []);
});

function did_signin(ok, ...rest) {
  if (ok) {
    let person = null;
    try {
      person = JSON.parse(rest[2]);
    } catch (e) {
      person = null;
    }
    const name = person && (person.nickname || person.displayName);
    say("account-message", name ? `Signed in as ${name}.` : "Signed in.", "ok");
    if (rest.length > 3 && typeof rest[3] === "string") friendsDataArrived(rest[3]);
  } else {
    const [title, message] = rest;
    say("account-message", [title, message].filter((t) => typeof t === "string" && t).join(" "), "error");
  }
  signInFailed = !ok;
  el("signin-state").textContent = (ok ? "signed in" : "sign-in failed");
}

function did_signout(_ok, title, message) {
  say("account-message", [title, message].filter((t) => typeof t === "string" && t).join(" "), "");
  friendsDataArrived(null);
}

// --- The nickname dialog ---------------------------------------------------------------------------

function showNickDialog(title, html, _flag, command, nickname) {
  nickCommand = command === "testChangeNick" ? "testChangeNick" : "testNick";
  el("nick-title").textContent = typeof title === "string" ? title : "Nickname";
  el("nick-text").replaceChildren(sanitizeMarkup(html ?? ""));
  el("nick-input").value = typeof nickname === "string" ? nickname : "";
  const dialog = el("nick-dialog");
  if (!dialog.open) dialog.showModal();
  el("nick-input").focus();
}

el("nick-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const nickname = el("nick-input").value;
  const command = nickCommand;
  if (!nickname || !command) return;
  el("nick-dialog").close();
  // A sign-in's dialog comes before the next status names the person: ask for the status now
  // rather than turn away a nickname typed within that second.
  ask("shellStatus", [], (message) => {
    try {
      showStatus(JSON.parse(message));
    } catch (e) {
      // not a status: the last one stands
    }
    if (!signedIn(accountStatus)) {
      say("account-message", "A nickname belongs to a signed-in person: sign in first.", "error");
      return;
    }
    say("account-message", `Asking the web service for the nickname ${nickname}…`, "");
    ask(command, [nickname]);
  });
});

el("nick-cancel").addEventListener("click", () => {
  el("nick-dialog").close();
  // A first sign-in cannot go on without a nickname: leave it signed out rather than half-way.
  if (nickCommand === "testNick") ask("signOut", []);
  nickCommand = null;
});

onStatus(showAccount);
