// Hosting does not follow the page: the real pages in headless Chromium against the real executable
//   node hosting_focus.test.mjs <zarn executable> <chromium executable>
// Two players join a hosted world; the page is focused, blurred, focused again and reloaded, and
// through all of it both stay in, zarn sends nobody a disconnection and no session ends. Then the
// world closes: the page and the console give that reason and name both players.
// Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
import { spawn } from "node:child_process";
import { createSocket } from "node:dgram";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const kStartTimeoutMs = 20000;
const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 110000;
const kWifiHost = "127.0.0.4";

const [zarnPath, chromiumPath] = process.argv.slice(2);
if (!zarnPath || !chromiumPath) {
  console.error("usage: node hosting_focus.test.mjs <zarn executable> <chromium executable>");
  process.exit(1);
}

const workDir = mkdtempSync(join(tmpdir(), "zarn-browser-"));
let zarn = null;
let context = null;
const sockets = [];
let zarnStderr = "";

async function cleanUp() {
  if (context) await context.close().catch(() => {});
  for (const s of sockets) {
    try {
      s.close();
    } catch {
      // already closed
    }
  }
  if (zarn && zarn.exitCode === null && zarn.signalCode === null) {
    try {
      process.kill(zarn.pid, "SIGTERM");
    } catch {
      // already gone
    }
  }
  rmSync(workDir, { recursive: true, force: true });
}

async function fail(message) {
  console.error(`FAIL: ${message}`);
  if (zarnStderr) console.error(`zarn's console:\n${zarnStderr}`);
  await cleanUp();
  process.exit(1);
}

const overall = setTimeout(() => fail(`no result within ${kOverallTimeoutMs} ms`), kOverallTimeoutMs);

function udpSocket(address, port = 0) {
  return new Promise((resolve, reject) => {
    const s = createSocket("udp4");
    sockets.push(s);
    s.once("error", reject);
    s.bind(port, address, () => resolve(s));
  });
}

function closeSocket(s) {
  sockets.splice(sockets.indexOf(s), 1);
  return new Promise((resolve) => s.close(resolve));
}

function startZarn(settings) {
  const settingsFile = join(workDir, "settings.json");
  writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
  zarn = spawn(zarnPath, ["--ui-port", "0", "--settings", settingsFile, "--data-dir", join(workDir, "data"),
                          "--no-browser"], { stdio: ["ignore", "pipe", "pipe"] });
  zarn.stderr.setEncoding("utf8");
  zarn.stderr.on("data", (chunk) => {
    zarnStderr += chunk;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("zarn printed no start URL in time")), kStartTimeoutMs);
    zarn.on("error", (e) => reject(new Error(`cannot start zarn: ${e.message}`)));
    zarn.on("exit", (code, signal) => reject(new Error(`zarn exited early (code ${code}, signal ${signal})`)));
    const lines = createInterface({ input: zarn.stdout });
    lines.once("line", (line) => {
      clearTimeout(timer);
      const m = /^Open (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z]+)$/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error(`unexpected first line: ${JSON.stringify(line)}`));
    });
    lines.on("line", () => {});
  });
}

// A player's datagrams: an unconnected ping, and data frames holding one game packet behind the
// built-in protocol's wrapper byte 0x8E.
const kMagic = Buffer.from("00ffff00fefefefefdfdfdfd12345678", "hex");
function ping() {
  return Buffer.concat([Buffer.from([0x01, 0, 0, 0, 0, 0, 0, 0, 7]), kMagic]);
}
// The open connection requests: a client that is really connecting, which zarn keeps once the game
// has answered the second.
function openConnectionRequest1() {
  return Buffer.concat([Buffer.from([0x05]), kMagic, Buffer.from([7]), Buffer.alloc(64)]);
}
function openConnectionRequest2() {
  return Buffer.concat([Buffer.from([0x07]), kMagic, Buffer.from([4, 0x80, 0xff, 0xff, 0xfe, 0x4a, 0xbc, 0x05, 0xd4]),
                        Buffer.alloc(8)]);
}
let sequence = 0;
function dataFrame(packet) {
  const bits = (packet.length + 1) * 8;
  const n = sequence++;
  return Buffer.concat([Buffer.from([0x84, n & 0xff, (n >> 8) & 0xff, 0, 0x00, bits >> 8, bits & 0xff, 0x8e]), packet]);
}
function loginPacket(name) {
  const n = Buffer.from(name, "utf8");
  return Buffer.concat([Buffer.from([0x8f, n.length >> 8, n.length & 0xff]), n, Buffer.from([0, 0, 0, 46])]);
}
// A RakNet disconnection (0x15) inside an unreliable frame, wrapped or not.
function isDisconnection(datagram) {
  if (datagram.length < 8 || (datagram[0] & 0xf0) !== 0x80 || datagram[4] !== 0x00) return false;
  return datagram[7] === 0x15 || (datagram[7] === 0x8e && datagram[8] === 0x15);
}
function send(socket, data, port) {
  return new Promise((resolve, reject) => socket.send(data, port, kWifiHost, (e) => (e ? reject(e) : resolve())));
}

