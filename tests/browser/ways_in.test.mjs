// What the status page says of the ways in, as they hold: the real pages in headless Chromium
// against the real executable and the stand-in game as a process of its own
//   node ways_in.test.mjs <zarn executable> <chromium executable> <stand-in game executable>
// 1. The host turns "on the network" off on the Hosting page before the world opens. Once the
//    stand-in's world is open and the fake player in, the page says that players on the network
//    are turned away by the host's configuration and names peer-to-peer as the way in that is
//    open, with no address and no friend's way for them; the console says the same, and a friend
//    who tries through zarn's address does not get in. Turned on again during the session, the
//    page names the address, the console says so, and the friend gets in.
// 2. As root: a socket of nobody's (uid 65534) on every address at the world's port, as another
//    user's game holds its world: the page says that another user's world is open there and that
//    players on the network reach it directly, past the host's rules, never asks for a world to be
//    opened, and goes back to waiting once that socket is gone. Left out where the test is not root.
// Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { TestRun, firstPage, freeUdpPort, setPageTimeout, waitForText } from "./harness.mjs";

const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 150000;
const kWifiHost = "127.0.0.29";
const kNobody = 65534;

const [zarnPath, chromiumPath, standInPath] = process.argv.slice(2);
if (!zarnPath || !chromiumPath || !standInPath) {
  console.error("usage: node ways_in.test.mjs <zarn executable> <chromium executable> <stand-in game>");
  process.exit(1);
}
const run = new TestRun("zarn-ways-in-", kOverallTimeoutMs);
setPageTimeout(kPageTimeoutMs);

// The stand-in game's world on 127.0.0.1:`port`; `tell` gives it a line and resolves with its answer,
// `end` closes the world.
function startStandIn(port) {
  const child = spawn(standInPath, ["--port", String(port)], { stdio: ["pipe", "pipe", "inherit"] });
  run.onCleanUp(() => child.kill("SIGKILL"));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const listening = next();
  return {
    listening,
    tell: (line) => {
      const answer = next();
      child.stdin.write(`${line}\n`);
      return answer;
    },
    end: () => new Promise((resolve) => {
      child.once("exit", resolve);
      child.stdin.end();
    }),
  };
}

// A socket of nobody's on 0.0.0.0:`port` in a process of its own, as another user's game holds
// its world; resolves once it is bound, with the process.
function worldOfNobody(port) {
  const script = `const s = require("node:dgram").createSocket("udp4");
s.on("message", () => {});
s.bind(${port}, "0.0.0.0", () => console.log("bound"));`;
  const child = spawn("setpriv", [`--reuid=${kNobody}`, `--regid=${kNobody}`, "--clear-groups", "--",
                                  process.execPath, "-e", script], { stdio: ["ignore", "pipe", "inherit"] });
  run.onCleanUp(() => child.kill("SIGKILL"));
  return new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      if (String(chunk).includes("bound")) resolve(child);
    });
    child.on("exit", (code) => reject(new Error(`nobody's world ended (code ${code})`)));
  });
}

