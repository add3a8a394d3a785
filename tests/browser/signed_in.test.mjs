// The pages of a signed-in person, in headless Chromium against the real executable and through
// the real bridge:
//   node signed_in.test.mjs <zarn executable> <chromium executable>
// A fake sign-in provider (authorization code with PKCE: the authorization page sends the browser
// back to the pages server's /signin, then token, UserInfo and people endpoints) and a fake web
// service (the signed actions of sign-in, nicknames, friends and reports) run on loopback; zarn's
// "xdg-open" is a script that hands the authorization address to the test, which opens it in a
// browser tab as the desktop's browser would. Each page's cases are one table: what the person
// does, the page command that goes out, and what the page shows for the answer. The Account page
// (a sign-in refused at the provider, a first sign-in with its nickname dialog, a nickname taken, a change of nickname, a reload,
// sign-out, a second sign-in that knows the nickname, a first sign-in cancelled), the Friends page
// (requests accepted and declined, friends blocked and removed, the blocked list, sent requests, a
// request the web service drops), a friends-only hosting configuration that follows the friends,
// a report of a listed server and the voice switch while signed in. Exit code 0 when all of it
// showed; 77 where no network namespace can be made.
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import {
  TestRun, enabled, firstPage, freeUdpPort, inOwnNetworkNamespace, kPageTimeoutMs, recordCommands, runCases, testArgs,
  udpSocket, waitForText,
} from "./harness.mjs";

const kOverallTimeoutMs = 110000;
const kWifiHost = "127.0.0.4";
const kClientId = "zarn-test-client";
const kSalt = "test-salt";

const { zarnPath, chromiumPath } = testArgs("signed_in.test.mjs");

// zarn reaches out to services it has defaults for (the relay server, the news): the test runs in
// a network namespace of its own where only loopback exists. Without one it is skipped.
inOwnNetworkNamespace();

const run = new TestRun("zarn-signed-in-", kOverallTimeoutMs);
const { sockets, workDir } = run;
const servers = [];
run.onCleanUp(() => {
  for (const s of servers) s.close();
});

function listen(handler) {
  const server = createServer(handler);
  servers.push(server);
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function json(res, status, body) {
  res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => {
      body += chunk;
    });
    req.on("end", () => resolve(body));
  });
}

const base64url = (bytes) => Buffer.from(bytes).toString("base64url");

// --- The sign-in provider --------------------------------------------------------------------------

// Whoever signs in next is `provider.person`. Every fault in what zarn sends is kept in `faults`.
async function startProvider() {
  const provider = {
    person: { sub: "p1", name: "Alex Tester", email: "alex@example.test" },
    faults: [],
    codes: new Map(),   // code -> {challenge, redirectUri, person}
    tokens: new Map(),  // access token -> person
    people: ["p2"],
  };
  const fault = (text) => provider.faults.push(text);
  provider.server = await listen(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET" && url.pathname === "/authorize") {
      const q = url.searchParams;
      const redirectUri = q.get("redirect_uri") || "";
      if (q.get("response_type") !== "code") fault(`response_type ${q.get("response_type")}`);
      if (q.get("client_id") !== kClientId) fault(`client_id ${q.get("client_id")}`);
      if (q.get("code_challenge_method") !== "S256") fault(`code_challenge_method ${q.get("code_challenge_method")}`);
      if (!/^[A-Za-z0-9_-]{43}$/.test(q.get("code_challenge") || "")) fault(`code_challenge ${q.get("code_challenge")}`);
      if (!q.get("state")) fault("no state");
      if (!/^http:\/\/127\.0\.0\.1:\d+\/signin$/.test(redirectUri)) fault(`redirect_uri ${redirectUri}`);
      const code = base64url(createHash("sha256").update(String(Math.random())).digest());
      provider.codes.set(code, { challenge: q.get("code_challenge"), redirectUri, person: provider.person });
      const back = new URL(redirectUri);
      if (provider.refuse) back.searchParams.set("error", "access_denied");
      else back.searchParams.set("code", code);
      back.searchParams.set("state", q.get("state") || "");
      res.writeHead(302, { location: back.toString() });
      res.end();
      return;
    }
    if (req.method === "POST" && url.pathname === "/token") {
      const form = new URLSearchParams(await readBody(req));
      const grant = provider.codes.get(form.get("code") || "");
      provider.codes.delete(form.get("code") || "");
      const verifier = form.get("code_verifier") || "";
      const ok = grant && form.get("grant_type") === "authorization_code" && form.get("client_id") === kClientId &&
        form.get("redirect_uri") === grant.redirectUri &&
        base64url(createHash("sha256").update(verifier).digest()) === grant.challenge;
      if (!ok) {
        fault(`token request refused: ${form.toString().replace(/code_verifier=[^&]*/, "code_verifier=…")}`);
        json(res, 400, { error: "invalid_grant" });
        return;
      }
      const token = base64url(createHash("sha256").update(`${verifier}token`).digest());
      provider.tokens.set(token, grant.person);
      json(res, 200, { access_token: token, token_type: "Bearer", expires_in: 3600 });  // no refresh token
      return;
    }
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization || "");
    const person = bearer && provider.tokens.get(bearer[1]);
    if (req.method === "GET" && (url.pathname === "/userinfo" || url.pathname === "/people")) {
      if (!person) {
        fault(`${url.pathname} without a valid bearer token`);
        json(res, 401, { error: "invalid_token" });
        return;
      }
      if (url.pathname === "/userinfo") json(res, 200, person);
      else json(res, 200, { items: provider.people.map((id) => ({ id })) });
      return;
    }
    res.writeHead(404);
    res.end();
  });
  const origin = `http://127.0.0.1:${provider.server.address().port}`;
  provider.settings = {
    authorizationEndpoint: `${origin}/authorize`,
    tokenEndpoint: `${origin}/token`,
    userInfoEndpoint: `${origin}/userinfo`,
    peopleEndpoint: `${origin}/people`,
    signInClientId: kClientId,
  };
  return provider;
}

