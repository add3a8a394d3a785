// What the host sees: the real pages in headless Chromium against the real executable and the
// stand-in game as a process of its own
//   node host_view.test.mjs <zarn executable> <chromium executable> <stand-in game executable>
// Four players join the owner's world. The owner kicks one and bans another, and a rule kicks a
// third for a prevented item: each leaves the page's list within 2 s and the console names who,
// by whom (or which rule) and why; the rule's kick is never told later as a time-out. Joining a silent server by
// its address on a phone-sized screen asks first, in view (the player still in is named), then
// shows the join's state up to "no answer", told as a join by address on the page and in the
// console, and "You joined" only once the server answers; Leave brings hosting back. The game
// (listening on every address, as RakNet binds) is frozen (SIGSTOP): its session ends, and no
// session starts on it until it runs again (SIGCONT), when the fake player is back; meanwhile the
// page never says players can join, says the game does not answer, and the last end stays told.
// In the hosting editor, Enter in the item field looks the item up and Delete asks first.
// Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import {
  TestRun, firstPage, freeUdpPort, pong, recordCommands, setPageTimeout, udpSocket, waitForCommand, waitForText,
} from "./harness.mjs";

const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 170000;
const kWifiHost = "127.0.0.4";
const kListGoneMs = 2000;

const [zarnPath, chromiumPath, standInPath] = process.argv.slice(2);
if (!zarnPath || !chromiumPath || !standInPath) {
  console.error("usage: node host_view.test.mjs <zarn executable> <chromium executable> <stand-in game>");
  process.exit(1);
}
const screenshotDir = process.env.ZARN_SCREENSHOT_DIR || "";
const run = new TestRun("zarn-host-view-", kOverallTimeoutMs);
setPageTimeout(kPageTimeoutMs);

