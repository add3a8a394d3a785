// Hosting does not follow the page: the real pages in headless Chromium against the real executable
//   node hosting_focus.test.mjs <zarn executable> <chromium executable>
// Two players join a hosted world; the page is focused, blurred, focused again and reloaded, and
// through all of it both stay in, zarn sends nobody a disconnection and no session ends. Then the
// world closes: the page and the console give that reason and name both players.
// Exit code 0 when all of it showed, 1 otherwise. Every address involved is on loopback.
import {
  TestRun, closeSocket, dataFrame, firstPage, freeUdpPort, kMagic, loginPacket, ping, sendTo, setPageTimeout, testArgs,
  udpSocket, waitForText,
} from "./harness.mjs";

const kPageTimeoutMs = 30000;
const kOverallTimeoutMs = 110000;
const kWifiHost = "127.0.0.4";

const { zarnPath, chromiumPath } = testArgs("hosting_focus.test.mjs");
const run = new TestRun("zarn-browser-", kOverallTimeoutMs);
const { sockets } = run;
setPageTimeout(kPageTimeoutMs);

// The open connection requests: a client that is really connecting, which zarn keeps once the game
// has answered the second.
function openConnectionRequest1() {
  return Buffer.concat([Buffer.from([0x05]), kMagic, Buffer.from([7]), Buffer.alloc(64)]);
}
function openConnectionRequest2() {
  return Buffer.concat([Buffer.from([0x07]), kMagic, Buffer.from([4, 0x80, 0xff, 0xff, 0xfe, 0x4a, 0xbc, 0x05, 0xd4]),
                        Buffer.alloc(8)]);
}
// The data frames the players send, numbered in order.
let sequence = 0;
// A RakNet disconnection (0x15) inside an unreliable frame, wrapped or not.
function isDisconnection(datagram) {
  if (datagram.length < 8 || (datagram[0] & 0xf0) !== 0x80 || datagram[4] !== 0x00) return false;
  return datagram[7] === 0x15 || (datagram[7] === 0x8e && datagram[8] === 0x15);
}
function send(socket, data, port) {
  return sendTo(socket, data, port, kWifiHost);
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
  const game = await udpSocket("127.0.0.1", sockets);
  const gamePort = game.address().port;
  const disconnections = [];
  game.on("message", (m, from) => {
    if (isDisconnection(m)) disconnections.push(m);
    // The connection handshake's replies, which tell zarn the game has taken a player.
    if (m[0] === 0x05 || m[0] === 0x07)
      game.send(Buffer.concat([Buffer.from([m[0] + 1]), kMagic]), from.port, from.address);
  });
  const wifiPort = await freeUdpPort(kWifiHost);

  const zarn = run.zarn(zarnPath, "zarn");
  const startUrl = await zarn.start({ webServiceHost: "127.0.0.1", openBrowser: false, gamePort,
                                     wifiAddress: kWifiHost, wifiPort });
  const page = await firstPage(await run.launchBrowser(chromiumPath));
  await page.goto(startUrl, { timeout: kPageTimeoutMs });
  await focusPage(page, true);
  // Hosting starts with the page in front.
  await waitForText(page, "#join-address", `${kWifiHost}:${wifiPort}`, "a session with the page in front");
  await waitForText(page, "#friend-way", "list of local worlds", "a friend's way in");

  // Two players join; each records what zarn sends it.
  const players = [];
  for (const name of ["Alex", "Bo"]) {
    const s = await udpSocket("127.0.0.1", sockets);
    const heard = [];
    s.on("message", (m) => heard.push(m));
    players.push({ name, socket: s, heard });
    await send(s, ping(), wifiPort);
    await send(s, openConnectionRequest1(), wifiPort);
    await send(s, openConnectionRequest2(), wifiPort);
    await send(s, dataFrame(loginPacket(name), sequence++), wifiPort);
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
  if (/session ended/.test(zarn.stderr)) throw new Error("a session ended while the page came and went");

  // The world closes: the page and the console say so, and name both players.
  await closeSocket(game, sockets);
  await waitForText(page, "#status-headline", "Waiting for a world", "the world closed");
  await waitForText(page, "#last-end", "the world closed in the game", "the end's reason on the page");
  await waitForText(page, "#last-end", "Alex, Bo", "the dropped players on the page");
  const deadline = Date.now() + 5000;
  while (!/session ended: the world closed in the game; dropped Alex, Bo/.test(zarn.stderr) && Date.now() < deadline)
    await new Promise((resolve) => setTimeout(resolve, 100));
  if (!/session ended: the world closed in the game; dropped Alex, Bo/.test(zarn.stderr))
    throw new Error("the console does not give the end's reason and players");

  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  await run.pass("hosting focus ok: two players stayed through focus, blur and reload; the world's close was told");
} catch (e) {
  await run.fail(e.message);
}
