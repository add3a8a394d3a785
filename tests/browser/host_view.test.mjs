// What the host sees: the real pages in headless Chromium against the real executable and the
// stand-in game as a process of its own
//   node host_view.test.mjs <zarn executable> <chromium executable> <stand-in game executable>
// Four players join the owner's world. The owner kicks one and bans another, and a rule kicks a
// third for a prevented item: each leaves the page's list within 2 s and the console names who,
// by whom (or which rule) and why; the rule's kick is never told later as a time-out. Joining a silent server by
// its address asks first (the player still in is named), then shows the join's state up to "no
// answer", and Leave brings hosting back. The game is frozen (SIGSTOP): while the fake player is
// not in, the page never says players can join, and the last end stays told. In the hosting
// editor, Enter in the item field looks the item up and Delete asks first.
// Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import {
  TestRun, firstPage, freeUdpPort, recordCommands, setPageTimeout, udpSocket, waitForCommand, waitForText,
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
  const child = spawn(standInPath, ["Bob"], { stdio: ["pipe", "pipe", "inherit"] });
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
    loginAlert: document.getElementById("alerts").textContent.includes("the fake player is not in the world after"),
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

  // Joining a server that never answers: the question first, naming Alex.
  const silent = await udpSocket("127.0.0.1", run.sockets);
  const silentPort = String(silent.address().port);
  await view(page, "servers");
  await page.fill("#join-host", "127.0.0.1");
  await page.fill("#join-port", silentPort);
  await page.click('#address-form button[type="submit"]');
  await waitForText(page, "#join-question-text", "1 player is in your world and will be dropped: Alex.",
                    "the question before the join");
  const early = await page.evaluate(() => window.sentCommands.filter((c) => c.action === "joinPM").length);
  if (early) throw new Error("joinPM went out before the question was answered");
  await screenshot(page, "join-question");
  await page.click("#join-go");
  await waitForCommand(page, "joinPM", (a) => a[0] === "127.0.0.1" && a[1] === silentPort, "the join");
  await waitForText(page, "#join-message", "waiting for it to answer", "the join is asking");
  await waitForText(page, "#join-message", "has not answered in 10 s. Check its address and port",
                    "no answer after 10 s");
  await waitForText(page, "#alerts", "has not answered in 10 s", "the console's warning as an alert");
  await view(page, "status");
  await waitForText(page, "#status-headline", "Joined another world", "the status while joined elsewhere");
  await waitForText(page, "#status-detail", "hosting of your world resumes when you leave", "how hosting comes back");
  await waitForText(page, "#last-end", "the game joined another world; it dropped Alex.", "the kicked are not dropped");
  await screenshot(page, "joined-silent");
  await view(page, "servers");
  await page.click("#leave");
  await waitForCommand(page, "closePM", null, "Leave");
  await waitForText(page, "#join-state", "You have not joined another world.", "left");
  await view(page, "status");
  await waitForText(page, "#status-detail", "The world is open to players.", "hosting is back");
  await page.waitForFunction(() => !document.getElementById("alerts").textContent.includes("has not answered in 10 s"),
                             null, { timeout: kPageTimeoutMs })
    .catch(() => {
      throw new Error("the join's warning stayed after Leave");
    });

  // The game freezes: the session ends, and while the next one's fake player is not in, the page
  // claims nothing of players joining and keeps the last end's reason.
  process.kill(game.pid, "SIGSTOP");
  const seen = [];
  const frozenUntil = Date.now() + 40000;
  let sawEnd = false;
  let sawLoginAlert = false;
  while (Date.now() < frozenUntil) {
    const c = await page.evaluate(claims);
    seen.push(c);
    if (c.fakePlayer !== "logged in") {
      if (/players can (already )?join\b(?! once)/i.test(c.detail) || /^Friends on the network/.test(c.way))
        throw new Error(`the page claims players can join while the fake player is not in: ${JSON.stringify(c)}`);
    }
    if (c.fakePlayer === "logging in" && c.lastEnd.includes("the game stopped answering")) sawEnd = true;
    if (c.loginAlert) sawLoginAlert = true;
    if (sawEnd && sawLoginAlert) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  if (!sawEnd) throw new Error(`the last end was not told while the next session logged in: ${JSON.stringify(seen.at(-1))}`);
  if (!sawLoginAlert) throw new Error("the console's warning of a login not done never reached the page");
  await screenshot(page, "frozen");
  process.kill(game.pid, "SIGCONT");
  await waitForText(page, "#fake-player", "logged in", "the game answers again");
  await waitForText(page, "#friend-way", "Friends on the network see this world", "the way in, once in");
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
                 `join asked, went silent, left; ${seen.length} looks at a frozen game claimed nothing`);
} catch (e) {
  await run.fail(e.message);
}
