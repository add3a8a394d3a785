// The real pages in headless Chromium against the real executable:
//   node start_page.test.mjs <zarn executable> <chromium executable>
// Starts zarn on a free port with a settings file and data folder of its own, a UDP socket that
// stands in for the game's world and one that holds the players' port at first, and follows the
// status view a person reads: a link without its token or with a wrong one, the page before a
// session, the alert when the players' port is busy, a session with its join address, a player
// joining and leaving, markup in alerts and news cleaned to formatting, and zarn stopping.
// Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
// playwright-core stays on 1.61, its last release that runs on Debian 12's Node.js 18.
import {
  TestRun, closeSocket, dataFrame, firstPage, freeUdpPort, loginPacket, ping, sendTo, setPageTimeout, testArgs, udpSocket,
  waitForText,
} from "./harness.mjs";

const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 110000;
// The players' address: a loopback address of its own, so no other test's port is in the way.
const kWifiHost = "127.0.0.3";

const { zarnPath, chromiumPath } = testArgs("start_page.test.mjs");
const run = new TestRun("zarn-browser-", kOverallTimeoutMs);
const { sockets } = run;
setPageTimeout(kPageTimeoutMs);

function send(socket, data, port) {
  return sendTo(socket, data, port, kWifiHost);
}

async function visible(page, selector) {
  return page.evaluate((sel) => {
    const node = document.querySelector(sel);
    return !!node && node.checkVisibility();
  }, selector);
}

