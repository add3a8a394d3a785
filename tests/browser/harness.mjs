// What the page tests share: a run's work folder and its clean-up on every way out, zarn started on
// a free port with a settings file and data folder of its own, headless Chromium on loopback only,
// a network namespace of the test's own where zarn would reach out, UDP sockets and players'
// datagrams, waiting for what the page shows, and a record of every page command the page sends
// through the bridge (the WebSocket's send, watched from inside the page).
import { spawn, spawnSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const kStartTimeoutMs = 20000;
export const kPageTimeoutMs = 20000;
// What waitForText and waitForCommand allow; a test whose pages answer slowly may raise it.
let pageTimeoutMs = kPageTimeoutMs;
export function setPageTimeout(ms) {
  pageTimeoutMs = ms;
}

export const kChromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-proxy-server",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];

export class Zarn {
  constructor(zarnPath, dir) {
    this.zarnPath = zarnPath;
    this.dir = dir;
    this.stderr = "";
    this.process = null;
  }

  // Starts zarn and resolves with the start URL from its first line of output; `env`, when given,
  // is its whole environment; `user`, when given, the user (and group) number it runs as, through
  // setpriv (the test runs as root), with its folder made that user's.
  start(settings, env = process.env, user = null) {
    mkdirSync(this.dir, { recursive: true });
    const settingsFile = join(this.dir, "settings.json");
    writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
    const args = ["--ui-port", "0", "--settings", settingsFile, "--data-dir", join(this.dir, "data"), "--no-browser"];
    let command = this.zarnPath;
    if (user !== null) {
      for (const path of [this.dir, settingsFile]) chownSync(path, user, user);
      args.unshift(`--reuid=${user}`, `--regid=${user}`, "--clear-groups", "--", this.zarnPath);
      command = "setpriv";
    }
    this.process = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], env });
    this.process.stderr.setEncoding("utf8");
    this.process.stderr.on("data", (chunk) => {
      this.stderr += chunk;
    });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("zarn printed no start URL in time")), kStartTimeoutMs);
      this.process.on("error", (e) => reject(new Error(`cannot start zarn: ${e.message}`)));
      this.process.on("exit", (code, signal) => reject(new Error(`zarn exited early (code ${code}, signal ${signal})`)));
      const lines = createInterface({ input: this.process.stdout });
      lines.once("line", (line) => {
        clearTimeout(timer);
        const m = /^Open (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z]+)$/.exec(line);
        if (m) resolve(m[1]);
        else reject(new Error(`unexpected first line: ${JSON.stringify(line)}`));
      });
      lines.on("line", () => {});  // keep draining stdout
    });
  }

  stop() {
    const p = this.process;
    if (!p || p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      p.once("exit", () => resolve());
      try {
        process.kill(p.pid, "SIGTERM");
      } catch {
        resolve();
      }
    });
  }
}

// The zarn and Chromium executables from the command line, or the usage and exit code 1.
export function testArgs(testFile) {
  const [zarnPath, chromiumPath] = process.argv.slice(2);
  if (!zarnPath || !chromiumPath) {
    console.error(`usage: node ${testFile} <zarn executable> <chromium executable>`);
    process.exit(1);
  }
  return { zarnPath, chromiumPath };
}

// Runs the whole test again inside a network namespace of its own, where only loopback exists and
// no name resolves, and exits with its code; inside it, returns. Without one (no user namespaces
// here) the test is skipped with exit code 77.
export const kSkip = 77;
export function inOwnNetworkNamespace() {
  if (process.env.ZARN_PAGES_NETNS === "1") return;
  const probe = spawnSync("unshare", ["-rn", "true"], { stdio: "ignore" });
  if (probe.error || probe.status !== 0) {
    console.log("SKIP: no network namespace can be made here");
    process.exit(kSkip);
  }
  const inner = spawnSync("unshare", ["-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath,
                                      ...process.argv.slice(1)],
                          { stdio: "inherit", env: { ...process.env, ZARN_PAGES_NETNS: "1" } });
  process.exit(inner.error ? 1 : inner.status ?? 1);
}

// One test's run: its work folder, the sockets, zarns and browser it opens, and the end of it,
// which closes all of them whether it passed, failed or ran out of time.
export class TestRun {
  constructor(prefix, overallTimeoutMs) {
    this.workDir = mkdtempSync(join(tmpdir(), prefix));
    this.sockets = [];
    this.zarns = [];
    this.context = null;
    this.closers = [];
    this.overall = setTimeout(() => this.fail(`no result within ${overallTimeoutMs} ms`), overallTimeoutMs);
  }

  // A zarn with a folder of its own under the work folder.
  zarn(zarnPath, name) {
    const z = new Zarn(zarnPath, join(this.workDir, name));
    this.zarns.push(z);
    return z;
  }

  async launchBrowser(chromiumPath) {
    this.context = await launchBrowser(chromiumPath, join(this.workDir, "chromium-profile"));
    return this.context;
  }

  // Something else to close at the end (a server), after the zarns have stopped.
  onCleanUp(close) {
    this.closers.push(close);
  }

  async cleanUp() {
    if (this.context) await this.context.close().catch(() => {});
    for (const s of this.sockets) {
      try {
        s.close();
      } catch {
        // already closed
      }
    }
    for (const z of this.zarns) await z.stop();
    for (const close of this.closers) close();
    rmSync(this.workDir, { recursive: true, force: true });
  }

  async fail(message) {
    console.error(`FAIL: ${message}`);
    for (const z of this.zarns) if (z.stderr) console.error(`zarn's console:\n${z.stderr}`);
    await this.cleanUp();
    process.exit(1);
  }

