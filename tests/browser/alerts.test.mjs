// The page's messages made of console lines: shown as text with their time, never as markup, and
// gone once what they told no longer holds:
//   node alerts.test.mjs <zarn executable> <chromium executable>
// 1. zarn with the default settings (no web service set up): not one alert about the web service.
// 2. zarn as nobody, with a web service on loopback whose game configuration names its entry in
//    markup: the refusal's alert shows that markup as the text it is, with its time.
// 3. The same zarn beside a world on every address (0.0.0.0) held by root, another user: zarn hosts
//    no world there, and says so as an alert. The world closes and opens again as a socket of
//    zarn's own user, which zarn shares: the alert is gone within seconds, the page names the
//    players' address, and the problem is not said again. Where Yama's ptrace_scope keeps zarn from taking a socket of a
//    process that is not its child (1 or more), that last part is skipped.
// Skipped (77) where the test is not root. Every address involved is on loopback.
import { spawn } from "node:child_process";
import { chmodSync, readFileSync } from "node:fs";
import { createServer } from "node:http";

import { TestRun, firstPage, freeUdpPort, kSkip, setPageTimeout, testArgs, udpSocket, waitForText } from "./harness.mjs";

const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 150000;
const kWifiHost = "127.0.0.28";
const kNobody = 65534;
// An entry name that is markup, as a web service (or whoever answers for it) may send.
const kMarkupName = '<img src=/x onerror=window.ran=1><b style=position:fixed>p44</b>';

const { zarnPath, chromiumPath } = testArgs("alerts.test.mjs");
if (process.getuid() !== 0) {
  console.log("SKIP: running zarn as another user needs root");
  process.exit(kSkip);
}
const run = new TestRun("zarn-alerts-", kOverallTimeoutMs);
setPageTimeout(kPageTimeoutMs);

// Zarn may take a socket of a process of its user that is not its child: no Yama, or scope 0.
function othersSocketsMayBeShared() {
  try {
    return Number(readFileSync("/proc/sys/kernel/yama/ptrace_scope", "utf8").trim()) === 0;
  } catch {
    return true;
  }
}

// The alerts on the page: title, time and text of each, and what of them is markup.
function alertsShown(page) {
  return page.evaluate(() => ({
    alerts: Array.from(document.querySelectorAll("#alerts li")).map((li) => ({
      title: li.querySelector(".alert-heading")?.textContent ?? "",
      time: li.querySelector(".alert-time")?.textContent ?? "",
      text: li.querySelector(".alert-text")?.textContent ?? "",
    })),
    elements: document.querySelectorAll("#alerts .alert-text *").length,
    ran: window.ran ?? null,
  }));
}

// A socket of nobody's on 0.0.0.0:`port`, in a process of its own (as a game of that user would
// hold it); resolves once it is bound, with the process to end.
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