// --- The web service -------------------------------------------------------------------------------

const kListedServers = [
  { sId: "s1", title: "Fake Server One", description: "A listed server", host: "127.0.0.1", port: 19135, players: 2, max: 8 },
];

function initialFriends() {
  return {
    f: { p2: { nickname: "Bea" } },
    fri: { p3: { nickname: "Cal" }, p4: { nickname: "Dee" } },
    frs: { p5: "Eve" },
    b: { p6: { nickname: "Fay" } },
  };
}

// Answers the signed actions as {"status": "OK", "data": ...} and the server list as a plain
// array; every request it got, with its parameters, is in `requests`, and every fault in what a
// signed action carried (a wrong digest, a missing player or session) in `faults`.
async function startWebService() {
  const web = {
    requests: [],
    faults: [],
    nicknames: new Map(),  // player id -> nickname
    taken: new Set(["Taken_1"]),
    friends: initialFriends(),
    session: "ses-1",
  };
  const fault = (text) => web.faults.push(text);
  const nameOf = (v) => (typeof v === "string" ? v : v.nickname);
  web.server = await listen((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const action = url.pathname.split("/").pop();
    const q = Object.fromEntries(url.searchParams);
    web.requests.push({ action, ...q });
    const ok = (data) => json(res, 200, data === undefined ? { status: "OK", ses: web.session } : { status: "OK", ses: web.session, data });
    const f = web.friends;
    // Everything a signed-in person does carries the session the sign-in got.
    const personal = ["set_nick", "add_friend", "remove_friend", "add_blocked", "remove_blocked", "remove_frs",
                      "accept_fr", "decline_fr", "report_server", "signOut"];
    if (personal.includes(action) && q.ses !== web.session) fault(`${action} without the session (ses ${q.ses})`);
    if ([...personal, "get_nick", "get_friends"].includes(action)) {
      if (!q.playerId) fault(`${action} names no player`);
      const signed = req.url.slice(0, req.url.lastIndexOf("&md="));
      if (q.md !== createHash("sha256").update(signed + kSalt).digest("hex").toUpperCase())
        fault(`${action}: the digest does not match`);
    }
    switch (action) {
      case "get_nick":
        return ok(web.nicknames.get(q.playerId) ?? "");
      case "set_nick":
        if (web.taken.has(q.nickname)) return ok("NO");
        web.nicknames.set(q.playerId, q.nickname);
        return ok("OK");
      case "get_friends":
        if (q.playerId !== "p1") return ok("{}");
        if (q.friendIds !== JSON.stringify(["p2"])) fault(`get_friends with friendIds ${q.friendIds}`);
        return ok(JSON.stringify(f));
      case "accept_fr":
        f.f[q.friendId] = f.fri[q.friendId];
        delete f.fri[q.friendId];
        return ok("friends from now on");
      case "decline_fr":
        delete f.fri[q.friendId];
        return ok();
      case "remove_friend":
        delete f.f[q.friendId];
        return ok();
      case "remove_frs":
        delete f.frs[q.friendId];
        return ok();
      case "add_friend":
        if (q.s === "Broken") {
          req.socket.destroy();  // the transport fails
          return undefined;
        }
        f.frs[`p-${q.s}`] = q.s;
        return ok();
      case "add_blocked":
        if (q.t !== "nick") fault(`add_blocked with t ${q.t}`);
        for (const [id, v] of Object.entries(f.f)) if (nameOf(v) === q.s) delete f.f[id];
        f.b[`p-${q.s}`] = { nickname: q.s };
        return ok();
      case "remove_blocked":
        delete f.b[q.friendId];
        return ok();
      case "list":
        return json(res, 200, kListedServers);
      default:  // report_server, signOut, set_token and whatever else: taken
        return ok();
    }
  });
  return web;
}

