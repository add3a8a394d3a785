// The page where the game's world is another user's:
//   node players_port.test.mjs <zarn executable> <chromium executable>
// The game's world listens as the real game binds it (every address at its port, no address
// reuse) in this test's process, as root; zarn runs as nobody, so the world is another user's and
// zarn hosts nothing there (that program would get the players). The page must show the console's
// line as an alert, once, and never say that a session started. Skipped (77) where the test is not
// root. Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
import { chmodSync } from "node:fs";

import { TestRun, firstPage, freeUdpPort, kSkip, setPageTimeout, testArgs, udpSocket, waitForText } from "./harness.mjs";

const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 90000;
const kWifiHost = "127.0.0.27";
const kNobody = 65534;

const { zarnPath, chromiumPath } = testArgs("players_port.test.mjs");
if (process.getuid() !== 0) {
  console.log("SKIP: running zarn as another user needs root");
  process.exit(kSkip);
}
const run = new TestRun("zarn-players-port-", kOverallTimeoutMs);
setPageTimeout(kPageTimeoutMs);

try {
  // zarn's folder lies in the run's, which nobody must be able to pass through.
  chmodSync(run.workDir, 0o711);
  const port = await freeUdpPort("0.0.0.0");
  const game = await udpSocket("0.0.0.0", run.sockets, port);
  game.on("message", () => {});

  const zarn = run.zarn(zarnPath, "zarn");
  const startUrl = await zarn.start({
    webServiceHost: "127.0.0.1",  // nothing listens there: its requests fail at once
    openBrowser: false,
    gamePort: port,
    wifiAddress: kWifiHost,
    wifiPort: port,
    peerToPeerAddress: kWifiHost,
    peerToPeerPort: await freeUdpPort(kWifiHost),
  }, process.env, kNobody);

  const page = await firstPage(await run.launchBrowser(chromiumPath));
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await waitForText(page, "#bridge-state", "connected", "the bridge");

  const line = `a program of another user (uid 0) holds the world's port 0.0.0.0:${port}: zarn takes only ` +
    `sockets of user ${kNobody} (the user it runs for) as the game's, so it hosts no world there (another ` +
    "user's program would get the players). Close that program, or run zarn as the user who runs the game";
  await waitForText(page, "#alerts .alert-text", line, "the alert");
  // Later passes of the port watch add nothing.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const alerts = await page.locator("#alerts .alert-text").allTextContents();
  if (alerts.filter((text) => text.includes(line)).length !== 1) throw new Error(`alerts: ${alerts.join(" | ")}`);
  if (zarn.stderr.split(line).length !== 2) throw new Error("the console line is not there once");
  if (zarn.stderr.includes("session started")) throw new Error("a session started on another user's world");
  if (page.errors.length) throw new Error(`script errors: ${page.errors.join("; ")}`);
  await run.pass("PASS: the page says once that the world is another user's, and no session starts");
} catch (e) {
  await run.fail(e.message);
}