// Waits for zarn's console to hold `text`.
async function consoleShows(zarn, text) {
  const deadline = Date.now() + kPageTimeoutMs;
  while (!zarn.stderr.includes(text)) {
    if (Date.now() > deadline) throw new Error(`no console line with ${JSON.stringify(text)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

try {
  const context = await run.launchBrowser(chromiumPath);

  // 1. The default settings: no web service is set up, and nothing on the page says it failed.
  const plain = run.zarn(zarnPath, "plain");
  const plainUrl = await plain.start({ openBrowser: false });
  const first = await firstPage(context);
  await first.goto(plainUrl, { timeout: kPageTimeoutMs });
  await waitForText(first, "#bridge-state", "connected", "the bridge (default settings)");
  await waitForText(first, "#status-headline", "Waiting for a world", "default settings");
  // The line comes where the configuration would be fetched: no alert of it can follow.
  await consoleShows(plain, "no web service is set up (webServiceHost is the placeholder zarn.example.net)");
  const plainAlerts = await alertsShown(first);
  if (plainAlerts.alerts.some((a) => /web service|resolve host/i.test(a.text)))
    throw new Error(`an alert about the web service: ${JSON.stringify(plainAlerts.alerts)}`);
  await plain.stop();

  // 2. and 3. zarn as nobody, a web service with markup for a name, the world held by root.
  chmodSync(run.workDir, 0o711);
  const configuration = JSON.stringify({
    protocols: [kMarkupName],
    [kMarkupName]: { other: { version: "[Zarn v9]", pingFind: "MCPE", pingNotFind: "MCPE;;" } },
  });
  const service = createServer((request, response) => {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(configuration);
  });
  await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
  run.onCleanUp(() => service.close());

  const port = await freeUdpPort("0.0.0.0");
  let game = await udpSocket("0.0.0.0", run.sockets, port);
  game.on("message", () => {});
  const zarn = run.zarn(zarnPath, "zarn");
  const startUrl = await zarn.start({
    webServiceScheme: "http",
    webServiceHost: `127.0.0.1:${service.address().port}`,
    openBrowser: false,
    gamePort: port,
    wifiAddress: kWifiHost,
    wifiPort: port,
    peerToPeerAddress: kWifiHost,
    peerToPeerPort: await freeUdpPort(kWifiHost),
  }, process.env, kNobody);
  const page = await firstPage(context);
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await waitForText(page, "#bridge-state", "connected", "the bridge");

  // The refused configuration names its entry: the markup is text on the page.
  await waitForText(page, "#alerts .alert-text", kMarkupName, "the refused configuration's alert");
  let shown = await alertsShown(page);
  if (shown.elements !== 0 || shown.ran !== null) throw new Error(`markup in an alert: ${JSON.stringify(shown)}`);
  const refusal = shown.alerts.find((a) => a.text.includes(kMarkupName));
  if (refusal.title !== "Zarn: a warning") throw new Error(`the refusal's title: ${refusal.title}`);
  if (!/^\d\d:\d\d:\d\d$/.test(refusal.time)) throw new Error(`the refusal's time: ${JSON.stringify(refusal.time)}`);

  // Another user holds the world's port: a problem, said with its time.
  const problem = "a program of another user (uid 0) holds the world's port";
  await waitForText(page, "#alerts", problem, "the world port's alert");
  shown = await alertsShown(page);
  const passed = shown.alerts.find((a) => a.text.includes(problem));
  if (passed.title !== "Zarn: a problem" || !/^\d\d:\d\d:\d\d$/.test(passed.time))
    throw new Error(`the problem's alert: ${JSON.stringify(passed)}`);

  if (othersSocketsMayBeShared()) {
    // The world closes and opens again, held by zarn's user: zarn shares it.
    await new Promise((resolve) => game.close(resolve));
    run.sockets.splice(run.sockets.indexOf(game), 1);
    game = null;
    await waitForText(page, "#status-headline", "Waiting for a world", "the world closed");
    await worldOfNobody(port);
    await waitForText(page, "#join-address", `${kWifiHost}:${port}`, "the shared port");
    await page.waitForFunction((p) => !document.getElementById("alerts").textContent.includes(p), problem,
                               { timeout: kPageTimeoutMs })
      .catch(() => {
        throw new Error("the world port's alert stays while players join at zarn's address");
      });
    if (!zarn.stderr.includes("now shares its port")) throw new Error("no console line for the shared port");
    // The next passes find nothing to say: the problem does not come back.
    await waitForText(page, "#join-address", `${kWifiHost}:${port}`, "the shared port, later");
    if ((await page.textContent("#alerts")).includes(problem)) throw new Error("the problem is said again");
  } else {
    console.log("the world of zarn's own user is not shared here (Yama ptrace_scope 1 or more): that part is left out");
  }
  if (page.errors.length) throw new Error(`script errors: ${page.errors.join("; ")}`);
  await run.pass("PASS: console alerts show text with their time; no web service alert by default; the world port's alert goes");
} catch (e) {
  await run.fail(e.message);
}