// --- zarn with a desktop opener of the test's own ---------------------------------------------------

const openedFile = join(workDir, "opened.txt");

function openedUrls() {
  return existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : [];
}

function fakeOpenerEnv() {
  const bin = join(workDir, "bin");
  mkdirSync(bin, { recursive: true });
  const opener = join(bin, "xdg-open");
  writeFileSync(opener, '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$ZARN_TEST_OPENED"\n');
  chmodSync(opener, 0o755);
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, ZARN_TEST_OPENED: openedFile };
  // No desktop secret service: nothing of the test reaches the person's keyring.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_RUNTIME_DIR;
  return env;
}

// What the desktop's browser does with the authorization address zarn opened: visits it, follows
// the provider's redirect to the pages server's /signin and shows the page it answers.
async function finishSignInInBrowser(before, expected = "Sign-in finished") {
  const deadline = Date.now() + kPageTimeoutMs;
  let urls = openedUrls();
  while (urls.length <= before && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    urls = openedUrls();
  }
  if (urls.length <= before) throw new Error("zarn opened no authorization page");
  const url = urls[urls.length - 1];
  if (!url.startsWith(`${provider.settings.authorizationEndpoint}?`)) throw new Error(`zarn opened ${url}`);
  const tab = await run.context.newPage();
  try {
    const response = await tab.goto(url);
    const text = await tab.textContent("body");
    if (!response.url().includes("/signin?") || !text.includes(expected)) {
      throw new Error(`the browser ended at ${response.url()} showing ${JSON.stringify(text)}`);
    }
  } finally {
    await tab.close();
  }
}

async function signIn(p, expected) {
  const before = openedUrls().length;
  await p.click("#sign-in");
  await finishSignInInBrowser(before, expected);
}

async function view(page, name) {
  await page.evaluate((n) => {
    location.hash = n;
  }, name);
}

async function dialogOpen(page) {
  return page.evaluate(() => document.getElementById("nick-dialog").open);
}

async function listed(page, selector, name) {
  return page.evaluate(([sel, n]) => [...document.querySelectorAll(`${sel} li span`)].some((s) => s.textContent === n),
                       [selector, name]);
}

async function waitUntil(page, fn, arg, what) {
  await page.waitForFunction(fn, arg, { timeout: kPageTimeoutMs }).catch(() => {
    throw new Error(what);
  });
}

// Waits until `name` is gone from the list `selector`.
function gone(selector, name) {
  return (p, what) => waitUntil(p, ([sel, n]) => ![...document.querySelectorAll(`${sel} li span`)].some((s) => s.textContent === n),
                                [selector, name], `${what}: ${name} is still in ${selector}`);
}

function row(selector, name, label) {
  return (p) => p.click(`${selector} li:has(span:text-is("${name}")) >> text=${label}`);
}

const provider = await startProvider().catch((e) => run.fail(e.message));
const web = await startWebService().catch((e) => run.fail(e.message));