  async pass(message) {
    console.log(message);
    clearTimeout(this.overall);
    await this.cleanUp();
    process.exit(0);
  }
}

// The browser's first tab; what goes wrong in its scripts is kept in page.errors.
export async function firstPage(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  return page;
}

export async function launchBrowser(chromiumPath, profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: kChromiumArgs,
  });
}

// Every page command the page sends, as {action, args}, in the page's window.sentCommands.
export async function recordCommands(context) {
  await context.addInitScript(() => {
    window.sentCommands = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const msg = JSON.parse(data);
        if (msg && typeof msg.action === "string" && msg.action !== "shellStatus") window.sentCommands.push(msg);
      } catch {
        // not a command
      }
      return send.call(this, data);
    };
  });
}

// A UDP socket bound to `address` (and `port`, or any), kept in `sockets` to be closed at the end.
export function udpSocket(address, sockets, port = 0) {
  return new Promise((resolve, reject) => {
    const s = createSocket("udp4");
    sockets.push(s);
    s.once("error", reject);
    s.bind(port, address, () => resolve(s));
  });
}

// Closes a socket from `sockets` before the end.
export function closeSocket(s, sockets) {
  sockets.splice(sockets.indexOf(s), 1);
  return new Promise((resolve) => s.close(resolve));
}

// A UDP port on `address` that was free a moment ago.
export async function freeUdpPort(address) {
  const s = await udpSocket(address, []);
  const port = s.address().port;
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// RakNet's offline magic, in every unconnected datagram.
export const kMagic = Buffer.from("00ffff00fefefefefdfdfdfd12345678", "hex");

// A player's datagrams: an unconnected ping, and a data frame with sequence number `n` holding one
// game packet behind the built-in protocol's wrapper byte 0x8E.
export function ping() {
  return Buffer.concat([Buffer.from([0x01, 0, 0, 0, 0, 0, 0, 0, 7]), kMagic]);
}
export function dataFrame(packet, n) {
  const bits = (packet.length + 1) * 8;
  return Buffer.concat([Buffer.from([0x84, n & 0xff, (n >> 8) & 0xff, 0, 0x00, bits >> 8, bits & 0xff, 0x8e]), packet]);
}
export function loginPacket(name) {
  const n = Buffer.from(name, "utf8");
  return Buffer.concat([Buffer.from([0x8f, n.length >> 8, n.length & 0xff]), n, Buffer.from([0, 0, 0, 46])]);
}
export function sendTo(socket, data, port, host) {
  return new Promise((resolve, reject) => socket.send(data, port, host, (e) => (e ? reject(e) : resolve())));
}

// An unconnected pong of a game whose world is `name`: 1C, time, GUID, the offline magic, then
// the length-prefixed "MCPE;<name>;..." text.
export function pong(name) {
  const text = Buffer.from(`MCPE;${name};45;0.14.0;0;4`, "utf8");
  const head = Buffer.alloc(17);
  head[0] = 0x1c;
  const length = Buffer.from([text.length >> 8, text.length & 0xff]);
  return Buffer.concat([head, kMagic, length, text]);
}

// A UDP socket on 127.0.0.1 that answers every unconnected ping (0x01, 0x02) with a pong.
export async function pongingSocket(name, sockets) {
  const s = await udpSocket("127.0.0.1", sockets);
  s.on("message", (msg, from) => {
    if (msg.length > 0 && (msg[0] === 0x01 || msg[0] === 0x02)) s.send(pong(name), from.port, from.address);
  });
  return s;
}

export function waitForText(page, selector, expected, what) {
  return page
    .waitForFunction(
      ([sel, exp]) => {
        const node = document.querySelector(sel);
        return !!node && node.textContent.includes(exp);
      },
      [selector, expected],
      { timeout: pageTimeoutMs },
    )
    .catch(async () => {
      const shown = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? "(none)", selector);
      throw new Error(`${what}: expected ${selector} to show ${JSON.stringify(expected)}, it shows ${JSON.stringify(shown)}`);
    });
}

// Waits for the page to send `action`; with `check`, for one whose arguments pass it.
export async function waitForCommand(page, action, check, what) {
  const found = await page
    .waitForFunction(
      (a) => window.sentCommands.find((c) => c.action === a) ?? null,
      action,
      { timeout: pageTimeoutMs },
    )
    .catch(async () => {
      const sent = await page.evaluate(() => window.sentCommands.map((c) => c.action));
      throw new Error(`${what}: "${action}" never went out (sent: ${sent.join(", ") || "nothing"})`);
    });
  const command = await found.jsonValue();
  if (check && !check(command.args)) throw new Error(`${what}: "${action}" went out with ${JSON.stringify(command.args)}`);
  return command;
}

// Runs a table of cases: each does what a person does (`act`), names the page command that must
// go out (`sends`, with an optional check of its arguments, or null for none) and what the page
// must show afterwards (`shows`: [selector, text]).
export async function runCases(page, pageName, cases) {
  for (const c of cases) {
    const what = `${pageName}: ${c.name}`;
    await page.evaluate(() => {
      window.sentCommands.length = 0;
    });
    await c.act(page);
    if (c.sends) await waitForCommand(page, c.sends[0], c.sends[1], what);
    else if (c.sendsNothing) {
      const sent = await page.evaluate((names) => window.sentCommands.filter((x) => names.includes(x.action)).map((x) => x.action), c.sendsNothing);
      if (sent.length) throw new Error(`${what}: sent ${sent.join(", ")}`);
    }
    for (const [selector, text] of c.shows) await waitForText(page, selector, text, what);
    if (c.check) await c.check(page, what);
  }
}

export async function enabled(page, selector) {
  return page.evaluate((sel) => !document.querySelector(sel).disabled, selector);
}
