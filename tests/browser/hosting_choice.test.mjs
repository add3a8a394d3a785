// The host's choice holds: the real pages in headless Chromium against the real executable
//   node hosting_choice.test.mjs <zarn executable> <chromium executable>
// Nobody signed in, the host makes a second hosting configuration in the editor (the network off,
// players may not break blocks) and chooses it: a friend on the network is refused. The page visits
// Status and Hosting again and is reloaded, zarn starts again on the same data folder (its settings
// file written anew): each time the page names that configuration as the one in force, the console
// said so, and the friend is refused. Choosing the first configuration again lets the same friend
// through. Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
import {
  TestRun, firstPage, freeUdpPort, kMagic, sendTo, setPageTimeout, testArgs, udpSocket, waitForText,
} from "./harness.mjs";

const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 110000;
const kWifiHost = "127.0.0.5";
const kFriendHost = "127.0.0.3";
const kNetOffLine = 'the active hosting configuration is now "Net off" (on the network off, peer-to-peer on, ' +
  "over the Internet off; players may not break blocks; 14 items prevented)";

const { zarnPath, chromiumPath } = testArgs("hosting_choice.test.mjs");
const run = new TestRun("zarn-choice-", kOverallTimeoutMs);
const { sockets } = run;
setPageTimeout(kPageTimeoutMs);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function view(page, name) {
  await page.evaluate((n) => {
    location.hash = n;
  }, name);
}

// Waits until zarn's console, from `from` on, holds `text`.
async function consoleShows(zarn, text, from, what) {
  const deadline = Date.now() + 10000;
  while (!zarn.stderr.slice(from).includes(text) && Date.now() < deadline) await sleep(100);
  if (!zarn.stderr.slice(from).includes(text)) throw new Error(`${what}: the console does not say ${JSON.stringify(text)}`);
}

try {
  // The world: it records every datagram zarn relays, and answers the connection handshake.
  const game = await udpSocket("127.0.0.1", sockets);
  const gamePort = game.address().port;
  const heard = [];
  game.on("message", (m, from) => {
    heard.push(m);
    if (m[0] === 0x05 || m[0] === 0x07)
      game.send(Buffer.concat([Buffer.from([m[0] + 1]), kMagic]), from.port, from.address);
  });
  const wifiPort = await freeUdpPort(kWifiHost);

  // A friend on the network pings the world with a ping of his own: whether the game heard it.
  let pings = 0;
  async function friendGetsThrough() {
    const friend = await udpSocket(kFriendHost, sockets);
    const ping = Buffer.concat([Buffer.from([0x01, 0xf0, 0x0d, 0, 0, 0, 0, 0, ++pings]), kMagic]);
    await sendTo(friend, ping, wifiPort, kWifiHost);
    await sleep(1500);
    return heard.some((m) => m.equals(ping));
  }

  const settings = { webServiceHost: "127.0.0.1", openBrowser: false, gamePort, wifiAddress: kWifiHost, wifiPort };
  const zarn = run.zarn(zarnPath, "zarn");
  let startUrl = await zarn.start(settings);
  const page = await firstPage(await run.launchBrowser(chromiumPath));
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await waitForText(page, "#join-address", `${kWifiHost}:${wifiPort}`, "a session");
  await waitForText(page, "#hosting-config", "Default (Local)", "the status view names the configuration in force");
  if (!(await friendGetsThrough())) throw new Error("the friend does not get through at first");

  // The host's second configuration, made in the editor, then chosen.
  await view(page, "hosting");
  await waitForText(page, "#hosting-in-force", "In force: Default (Local).", "the first in force");
  await page.click("#hosting-new");
  await page.fill("#hc-name", "Net off");
  await page.uncheck("#hc-wifi");
  await page.check("#hc-break");
  await page.click('#hosting-form button[type="submit"]');
  await waitForText(page, "#hosting-message", "Net off was saved.", "the new configuration");
  await page.check('#hosting-list tr[data-index="2"] input[type="radio"]');
  await waitForText(page, "#hosting-message", "Net off is active.", "the choice");
  const netOffInForce = "In force: Net off. Players reach it by peer-to-peer; players may not break blocks.";
  await waitForText(page, "#hosting-in-force", netOffInForce, "the choice in force");
  await waitForText(page, '#hosting-list tr[data-index="2"]', "in force", "the row in force");
  await consoleShows(zarn, kNetOffLine, 0, "the choice");
  if (await friendGetsThrough()) throw new Error("the friend gets through the choice");

  // The page shows Status, then Hosting again (which loads the configurations), then is reloaded.
  const afterChoice = zarn.stderr.length;
  await view(page, "status");
  await waitForText(page, "#hosting-config", "Net off", "the status view after the choice");
  await view(page, "hosting");
  await page.reload({ timeout: kPageTimeoutMs });
  await waitForText(page, "#hosting-in-force", netOffInForce, "the reloaded page");
  await waitForText(page, '#hosting-list tr[data-index="2"]', "in force", "the row in force after the reload");
  if (!(await page.isChecked('#hosting-list tr[data-index="2"] input[type="radio"]')))
    throw new Error("the reloaded page does not show the choice");
  if (await friendGetsThrough()) throw new Error("the friend gets through once the page loaded the configurations");
  if (zarn.stderr.slice(afterChoice).includes("the active hosting configuration is now"))
    throw new Error(`a load changed the configuration in force:\n${zarn.stderr.slice(afterChoice)}`);

  // zarn starts again on the same data folder, its settings file written anew.
  await zarn.stop();
  const restarted = zarn.stderr.length;
  startUrl = await zarn.start(settings);
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await consoleShows(zarn, 'the active hosting configuration is "Net off" (on the network off', restarted,
                     "the restart");
  await waitForText(page, "#hosting-config", "Net off", "the status view after the restart");
  await view(page, "hosting");
  await waitForText(page, "#hosting-in-force", netOffInForce, "the Hosting page after the restart");
  await waitForText(page, '#hosting-list tr[data-index="2"]', "in force", "the row in force after the restart");
  await consoleShows(zarn, "session started", restarted, "the session after the restart");
  if (await friendGetsThrough()) throw new Error("the friend gets through after the restart");

  // The first configuration chosen again: the same friend gets through, so it was the choice.
  await page.check('#hosting-list tr[data-index="0"] input[type="radio"]');
  await waitForText(page, "#hosting-in-force", "In force: Default (Local).", "the first chosen again");
  if (!(await friendGetsThrough())) throw new Error("the friend does not get through the first configuration");

  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  await run.pass("hosting choice ok: the network-off configuration held through the page's loads, a reload and a restart");
} catch (e) {
  await run.fail(e.message);
}