async function consoleShows(zarn, text, what) {
  const deadline = Date.now() + kPageTimeoutMs;
  while (!zarn.stderr.includes(text)) {
    if (Date.now() > deadline) throw new Error(`${what}: no console line with ${JSON.stringify(text)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function view(page, name) {
  await page.evaluate((n) => {
    location.hash = n;
  }, name);
}

// Edits the active configuration (the first) on the Hosting page: "on the network" on or off.
async function setNetwork(page, on, what) {
  await view(page, "hosting");
  await waitForText(page, "#hosting-list", "Default (Local)", `${what}: the configurations`);
  await page.click('#hosting-list tr[data-index="0"] >> text=Edit');
  if (on) await page.check("#hc-wifi");
  else await page.uncheck("#hc-wifi");
  await page.click('#hosting-form button[type="submit"]');
  await waitForText(page, "#hosting-message", "Default (Local) was saved.", what);
  await view(page, "status");
}

try {
  // zarn's players' port is the world's, as the game's own is.
  const port = await freeUdpPort("0.0.0.0");
  const zarn = run.zarn(zarnPath, "zarn");
  const startUrl = await zarn.start({ webServiceHost: "127.0.0.1:9", openBrowser: false, gamePort: port,
                                     wifiAddress: kWifiHost, wifiPort: port, peerToPeerAddress: kWifiHost,
                                     peerToPeerPort: await freeUdpPort(kWifiHost) });
  const page = await firstPage(await run.launchBrowser(chromiumPath));
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await waitForText(page, "#status-headline", "Waiting for a world", "no world yet");
  await consoleShows(zarn, "open a world in the game", "no world yet");

  // 1. The network is off as the world opens.
  await setNetwork(page, false, "the network switched off");
  const game = startStandIn(port);
  await game.listening;
  await waitForText(page, "#fake-player", "logged in", "the fake player logs in");
  await waitForText(page, "#status-detail",
                    "Players on the network are turned away by the host's configuration (“on the network” is off",
                    "the network off");
  await waitForText(page, "#status-detail", "The way in that is open: peer-to-peer.", "the way in that is open");
  await waitForText(page, "#join-address", "none: turned away by the host's configuration", "no address");
  const off = await page.evaluate(() => ({
    detail: document.getElementById("status-detail").textContent,
    friendWay: !document.getElementById("friend-way").hidden,
  }));
  if (off.friendWay || off.detail.includes("open to players")) throw new Error(`the page with the network off: ${JSON.stringify(off)}`);
  const turnedAway = "players on the network are turned away by the host's configuration (\"on the network\" is off " +
    "in the active hosting configuration)";
  await consoleShows(zarn, `session started (the game's world is there; logging in…): ${turnedAway}; the way in ` +
                     "that is open once the fake player is in the world: peer-to-peer", "the session's start");
  await consoleShows(zarn, `the fake player logged into the world; ${turnedAway}; the way in that is open: peer-to-peer`,
                     "the fake player's login");
  if (/players on the network (can )?join at/.test(zarn.stderr)) throw new Error("the console says players on the network join");

  // A friend tries through zarn's address: turned away.
  await game.tell(`join Alex ${kWifiHost} ${port}`);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  await waitForText(page, "#player-count", "0", "the friend turned away");
  if (zarn.stderr.includes("Alex joined")) throw new Error("a friend joined through a network that is off");

  // On again during the session: the page and the console say where they join, and the friend does.
  await setNetwork(page, true, "the network switched on again");
  await waitForText(page, "#join-address", `${kWifiHost}:${port}`, "the address again");
  await waitForText(page, "#status-detail", "The world is open to players.", "open again");
  await consoleShows(zarn, "\"on the network\" is on again in the active hosting configuration: players on the " +
                     `network can join at ${kWifiHost}:${port}`, "the switch's change");
  await game.tell(`join Bo ${kWifiHost} ${port}`);
  await waitForText(page, "#players tbody", "Bo", "the friend joins");
  await game.end();
  await waitForText(page, "#status-headline", "Waiting for a world", "the world closed");

  // 2. Another user's world on every address at the world's port.
  if (process.getuid() === 0) {
    const nobody = await worldOfNobody(port);
    await waitForText(page, "#status-headline", `Another user's world is open on 0.0.0.0:${port}`, "another user's world");
    await waitForText(page, "#status-detail", `A program of another user (uid ${kNobody}`, "whose it is");
    await waitForText(page, "#status-detail",
                      `Players on the network reach it directly at ${kWifiHost}:${port}, past the host's rules.`,
                      "where players go");
    await waitForText(page, "#join-address", "none: they reach another user's world directly", "no address");
    if ((await page.textContent("#status")).includes("Open a world")) throw new Error("the page asks for a world");
    nobody.kill("SIGKILL");
    await waitForText(page, "#status-headline", "Waiting for a world", "that world closed");
  } else {
    console.log("another user's world needs root to be made: that part is left out");
  }
  if (page.errors.length) throw new Error(`script errors: ${page.errors.join("; ")}`);
  await run.pass("PASS: the page and the console say what holds of the network's way in and of another user's world");
} catch (e) {
  await run.fail(e.message);
}