try {
  const context = await run.launchBrowser(chromiumPath);
  await recordCommands(context);
  const game = await udpSocket("127.0.0.1", sockets);  // a game on loopback, never hosted through the relay
  const wifiPort = await freeUdpPort(kWifiHost);
  const zarn = run.zarn(zarnPath, "zarn");
  const startUrl = await zarn.start({
    openBrowser: false,
    webServiceHost: `127.0.0.1:${web.server.address().port}`,
    webServiceScheme: "http",
    relayDigestSalt: kSalt,
    ...provider.settings,
    gamePort: game.address().port,
    wifiAddress: kWifiHost,
    wifiPort,
  }, fakeOpenerEnv());
  const page = await firstPage(context);
  await page.goto(startUrl);
  await waitForText(page, "#bridge-state", "connected", "the bridge");

  await runCases(page, "account", [
    {
      name: "the Account page before sign-in",
      act: (p) => view(p, "account"),
      shows: [["#account-state", "Signed out"]],
      check: async (p, what) => {
        await waitUntil(p, () => !document.getElementById("sign-in").disabled, null, `${what}: sign-in cannot be pressed`);
        if (!(await p.isHidden("#account-note"))) throw new Error(`${what}: a note says a service is missing`);
      },
    },
    {
      name: "the person refuses at the provider",
      act: async (p) => {
        provider.refuse = true;
        await signIn(p, "Sign-in failed");
        provider.refuse = false;
      },
      sends: ["signIn"],
      shows: [["#account-message", "Error: (GL -1) Sorry, there was an error signing in."], ["#signin-state", "sign-in failed"],
              ["#account-state", "Signed out"]],
    },
    {
      name: "a first sign-in asks for a nickname",
      act: signIn,
      sends: ["signIn"],
      shows: [["#nick-title", "Alex Tester"], ["#nick-text", "Allowed: letters, numbers and _"]],
      check: async (p, what) => {
        if (!(await dialogOpen(p))) throw new Error(`${what}: the dialog is not open`);
      },
    },
    {
      name: "a nickname that is taken",
      act: async (p) => {
        await p.fill("#nick-input", "Taken_1");
        await p.click("#nick-submit");
      },
      sends: ["testNick", (a) => a[0] === "Taken_1"],
      shows: [["#nick-title", "Error: Nickname not available"], ["#nick-text", "already in use"]],
      check: async (p, what) => {
        if ((await p.inputValue("#nick-input")) !== "Taken_1") throw new Error(`${what}: the dialog lost the nickname typed`);
      },
    },
    {
      name: "a free nickname ends the sign-in",
      act: async (p) => {
        await p.fill("#nick-input", "Alex_2");
        await p.click("#nick-submit");
      },
      sends: ["testNick", (a) => a[0] === "Alex_2"],
      shows: [["#account-message", "Signed in as Alex_2."], ["#account-state", "Signed in as Alex Tester — nickname Alex_2"],
              ["#signin-state", "signed in (Alex_2)"], ["#friend-list", "Bea"]],
      check: async (p, what) => {
        if (await dialogOpen(p)) throw new Error(`${what}: the dialog stays open`);
        if (!(await p.isHidden("#sign-in")) || (await p.isHidden("#sign-out")) || (await p.isHidden("#change-nick")))
          throw new Error(`${what}: the buttons are not those of a signed-in person`);
        await waitForText(p, "#incoming", "friend requests are waiting", what);
      },
    },
    {
      name: "changing the nickname opens the dialog with the present one",
      act: (p) => p.click("#change-nick"),
      sends: ["changeNick"],
      shows: [["#nick-title", "Change Nickname:"]],
      check: async (p, what) => {
        await waitUntil(p, () => document.getElementById("nick-input").value === "Alex_2", null,
                        `${what}: the dialog does not hold Alex_2`);
      },
    },
    {
      name: "the new nickname",
      act: async (p) => {
        await p.fill("#nick-input", "Alex_3");
        await p.click("#nick-submit");
      },
      sends: ["testChangeNick", (a) => a[0] === "Alex_3"],
      shows: [["#account-message", "Signed in as Alex_3."], ["#account-state", "nickname Alex_3"]],
    },
    {
      name: "a reload still shows the person",
      act: async (p) => {
        await p.reload();
        await waitForText(p, "#bridge-state", "connected", "the bridge");
      },
      shows: [["#account-state", "Signed in as Alex Tester — nickname Alex_3"], ["#friend-list", "Bea"]],
    },
  ]);

  await runCases(page, "hosting for friends", [
    {
      name: "a friends-only listing offers the friends",
      act: async (p) => {
        await view(p, "hosting");
        await p.click('#hosting-list tr[data-index="1"] >> text=Edit');
        await p.check("#hc-friends");
      },
      shows: [["#hc-friend-list", "Bea"]],
    },
    {
      name: "choosing a friend and saving",
      act: async (p) => {
        await p.check('#hc-friend-list label:has-text("Bea") input');
        await p.click('#hosting-form button[type="submit"]');
      },
      sends: ["saveHostingConfig", (a) => {
        const c = JSON.parse(a[0])[1];
        return c.hostingPublic === false && c.hostedFriends.p2 === "Bea";
      }],
      shows: [["#hosting-message", "was saved."]],
    },
  ]);

  await runCases(page, "friends", [
    {
      name: "the lists of a signed-in person",
      act: (p) => view(p, "friends"),
      shows: [["#friend-requests", "Cal"], ["#friend-requests", "Dee"], ["#friend-list", "Bea"], ["#friend-sent", "Eve"],
              ["#blocked-list", "Fay"]],
      check: async (p, what) => {
        if (!(await p.isHidden("#friends-note"))) throw new Error(`${what}: a note says something is missing`);
        if (!(await enabled(p, "#friends-refresh"))) throw new Error(`${what}: refresh cannot be pressed`);
      },
    },
    {
      name: "accepting a request",
      act: row("#friend-requests", "Cal", "Accept"),
      sends: ["acceptFr", (a) => a[0] === "p3"],
      shows: [["#friends-message", "Cal is now your friend. (friends from now on)"], ["#friend-list", "Cal"]],
      check: gone("#friend-requests", "Cal"),
    },
    {
      name: "declining a request",
      act: row("#friend-requests", "Dee", "Decline"),
      sends: ["declineFr", (a) => a[0] === "p4"],
      shows: [["#friends-message", "You declined Dee."], ["#friend-requests", "No request."]],
    },
    {
      name: "blocking a friend",
      act: row("#friend-list", "Bea", "Block"),
      sends: ["addBlocked", (a) => a[0] === "nick" && a[1] === "Bea"],
      shows: [["#friends-message", "Bea is blocked."], ["#blocked-list", "Bea"]],
      check: gone("#friend-list", "Bea"),
    },
    {
      name: "unblocking",
      act: row("#blocked-list", "Fay", "Unblock"),
      sends: ["removeBlocked", (a) => a[0] === "p6"],
      shows: [["#friends-message", "Fay is unblocked."]],
      check: gone("#blocked-list", "Fay"),
    },
    {
      name: "blocking by nickname",
      act: async (p) => {
        await p.fill("#block-nick", "Gus");
        await p.click('#block-form button[type="submit"]');
      },
      sends: ["addBlocked", (a) => a[0] === "nick" && a[1] === "Gus"],
      shows: [["#friends-message", "Gus is blocked."], ["#blocked-list", "Gus"]],
    },
    {
      name: "sending a friend request",
      act: async (p) => {
        await p.fill("#add-friend-nick", "Hal");
        await p.click('#add-friend-form button[type="submit"]');
      },
      sends: ["addFriend", (a) => a[0] === "" && a[1] === "Hal"],
      shows: [["#friends-message", "A friend request went to Hal."], ["#friend-sent", "Hal"]],
    },
    {
      name: "cancelling a sent request",
      act: row("#friend-sent", "Eve", "Cancel"),
      sends: ["removeFrs", (a) => a[0] === "p5"],
      shows: [["#friends-message", "The request to Eve was cancelled."]],
      check: gone("#friend-sent", "Eve"),
    },
    {
      name: "removing a friend",
      act: row("#friend-list", "Cal", "Remove"),
      sends: ["removeFriend", (a) => a[0] === "p3"],
      shows: [["#friends-message", "Cal is no longer your friend."], ["#friend-list", "No friend yet."]],
    },
    {
      name: "a request the web service drops",
      act: async (p) => {
        await p.fill("#add-friend-nick", "Broken");
        await p.click('#add-friend-form button[type="submit"]');
      },
      sends: ["addFriend", (a) => a[1] === "Broken"],
      shows: [["#friends-message", "Sending the friend request failed: the web service did not answer"]],
    },
    {
      name: "refreshing",
      act: (p) => p.click("#friends-refresh"),
      sends: ["getFriends"],
      shows: [["#friend-sent", "Hal"], ["#blocked-list", "Gus"], ["#blocked-list", "Bea"]],
      check: async (p, what) => {
        if (await listed(p, "#friend-sent", "Broken")) throw new Error(`${what}: the dropped request is listed`);
      },
    },
  ]);

  await runCases(page, "hosting after the friends changed", [
    {
      name: "a friend blocked is no longer hosted",
      act: async (p) => {
        await p.reload();
        await view(p, "hosting");
        await p.click('#hosting-list tr[data-index="1"] >> text=Edit');
      },
      sends: ["loadHostingConfig"],
      shows: [["#hc-friend-list", "Friends appear here once you are signed in"]],
    },
  ]);

  await runCases(page, "servers while signed in", [
    {
      name: "reporting a listed server",
      act: async (p) => {
        await view(p, "servers");
        await p.click("#list-get");
        await p.click('#server-list tr:has-text("Fake Server One") >> text=Report');
      },
      sends: ["reportServer", (a) => a[0] === "s1"],
      shows: [["#list-message", "Fake Server One was reported. Thank you."]],
      check: async (_p, what) => {
        if (!web.requests.some((r) => r.action === "report_server" && r.sId === "s1" && r.playerId === "p1"))
          throw new Error(`${what}: the web service got no report of s1 by p1`);
      },
    },
  ]);

  await runCases(page, "voice while signed in", [
    {
      name: "the switch while no world is hosted over the Internet",
      act: (p) => view(p, "voice"),
      shows: [["#voice-note", "Voice chat works while your world is hosted over the Internet"]],
      check: async (p, what) => {
        if (await enabled(p, "#voice-switch")) throw new Error(`${what}: the switch can be used`);
      },
    },
    {
      name: "the native side refuses the switch while the world is not hosted through the relay server",
      act: async (p) => {
        await p.evaluate(() => {
          document.getElementById("voice-switch").disabled = false;
        });
        await p.click("#voice-switch");
      },
      sends: ["shellVoice", (a) => a[0] === "on"],
      shows: [["#voice-message", "The microphone stays off: voice chat works only while the world is hosted through the relay server."]],
      check: async (p, what) => {
        if (await p.isChecked("#voice-switch")) throw new Error(`${what}: the switch shows on`);
      },
    },
  ]);

  await runCases(page, "account, signing out and in again", [
    {
      name: "signing out",
      act: async (p) => {
        await view(p, "account");
        await p.click("#sign-out");
      },
      sends: ["signOut"],
      shows: [["#account-message", "You signed out!"], ["#account-state", "Signed out"], ["#signin-state", "signed out"]],
      check: async (p, what) => {
        if (!web.requests.some((r) => r.action === "signOut" && r.playerId === "p1"))
          throw new Error(`${what}: the web service was not told`);
        if (await listed(p, "#blocked-list", "Gus")) throw new Error(`${what}: the friends data still shows`);
        await view(p, "friends");
        await waitForText(p, "#friends-note", "Friends needs you to be signed in", what);
        await view(p, "account");
      },
    },
    {
      name: "a second sign-in knows the nickname",
      act: signIn,
      sends: ["signIn"],
      shows: [["#account-message", "Signed in as Alex_3."], ["#account-state", "Signed in as Alex Tester — nickname Alex_3"]],
      check: async (p, what) => {
        if (await dialogOpen(p)) throw new Error(`${what}: the nickname dialog opened`);
      },
    },
    {
      name: "a first sign-in whose nickname dialog is cancelled",
      act: async (p) => {
        await p.click("#sign-out");
        await waitForText(p, "#account-state", "Signed out", "signed out first");
        provider.person = { sub: "p7", name: "Ida New", email: "ida@example.test" };
        await signIn(p);
        await waitUntil(p, () => document.getElementById("nick-dialog").open, null, "no nickname dialog");
        await p.click("#nick-cancel");
      },
      sends: ["signOut"],
      shows: [["#account-state", "Signed out"]],
      check: async (p, what) => {
        if (await dialogOpen(p)) throw new Error(`${what}: the dialog stays open`);
        if (web.nicknames.has("p7")) throw new Error(`${what}: a nickname was set`);
      },
    },
  ]);

  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  const faults = [...provider.faults, ...web.faults];
  if (faults.length) throw new Error(`what zarn sent was wrong:\n  ${faults.join("\n  ")}`);
  await run.pass("signed-in pages ok: account with the nickname dialogs, friends, a report and voice");
} catch (e) {
  const shown = await run.context?.pages()[0]?.evaluate(() => ["account-message", "friends-message", "scripts", "answers"]
    .map((id) => `${id}: ${document.getElementById(id)?.innerText}`).join("\n")).catch(() => "");
  await run.fail(`${e.stack || e.message}\nthe page showed:\n${shown}`);
}