// What a person does with the window, as the browser reports it to the page.
async function focusPage(page, focused) {
  await page.evaluate((f) => {
    document.hasFocus = () => f;
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (f ? "visible" : "hidden") });
    window.dispatchEvent(new Event(f ? "focus" : "blur"));
    document.dispatchEvent(new Event("visibilitychange"));
  }, focused);
}

function waitForText(page, selector, expected, what) {
  return page
    .waitForFunction(
      ([sel, exp]) => {
        const node = document.querySelector(sel);
        return !!node && node.textContent.includes(exp);
      },
      [selector, expected],
      { timeout: kPageTimeoutMs },
    )
    .catch(async () => {
      const shown = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? "(none)", selector);
      throw new Error(`${what}: expected ${selector} to show ${JSON.stringify(expected)}, it shows ${JSON.stringify(shown)}`);
    });
}

async function bothStayIn(page, what) {
  // Two status answers later the page still shows both players in a running session.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  await waitForText(page, "#player-count", "2", what);
  await waitForText(page, "#players tbody", "Alex", what);
  await waitForText(page, "#players tbody", "Bo", what);
  await waitForText(page, "#status-headline", "Hosting", what);
}

try {
  // The world: it hears the players' datagrams through zarn, and records any disconnection.
  const game = await udpSocket("127.0.0.1");
  const gamePort = game.address().port;
  const disconnections = [];
  game.on("message", (m, from) => {
    if (isDisconnection(m)) disconnections.push(m);
    // The connection handshake's replies, which tell zarn the game has taken a player.
    if (m[0] === 0x05 || m[0] === 0x07)
      game.send(Buffer.concat([Buffer.from([m[0] + 1]), kMagic]), from.port, from.address);
  });
  const wifiPort = (await udpSocket(kWifiHost)).address().port;
  await closeSocket(sockets[sockets.length - 1]);

  const startUrl = await startZarn({ webServiceHost: "127.0.0.1", openBrowser: false, gamePort,
                                     wifiAddress: kWifiHost, wifiPort });
  context = await chromium.launchPersistentContext(join(workDir, "chromium-profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await focusPage(page, true);
  // Hosting starts with the page in front.
  await waitForText(page, "#join-address", `${kWifiHost}:${wifiPort}`, "a session with the page in front");
  await waitForText(page, "#friend-way", "list of local worlds", "a friend's way in");

  // Two players join; each records what zarn sends it.
  const players = [];
  for (const name of ["Alex", "Bo"]) {
    const s = await udpSocket("127.0.0.1");
    const heard = [];
    s.on("message", (m) => heard.push(m));
    players.push({ name, socket: s, heard });
    await send(s, ping(), wifiPort);
    await send(s, openConnectionRequest1(), wifiPort);
    await send(s, openConnectionRequest2(), wifiPort);
    await send(s, dataFrame(loginPacket(name)), wifiPort);
  }
  await waitForText(page, "#player-count", "2", "both players joined");

  await focusPage(page, false);
  await bothStayIn(page, "the page blurred");
  await focusPage(page, true);
  await bothStayIn(page, "the page focused again");
  await page.reload({ timeout: kPageTimeoutMs });
  await focusPage(page, true);
  await bothStayIn(page, "the page reloaded");

  for (const p of players)
    if (p.heard.some(isDisconnection)) throw new Error(`${p.name} was sent a disconnection`);
  if (disconnections.length) throw new Error("the game heard a disconnection");
  if (/session ended/.test(zarnStderr)) throw new Error("a session ended while the page came and went");

  // The world closes: the page and the console say so, and name both players.
  await closeSocket(game);
  await waitForText(page, "#status-headline", "Waiting for a world", "the world closed");
  await waitForText(page, "#last-end", "the world closed in the game", "the end's reason on the page");
  await waitForText(page, "#last-end", "Alex, Bo", "the dropped players on the page");
  const deadline = Date.now() + 5000;
  while (!/session ended: the world closed in the game; dropped Alex, Bo/.test(zarnStderr) && Date.now() < deadline)
    await new Promise((resolve) => setTimeout(resolve, 100));
  if (!/session ended: the world closed in the game; dropped Alex, Bo/.test(zarnStderr))
    throw new Error("the console does not give the end's reason and players");

  if (pageErrors.length) throw new Error(`errors in the page: ${pageErrors.join("; ")}`);
  console.log("hosting focus ok: two players stayed through focus, blur and reload; the world's close was told");
  clearTimeout(overall);
  await cleanUp();
  process.exit(0);
} catch (e) {
  await fail(e.message);
}
