// The real start page in headless Chromium against the real executable:
//   node start_page.test.mjs <zarn executable> <chromium executable>
// Starts zarn on a free port with a settings file and data folder of its own, opens the start URL
// it prints, and waits until the page's bridge is connected and the init values are on the page.
// Exit code 0 when all of that happened, 1 otherwise. Every address involved is on loopback.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const kStartTimeoutMs = 20000;
const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 100000;

const [zarnPath, chromiumPath] = process.argv.slice(2);
if (!zarnPath || !chromiumPath) {
  console.error("usage: node start_page.test.mjs <zarn executable> <chromium executable>");
  process.exit(1);
}

const workDir = mkdtempSync(join(tmpdir(), "zarn-browser-"));
let zarn = null;
let context = null;

async function cleanUp() {
  if (context) await context.close().catch(() => {});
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
  await cleanUp();
  process.exit(1);
}

const overall = setTimeout(() => fail(`no result within ${kOverallTimeoutMs} ms`), kOverallTimeoutMs);

// Starts zarn and resolves with the start URL from its first line of output.
function startZarn() {
  const settingsFile = join(workDir, "settings.json");
  const dataDir = join(workDir, "data");
  // The web service on loopback (nothing listens there, so its requests fail at once) and no
  // desktop browser: this test opens the page itself.
  writeFileSync(settingsFile, JSON.stringify({ webServiceHost: "127.0.0.1", openBrowser: false }, null, 2));

  zarn = spawn(zarnPath, ["--ui-port", "0", "--settings", settingsFile, "--data-dir", dataDir], {
    stdio: ["ignore", "pipe", "inherit"],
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
    lines.on("line", () => {});  // keep draining stdout
  });
}

try {
  const startUrl = await startZarn();

  context = await chromium.launchPersistentContext(join(workDir, "chromium-profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Belt and braces for a loopback-only test: no proxy, and no name resolves to anything.
      "--no-proxy-server",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));

  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await page.waitForFunction(
    () => {
      const value = (id) => document.getElementById(id)?.textContent ?? "";
      return (
        value("bridge-state") === "connected" &&
        value("init-version") !== "" &&
        value("init-host").startsWith("https://") &&
        value("init-key") !== "" &&
        value("init-model") !== ""
      );
    },
    null,
    { timeout: kPageTimeoutMs },
  );
  // The answer to the page's backwardInit (callback id 1) follows the init call.
  await page.waitForFunction(
    () => Array.from(document.querySelectorAll("#answers li"), (li) => li.textContent).some((t) =>
      t.startsWith("#1 backwardInit: OK")),
    null,
    { timeout: kPageTimeoutMs },
  );
  if (pageErrors.length) throw new Error(`errors in the page: ${pageErrors.join("; ")}`);

  const shown = await page.evaluate(() =>
    ["init-version", "init-host", "init-model"].map((id) => document.getElementById(id).textContent),
  );
  console.log(`start page ok: bridge connected, init shows version ${shown[0]}, ${shown[1]}, model ${shown[2]}`);
  clearTimeout(overall);
  await cleanUp();
  process.exit(0);
} catch (e) {
  await fail(e.message);
}
