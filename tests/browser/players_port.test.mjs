// The status page where zarn may not stand beside the game's world socket:
//   node players_port.test.mjs <zarn executable> <chromium executable>
// The game's world listens as the real game binds it (every address at its port, no address
// reuse) in this test's process, as root; zarn runs as nobody, so the game's socket is closed to
// it. The players' port is the world's port, on a loopback address of its own. The page must say
// that players on the network reach the game directly, past the host's rules, show the console's
// line as an alert, and name no address for players. Skipped (77) where the test is not root.
// Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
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

  const joinAt = `${kWifiHost}:${port}`;
  const line = "players on the network reach the game directly, past the host's rules (bans, prevented items, " +
    `adventure mode, chat commands, hidden players, the player limit): the game listens on every address (0.0.0.0:${port}) ` +
    `and zarn cannot listen beside it on ${joinAt}, because zarn may not look into the game's process (it runs as ` +
    "another user, or is closed to other programs). Run zarn as the user who runs the game, or set gameCommand to " +
    "the game's command (a JSON array: the program, then its arguments), close the game and start zarn again: zarn " +
    "then starts the game itself";
  await waitForText(page, "#alerts .alert-text", line, "the alert");
  await waitForText(page, "#status-detail",
                    `Players on the network reach the game directly at ${joinAt}, past the host's rules`, "the status");
  await waitForText(page, "#join-address", "none: they reach the game directly", "no address for players");
  const shown = await page.textContent("#main");
  if (shown.includes("cannot join")) throw new Error("the page says players cannot join");
  if (!zarn.stderr.includes(line)) throw new Error("no console line for the refused share");
  if (page.errors.length) throw new Error(`script errors: ${page.errors.join("; ")}`);
  await run.pass("PASS: the page says that players reach the game directly, and names no address for them");
} catch (e) {
  await run.fail(e.message);
}