try {
  // The game's port is chosen now; the world opens once the page has shown that it waits for it.
  const gamePort = await freeUdpPort("127.0.0.1");
  // A socket that holds the players' port until the test lets it go.
  let holder = await udpSocket(kWifiHost, sockets);
  const wifiPort = holder.address().port;

  const zarn = run.zarn(zarnPath, "zarn");
  const startUrl = await zarn.start({
    webServiceHost: "127.0.0.1",  // nothing listens there: its requests fail at once
    openBrowser: false,
    gamePort,
    wifiAddress: kWifiHost,
    wifiPort,
  });
  const url = new URL(startUrl);

  const page = await firstPage(await run.launchBrowser(chromiumPath));

  // A link without its token, and one with a wrong token, say what to open instead.
  for (const [target, title] of [
    [`${url.origin}/`, "This page needs its link"],
    [`${url.origin}/?token=0123456789ABCDEF0123456789ABCDEF`, "This link is not valid"],
  ]) {
    await page.goto(target, { timeout: kPageTimeoutMs });
    await waitForText(page, "#blocker-title", title, target);
    const message = await page.textContent("#blocker-text");
    if (!/open the exact link printed by zarn/i.test(message)) throw new Error(`${target}: says ${JSON.stringify(message)}`);
    if (await visible(page, "#status")) throw new Error(`${target}: the status view shows`);
  }

  // Before a session: waiting for the world, which the page names.
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await waitForText(page, "#bridge-state", "connected", "the bridge");
  await waitForText(page, "#status-headline", `Waiting for a world on 127.0.0.1:${gamePort}`, "before a session");
  await waitForText(page, "#init-version", ".", "the init call");
  if (await visible(page, "#init-key")) throw new Error("the page key shows outside the advanced section");
  if (await visible(page, "#console")) throw new Error("the command console shows outside the advanced section");

  // The world opens; the fake player's login gets no answer from it, so it keeps retrying.
  let game = await udpSocket("127.0.0.1", sockets, gamePort);
  game.on("message", () => {});

  // A session starts whether the page is in front or not, but the players' port is taken, which
  // the page says as an alert and in the status view.
  await waitForText(page, "#alerts", `cannot listen on ${kWifiHost}:${wifiPort}`, "the busy port's alert");
  await waitForText(page, "#join-address", "none", "no join address on a busy port");
  if (!zarn.stderr.includes(`cannot listen on ${kWifiHost}:${wifiPort}`)) throw new Error("no console line for the busy port");

  // The port is let go; the world closes, which ends the session with its reason, and opens again,
  // which starts the next.
  await closeSocket(holder, sockets);
  holder = null;
  await closeSocket(game, sockets);
  await waitForText(page, "#status-headline", "Waiting for a world", "the session ended");
  await waitForText(page, "#last-end", "the world closed in the game", "the session's end");
  game = await udpSocket("127.0.0.1", sockets, gamePort);
  game.on("message", () => {});
  await waitForText(page, "#join-address", `${kWifiHost}:${wifiPort}`, "during a session");
  await waitForText(page, "#status-headline", "Hosting", "during a session");
  await waitForText(page, "#fake-player", "logging in", "the fake player's state");

  // A player joins and leaves.
  const alex = await udpSocket("127.0.0.1", sockets);
  alex.on("message", () => {});
  await send(alex, ping(), wifiPort);
  await send(alex, dataFrame(loginPacket("Alex"), 3), wifiPort);
  await waitForText(page, "#players tbody", "Alex", "a player joined");
  await waitForText(page, "#players tbody", `127.0.0.1:${alex.address().port} over the network`, "where he came from");
  await waitForText(page, "#player-count", "1", "the count");
  await send(alex, dataFrame(Buffer.from([0x15]), 3), wifiPort);
  await waitForText(page, "#player-count", "0", "the player left");
  if (!(await visible(page, "#no-players"))) throw new Error("the empty player list is not said");
  await waitForText(page, "#no-players", "Nobody is in the world.", "the empty player list");

  // Markup in an alert and in the news is shown as formatting and nothing more.
  await page.evaluate(() => {
    showAlert("<b>Big</b> news", false,
              '<i style="color: red; background: url(http://127.0.0.1:9/x)">styled</i><script>window.ran = 1</script>' +
              '<img src="http://127.0.0.1:9/i" onerror="window.ran = 2"><a href="javascript:window.ran = 3">link</a>');
    updateTOPNEWS('<font color="green" onclick="window.ran = 4">Green</font> <iframe src="/"></iframe>today');
  });
  const rendered = await page.evaluate(() => {
    const alert = document.querySelector("#alerts li");
    const news = document.getElementById("news");
    const i = alert.querySelector(".alert-text i");
    return {
      title: alert.querySelector(".alert-heading").innerHTML,
      italic: i ? i.getAttribute("style") : null,
      alertText: alert.querySelector(".alert-text").textContent,
      risky: document.querySelectorAll("#alerts script, #alerts img, #alerts a, #news iframe, [onclick], [onerror]").length,
      news: news.innerHTML,
      ran: window.ran ?? null,
    };
  });
  if (rendered.title !== "<b>Big</b> news") throw new Error(`alert title: ${rendered.title}`);
  if (rendered.italic !== "color: red;") throw new Error(`alert style: ${rendered.italic}`);
  if (rendered.alertText !== "styledlink") throw new Error(`alert text: ${rendered.alertText}`);
  if (rendered.risky !== 0 || rendered.ran !== null) throw new Error(`unsafe markup survived: ${JSON.stringify(rendered)}`);
  if (rendered.news !== '<font color="green">Green</font> today') throw new Error(`news: ${rendered.news}`);

  // The raw console answers in words for a command that does not exist.
  await page.evaluate(() => {
    document.getElementById("advanced").open = true;
  });
  await page.fill("#console-action", "noSuchCommand");
  await page.click("#console button");
  await waitForText(page, "#answers", 'unknown command "noSuchCommand"', "an unknown command");

  // zarn stops: the page says so, and that reloading will not help.
  process.kill(zarn.process.pid, "SIGTERM");
  await waitForText(page, "#blocker-title", "Zarn has stopped", "zarn stopped");

  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  await run.pass(`status page ok: waiting, busy port alert, hosting at ${kWifiHost}:${wifiPort}, a player came and went`);
} catch (e) {
  await run.fail(e.message);
}