// The stand-in game: its port, and a way to give it a line and wait for its answer.
function startStandIn() {
  // On every address, as the game's RakNet binds its world.
  const child = spawn(standInPath, ["--address", "0.0.0.0", "Bob"], { stdio: ["pipe", "pipe", "inherit"] });
  run.onCleanUp(() => {
    try {
      process.kill(child.pid, "SIGCONT");
      child.kill("SIGTERM");
    } catch {
      // gone already
    }
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => {
    const w = waiting.shift();
    if (w) w(line);
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return {
    pid: child.pid,
    port: next().then((line) => Number(/^port (\d+)$/.exec(line)[1])),
    tell: async (line) => {
      const answer = next();
      child.stdin.write(`${line}\n`);
      return answer;
    },
  };
}

async function view(page, name) {
  await page.evaluate((n) => {
    location.hash = n;
  }, name);
}

async function screenshot(page, name) {
  if (!screenshotDir) return;
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await page.screenshot({ path: join(screenshotDir, `host-view-${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// Resolves with the time it took until the console holds `pattern`, or fails after `limitMs`.
async function consoleShows(zarn, pattern, limitMs, what) {
  const start = Date.now();
  while (!pattern.test(zarn.stderr)) {
    if (Date.now() - start > limitMs) throw new Error(`${what}: the console never said ${pattern}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return Date.now() - start;
}

// Waits until the page's player list no longer holds `name`; the time it took.
async function leavesTheList(page, name, what) {
  const start = Date.now();
  await page
    .waitForFunction((n) => !document.querySelector("#players tbody").textContent.includes(n), name,
                     { timeout: kListGoneMs, polling: 50 })
    .catch(() => {
      throw new Error(`${what}: ${name} is still in the page's list after ${kListGoneMs} ms`);
    });
  return Date.now() - start;
}

// What the status view claims of players joining: it must not claim it before the fake player is in.
function claims() {
  const detail = document.getElementById("status-detail").textContent;
  const way = document.getElementById("friend-way");
  return {
    fakePlayer: document.getElementById("fake-player").textContent,
    detail,
    way: way.hidden ? "" : way.textContent,
    lastEnd: document.getElementById("last-end").hidden ? "" : document.getElementById("last-end").textContent,
    headline: document.getElementById("status-headline").textContent,
  };
}

try {
  const game = startStandIn();
  const gamePort = await game.port;
  const wifiPort = await freeUdpPort(kWifiHost);
  const zarn = run.zarn(zarnPath, "zarn");
  const startUrl = await zarn.start({ webServiceHost: "127.0.0.1:9", openBrowser: false, gamePort,
                                     wifiAddress: kWifiHost, wifiPort, peerToPeerAddress: kWifiHost,
                                     peerToPeerPort: await freeUdpPort(kWifiHost) });
  const context = await run.launchBrowser(chromiumPath);
  await recordCommands(context);
  const page = await firstPage(context);
  await page.goto(startUrl, { timeout: kPageTimeoutMs });

  // Hosting, once the fake player is in: only then is the world open and the way in told as fact.
  await waitForText(page, "#fake-player", "logged in", "the fake player logs in");
  await waitForText(page, "#status-detail", "The world is open to players.", "hosting");
  await waitForText(page, "#friend-way", "Friends on the network see this world", "a friend's way in");

  // Four players join the owner's world.
  for (const name of ["Alex", "Bo", "Cy", "Di"]) await game.tell(`join ${name} ${kWifiHost} ${wifiPort}`);
  await waitForText(page, "#player-count", "4", "four players in");
  await screenshot(page, "status");

  // The owner kicks Bo, then bans Cy: each leaves the list at once, and the console says so.
  await game.tell("say .kick Bo griefed the bridge");
  const kickGone = await leavesTheList(page, "Bo", "the kick");
  await consoleShows(zarn, /Bo \(127\.0\.0\.3:\d+ over the network\) was kicked by Bob, reason: griefed the bridge/,
                     kListGoneMs, "the kick's line");
  await game.tell("say .ban Cy");
  const banGone = await leavesTheList(page, "Cy", "the ban");
  await consoleShows(zarn, /Cy \(127\.0\.0\.3:\d+ over the network\) was banned by Bob, reason: none; "\.unban cy" lifts it/,
                     kListGoneMs, "the ban's line");
  // Di uses Flint and Steel, which the default configuration prevents.
  await game.tell("use Di 259");
  const ruleGone = await leavesTheList(page, "Di", "the rule's kick");
  await consoleShows(zarn, /Di \(127\.0\.0\.3:\d+ over the network\) was kicked by the rule against Flint And Steel \(All\)/,
                     kListGoneMs, "the rule kick's line");
  await waitForText(page, "#player-count", "1", "Alex alone");

  // Joining a server by its address on a phone-sized screen: the question first, naming Alex, where
  // the person who pressed Join sees it. The server stays silent until told to answer.
  const silent = await udpSocket("127.0.0.1", run.sockets);
  const silentPort = String(silent.address().port);
  const server = `127.0.0.1:${silentPort}`;
  let answering = false;
  silent.on("message", (msg, from) => {
    if (answering && msg.length > 0 && (msg[0] === 0x01 || msg[0] === 0x02)) silent.send(pong("Far World"), from.port, from.address);
  });
  await view(page, "servers");
  // A phone's page area under its browser's bars.
  const kPhone = { width: 390, height: 664 };
  await page.setViewportSize(kPhone);
  await page.fill("#join-host", "127.0.0.1");
  await page.fill("#join-port", silentPort);
  // The person has scrolled down to the form, the last on the page: the question opens far above.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.click('#address-form button[type="submit"]');
  await waitForText(page, "#join-question-text", "1 player is in your world and will be dropped: Alex.",
                    "the question before the join");
  await waitForText(page, "#join-question-text", `Join ${server} by its address all the same?`,
                    "the question names a join by address");
  const early = await page.evaluate(() => window.sentCommands.filter((c) => c.action === "joinPM").length);
  if (early) throw new Error("joinPM went out before the question was answered");
  // In view: the question's box lies within the viewport (allowing a moment for the scroll).
  await page.waitForFunction(() => {
    const box = document.getElementById("join-question").getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight &&
      box.right <= window.innerWidth;
  }, null, { timeout: 5000, polling: 50 }).catch(async () => {
    const box = await page.evaluate(() => {
      const b = document.getElementById("join-question").getBoundingClientRect();
      return { top: b.top, bottom: b.bottom, left: b.left, right: b.right, viewport: [innerWidth, innerHeight] };
    });
    throw new Error(`at 390 px the join's question is not in view: ${JSON.stringify(box)}`);
  });
  await screenshot(page, "join-question");
  await page.setViewportSize(kPhone);
  await page.click("#join-go");
  await waitForCommand(page, "joinPM", (a) => a[0] === "127.0.0.1" && a[1] === silentPort, "the join");
  await waitForText(page, "#join-message", `Joining ${server} by its address: waiting for it to answer`,
                    "the join is asking");
  await page.setViewportSize({ width: 1280, height: 900 });
  await consoleShows(zarn, new RegExp(`joining the server at ${server} by its address`), kListGoneMs,
                     "the join's line");
  await waitForText(page, "#join-message", "has not answered in 10 s. Check its address and port",
                    "no answer after 10 s");
  await waitForText(page, "#alerts", "has not answered in 10 s", "the console's warning as an alert");
  const beforeAnswer = await page.evaluate(() => document.getElementById("join-state").textContent);
  if (!beforeAnswer.includes("Joining a server by its address: it has not answered yet") || beforeAnswer.includes("You joined"))
    throw new Error(`before any answer the join is told as done: ${beforeAnswer}`);
  await view(page, "status");
  await waitForText(page, "#status-headline", "Joining a server by its address", "the status while joining elsewhere");
  await waitForText(page, "#status-detail", `Zarn is joining the server at ${server} by its address; it has not answered yet`,
                    "the join as it stands");
  await waitForText(page, "#status-detail", "Hosting of your world resumes when you leave it there", "how hosting comes back");
  await waitForText(page, "#last-end", "the game joined a server by its address (hosting resumes on Leave); it dropped Alex.",
                    "the end told as the join by address it was (the kicked are not dropped)");
  const joinEnd = /session ended: [^\n]*/.exec(zarn.stderr.slice(zarn.stderr.indexOf("joining the server at")));
  if (!joinEnd || !joinEnd[0].includes("the game joined a server by its address (hosting resumes on Leave); dropped Alex") ||
      /another world|The next session starts/.test(joinEnd[0]))
    throw new Error(`the session's end by the join: ${joinEnd && joinEnd[0]}`);
  if (/the listed server/.test(zarn.stderr)) throw new Error("a join by address is told as a listed server's");
  await screenshot(page, "joined-silent");

  // The server answers: only now has the game joined it.
  answering = true;
  await consoleShows(zarn, new RegExp(`the server at ${server} answered`), 5000, "the answer's line");
  await waitForText(page, "#status-headline", "Joined a server by its address", "joined, once answered");
  await view(page, "servers");
  await waitForText(page, "#join-state", "You joined a server by its address.", "joined, once answered");
  await page.click("#leave");
  await waitForCommand(page, "closePM", null, "Leave");
  await waitForText(page, "#join-state", "You have not joined another world.", "left");
  await consoleShows(zarn, new RegExp(`left the server at ${server}: hosting of your world resumes`), 5000, "Leave's line");
  await view(page, "status");
  await waitForText(page, "#status-detail", "The world is open to players.", "hosting is back");
  await page.waitForFunction(() => !document.getElementById("alerts").textContent.includes("has not answered in 10 s"),
                             null, { timeout: kPageTimeoutMs })
    .catch(() => {
      throw new Error("the join's warning stayed after Leave");
    });

  // The game freezes: its session ends, and no session starts on it while it stays frozen (its
  // world's socket stays in the table all along); the page claims nothing of players joining,
  // says the game does not answer, and keeps the last end's reason.
  process.kill(game.pid, "SIGSTOP");
  const frozenAt = zarn.stderr.length;
  await consoleShows(zarn, /session ended: the game stopped answering[^\n]*The next session starts once the game answers again/,
                     30000, "the frozen game's session end");
  const endAt = zarn.stderr.indexOf("session ended: the game stopped answering", frozenAt);
  const seen = [];
  const frozenUntil = Date.now() + 6000;  // six passes of the port watch
  let sawEnd = false;
  let sawSilent = false;
  while (Date.now() < frozenUntil) {
    const c = await page.evaluate(claims);
    seen.push(c);
    if (c.fakePlayer !== "logged in") {
      if (/players can (already )?join\b(?! once)/i.test(c.detail) || /^Friends on the network/.test(c.way))
        throw new Error(`the page claims players can join while the fake player is not in: ${JSON.stringify(c)}`);
    }
    if (c.lastEnd.includes("the game stopped answering")) sawEnd = true;
    if (c.headline.includes("The game does not answer") && c.fakePlayer === "—") sawSilent = true;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  if (!sawEnd) throw new Error(`the last end was not told while the game was frozen: ${JSON.stringify(seen.at(-1))}`);
  if (!sawSilent) throw new Error(`the page never said the game does not answer: ${JSON.stringify(seen.at(-1))}`);
  await screenshot(page, "frozen");
  const contAt = zarn.stderr.length;
  process.kill(game.pid, "SIGCONT");
  const whileFrozen = zarn.stderr.slice(endAt, contAt);
  if (/session started|the fake player logged into the world/.test(whileFrozen))
    throw new Error(`a session started on the frozen game:\n${whileFrozen}`);
  if (/Is a world open in the game/.test(zarn.stderr.slice(frozenAt, contAt)))
    throw new Error("the console asked whether a world is open while the game's socket was there");
  await waitForText(page, "#fake-player", "logged in", "the game answers again");
  await waitForText(page, "#friend-way", "Friends on the network see this world", "the way in, once in");
  const afterCont = zarn.stderr.slice(contAt);
  if (!/session started[\s\S]*the fake player logged into the world/.test(afterCont))
    throw new Error(`the fake player is not back through a new session:\n${afterCont}`);
  if (!(await page.evaluate(() => document.getElementById("last-end").hidden)))
    throw new Error("the last end is still shown once the new session is open");
  await page.waitForFunction(() => !document.getElementById("alerts").textContent.includes("the fake player is not in the world after"),
                             null, { timeout: 5000 })
    .catch(() => {
      throw new Error("the login's warning stayed once the fake player was in");
    });

  // The editor: Enter in the item field looks the item up and keeps the editor open.
  await view(page, "hosting");
  await waitForText(page, "#hosting-list", "Default (Local)", "the configurations");
  await page.click('#hosting-list tr[data-index="0"] >> text=Edit');
  await page.evaluate(() => {
    window.sentCommands.length = 0;
  });
  await page.fill("#hc-item-text", "tnt");
  await page.press("#hc-item-text", "Enter");
  await waitForCommand(page, "checkItemValid", (a) => a[0] === "tnt", "Enter in the item field");
  await waitForText(page, "#hc-item-found-text", "item 46", "the item looked up");
  const afterEnter = await page.evaluate(() => ({
    editorOpen: !document.getElementById("hosting-editor").hidden,
    saved: window.sentCommands.some((c) => c.action === "saveHostingConfig"),
  }));
  if (!afterEnter.editorOpen || afterEnter.saved) throw new Error(`Enter in the item field: ${JSON.stringify(afterEnter)}`);
  await screenshot(page, "hosting-editor");
  await page.click("#hosting-cancel");

  // Delete asks first, naming the configuration and that it is the active one; "Keep it" keeps it.
  await page.click('#hosting-list tr[data-index="0"] >> text=Delete');
  await waitForText(page, "#hosting-question-text", 'Delete the configuration "Default (Local)"?', "Delete's question");
  await waitForText(page, "#hosting-question-text", 'It is the active one: "Default (Internet)" becomes active',
                    "the active one named");
  await screenshot(page, "hosting-delete");
  await page.click("#hosting-delete-no");
  await waitForText(page, "#hosting-message", "Nothing was deleted.", "kept");
  if (await page.evaluate(() => window.sentCommands.some((c) => c.action === "saveHostingConfig")))
    throw new Error("Delete saved without an answer to its question");
  await waitForText(page, "#hosting-list", "Default (Local)", "still listed");

  // A warning said again is one message, not a pile.
  const repeated = await page.evaluate(() => {
    const texts = Array.from(document.getElementById("alerts").children, (li) => li.textContent);
    return texts.filter((t, i) => texts.indexOf(t) !== i);
  });
  if (repeated.length) throw new Error(`the same message shows more than once: ${repeated.join(" | ")}`);

  // The rule's kick is the end told of Di: never a time-out, nor (above) one the join dropped.
  const toldLater = /Di left \([^)]*\): timed out/.exec(zarn.stderr);
  if (toldLater) throw new Error(`the player a rule kicked was told as timed out: ${toldLater[0]}`);

  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  await run.pass(`host view ok: kicked player gone from the list in ${kickGone} ms, banned one in ${banGone} ms, ` +
                 `the rule's kick in ${ruleGone} ms; ` +
                 `join asked in view, went silent, answered, left; ${seen.length} looks at a frozen game claimed nothing ` +
                 "and no session started on it");
} catch (e) {
  await run.fail(e.message);
}
