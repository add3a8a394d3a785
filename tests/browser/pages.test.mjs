// The pages a person uses, in headless Chromium against the real executable and through the real
// bridge:
//   node pages.test.mjs <zarn executable> <chromium executable>
// Two runs of zarn. The first has no outside service set up: the hosting configurations (list,
// select, create, edit with the switches, listing and items from the catalogue, delete), the
// status view's polish (the world's name, no page key, a players table that keeps words whole,
// readable badges), a server joined by its address, the nickname dialog, and every control of a
// service that is missing saying what to set. The second has a fake web service on loopback: the
// server list, joining a listed server, a list request that fails, and what still needs sign-in.
// Each page's cases are one table: what the person does, the page command that goes out, and what
// the page shows. With ZARN_SCREENSHOT_DIR set, every page is also saved there as a 1280 px
// picture. Every address involved is on loopback. Exit code 0 when all of it showed.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  TestRun, dataFrame, enabled, firstPage, freeUdpPort, inOwnNetworkNamespace, kMagic, loginPacket, pongingSocket,
  recordCommands, runCases, udpSocket, testArgs, waitForText,
} from "./harness.mjs";

const kOverallTimeoutMs = 170000;
const kWifiHost = "127.0.0.4";

const { zarnPath, chromiumPath } = testArgs("pages.test.mjs");

// The first run leaves the web service at its placeholder host, which zarn then tries to reach:
// so the whole test runs in a network namespace of its own, where only loopback exists and no
// name resolves. Without one (no user namespaces here) it is skipped.
inOwnNetworkNamespace();
const screenshotDir = process.env.ZARN_SCREENSHOT_DIR || "";

const run = new TestRun("zarn-pages-", kOverallTimeoutMs);
const { sockets } = run;

// Hosting runs while the page is in the background, as when a person switches to the game.
async function toBackground(page) {
  await waitForText(page, "#bridge-state", "connected", "the bridge");
  await page.evaluate(() => {
    document.hasFocus = () => false;
    window.dispatchEvent(new Event("blur"));
  });
}

async function openPages(startUrl) {
  const page = await firstPage(run.context);
  await page.goto(startUrl);
  await toBackground(page);
  return page;
}

async function view(page, name) {
  await page.evaluate((n) => {
    location.hash = n;
  }, name);
}

async function screenshot(page, runName, name) {
  if (!screenshotDir) return;
  await view(page, name);
  await page.screenshot({ path: join(screenshotDir, `${runName}-${name}.png`), fullPage: true });
}

function configs(args) {
  return JSON.parse(args[0]);
}

// Sends a raw command from the Advanced section's console, as a person who knows its name would.
async function consoleCommand(page, action, args) {
  await view(page, "status");
  await page.evaluate(() => {
    document.getElementById("advanced").open = true;
  });
  await page.fill("#console-action", action);
  await page.fill("#console-args", JSON.stringify(args));
  await page.click("#console button");
}

// Contrast ratio of an element's text colour on its background (WCAG's formula).
async function contrast(page, selector) {
  return page.evaluate((sel) => {
    const style = getComputedStyle(document.querySelector(sel));
    const lum = (c) => {
      const [r, g, b] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
        const x = Number(v) / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [a, b] = [lum(style.color), lum(style.backgroundColor)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  }, selector);
}

// --- Run 1: no outside service ------------------------------------------------------------------

async function runWithoutServices() {
  const game = await pongingSocket("Test World", sockets);
  const server = await pongingSocket("Listed World", sockets);
  const wifiPort = await freeUdpPort(kWifiHost);
  const zarn = run.zarn(zarnPath, "run1");
  const startUrl = await zarn.start({
    openBrowser: false,  // and no web service or sign-in provider set
    gamePort: game.address().port,
    wifiAddress: kWifiHost,
    wifiPort,
  });
  const page = await openPages(startUrl);

  // The status view: the world's name from the game's pong, a player with a long name in a table
  // whose words stay whole, the fake player explained, and no page key anywhere.
  await waitForText(page, "#world-name", "Test World", "the world's name");
  await waitForText(page, "#fake-player-note", "zarn's own game client", "the fake player's note");
  const player = await udpSocket("127.0.0.1", sockets);
  player.on("message", () => {});
  const frame = dataFrame(loginPacket("Alexandra_Longname"), 3);
  // A new player's first datagram asks for a pong, as the game's clients do.
  const ping = Buffer.concat([Buffer.from([0x01]), Buffer.alloc(8), kMagic, Buffer.alloc(8)]);
  await new Promise((r) => player.send(ping, wifiPort, kWifiHost, r));
  await new Promise((r) => player.send(frame, wifiPort, kWifiHost, r));
  await waitForText(page, "#players tbody", "Alexandra_Longname", "a player joined");
  const broken = await page.evaluate(() => {
    const cells = [...document.querySelectorAll("#players th, #players td")];
    return cells
      .filter((cell) => cell.textContent.trim() && !cell.textContent.includes(" "))
      .filter((cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        return range.getClientRects().length > 1;
      })
      .map((cell) => cell.textContent);
  });
  if (broken.length) throw new Error(`the players table breaks words at 1280 px: ${broken.join(", ")}`);
  const pageKey = JSON.parse(readFileSync(join(zarn.dir, "settings.json"), "utf8")).pageInitKey;
  await page.evaluate(() => {
    document.getElementById("advanced").open = true;
  });
  if (!pageKey) throw new Error("no page key was stored");
  if ((await page.evaluate(() => document.body.innerText)).includes(pageKey)) throw new Error("the page key shows");
  await screenshot(page, "none", "status");

  const fakeGame = String(server.address().port);
  await runCases(page, "hosting", [
    {
      name: "opening the pages loads the configurations",
      act: async (p) => {
        await p.reload();
        await toBackground(p);
        await view(p, "hosting");
      },
      sends: ["loadHostingConfig"],
      shows: [["#hosting-list", "Default (Local)"], ["#hosting-list", "Default (Internet)"],
              ["#prevent-list", "Water (All)"], ["#prevent-list", "Lava (All)"]],
    },
    {
      // Nobody is signed in: the Internet configuration waits for a sign-in, and the first one
      // stays in force meanwhile.
      name: "choosing the Internet configuration",
      act: (p) => p.check('#hosting-list tr[data-index="1"] input[type="radio"]'),
      sends: ["saveHostingConfig", (a) => configs(a)[0].selected === 1],
      shows: [["#hosting-message", 'Default (Internet) is chosen; "Default (Local)" stays in force until you sign in.'],
              ["#hosting-message", "needs the web service, which is not set up"],
              ["#hosting-in-force", "In force: Default (Local)."],
              ["#hosting-in-force", '"Default (Internet)" is chosen, but it hosts over the Internet, which needs you signed in'],
              ['#hosting-list tr[data-index="0"]', "in force"]],
    },
    {
      name: "creating a configuration",
      act: async (p) => {
        await p.click("#hosting-new");
        await p.fill("#hc-name", "Creative");
        await p.uncheck("#hc-bt");
        await p.check("#hc-friends");
        await p.fill("#hc-title", "Build with us");
        await p.fill("#hc-description", "Creative, no TNT");
        await p.check("#hc-place");
        await p.click('#hosting-form button[type="submit"]');
      },
      sends: ["saveHostingConfig", (a) => {
        const c = configs(a)[2];
        return configs(a).length === 3 && c.name === "Creative" && c.localBT_on === false && c.localWiFi_on === true &&
          c.hostingPublic === false && c.title === "Build with us" && c.adventureMode_place_on === 1 &&
          c.preventItems.length === 14;
      }],
      shows: [["#hosting-message", "Creative was saved."], ['#hosting-list tr[data-index="2"]', "network"]],
    },
    {
      name: "looking up an item with variants",
      act: async (p) => {
        await p.click('#hosting-list tr[data-index="2"] >> text=Edit');
        await p.fill("#hc-item-text", "Wool");
        await p.click("#hc-item-check");
      },
      sends: ["checkItemValid", (a) => a[0] === "Wool"],
      shows: [["#hc-item-found-text", "wool (item 35)"], ["#hc-item-meta", "Red"]],
    },
    {
      name: "adding the red variant",
      act: async (p) => {
        await p.selectOption("#hc-item-meta", "14");
        await p.click("#hc-item-add");
      },
      sends: ["getItemData", (a) => a[0] === "35" && a[1] === "14"],
      shows: [["#hc-items", "Wool:Red"], ["#hc-item-message", "Wool:Red added"]],
    },
    {
      name: "an item the catalogue does not know",
      act: async (p) => {
        await p.fill("#hc-item-text", "nosuchthing");
        await p.click("#hc-item-check");
      },
      sends: ["checkItemValid", (a) => a[0] === "nosuchthing"],
      shows: [["#hc-item-message", 'No item is called "nosuchthing"']],
    },
    {
      name: "removing water and saving",
      act: async (p) => {
        await p.click('#hc-items li:has-text("Water (All)") >> nth=0 >> button');
        await p.click('#hosting-form button[type="submit"]');
      },
      sends: ["saveHostingConfig", (a) => {
        const items = configs(a)[2].preventItems;
        return items.some((i) => i.id === 35 && i.meta === 14 && i.name === "Wool:Red") &&
          !items.some((i) => i.id === 8) && items.length === 14;
      }],
      shows: [["#hosting-message", "Creative was saved."]],
    },
    {
      name: "turning the Internet on without a web service",
      act: async (p) => {
        await p.click('#hosting-list tr[data-index="0"] >> text=Edit');
        await p.check("#hc-internet");
      },
      sendsNothing: ["saveHostingConfig"],
      shows: [["#hc-internet-note", 'set "webServiceHost" in the settings file']],
    },
    {
      name: "deleting a configuration",
      act: async (p) => {
        await p.click("#hosting-cancel");
        await p.click('#hosting-list tr[data-index="2"] >> text=Delete');
        await waitForText(p, "#hosting-question-text", 'Delete the configuration "Creative"?', "the question");
        await p.click("#hosting-delete-yes");
      },
      sends: ["saveHostingConfig", (a) => configs(a).length === 2 && configs(a)[0].selected === 1],
      shows: [["#hosting-message", "Creative was deleted."]],
      check: async (p, what) => {
        if ((await p.textContent("#hosting-list")).includes("Creative")) throw new Error(`${what}: still listed`);
      },
    },
  ]);
  if (screenshotDir) {
    await page.click('#hosting-list tr[data-index="0"] >> text=Edit');
    await screenshot(page, "none", "hosting");
    await page.click("#hosting-cancel");
  }

  await runCases(page, "account", [
    {
      name: "sign-in without a web service or provider",
      act: (p) => view(p, "account"),
      shows: [["#account-state", "Signed out"], ["#account-note", 'set "webServiceHost"']],
      check: async (p, what) => {
        if (await enabled(p, "#sign-in")) throw new Error(`${what}: the sign-in button can be pressed`);
      },
    },
    {
      name: "the change-nickname dialog",
      act: (p) => consoleCommand(p, "changeNick", []),
      sends: ["changeNick"],
      shows: [["#nick-title", "Change Nickname:"], ["#nick-text", "Allowed: letters, numbers and _"]],
    },
    {
      name: "a nickname typed into the dialog",
      act: async (p) => {
        await p.fill("#nick-input", "Alex_2");
        await p.click("#nick-submit");
        await view(p, "account");
      },
      sendsNothing: ["testChangeNick"],
      shows: [["#account-message", "A nickname belongs to a signed-in person: sign in first."]],
    },
  ]);
  await screenshot(page, "none", "account");

  await runCases(page, "servers", [
    {
      name: "the server list without a web service",
      act: (p) => view(p, "servers"),
      shows: [["#list-note", 'The server list needs the web service, which is not set up: set "webServiceHost"'],
              ["#ticket-note", "Joining with a relay ticket needs the web service"]],
      check: async (p, what) => {
        if (await enabled(p, "#list-get")) throw new Error(`${what}: the list button can be pressed`);
        if (await enabled(p, "#ticket-join")) throw new Error(`${what}: the ticket button can be pressed`);
      },
    },
    {
      name: "joining a server by its address",
      act: async (p) => {
        await p.fill("#join-host", "127.0.0.1");
        await p.fill("#join-port", fakeGame);
        await p.click('#address-form button[type="submit"]');
        // A player of the earlier cases may still be in the hosted world: the page asks first.
        if (await p.isVisible("#join-question")) await p.click("#join-go");
      },
      sends: ["joinPM", (a) => a[0] === "127.0.0.1" && a[1] === fakeGame],
      shows: [["#join-message", "answered: open the game's list of local worlds"],
              ["#join-state", "You joined a server by its address."]],
    },
    {
      name: "a port that is no port",
      act: async (p) => {
        await p.fill("#join-port", "99999");
        await p.click('#address-form button[type="submit"]');
      },
      sendsNothing: ["joinPM"],
      shows: [["#join-message", "The port is a number from 1 to 65535"]],
    },
    {
      name: "leaving",
      act: (p) => p.click("#leave"),
      sends: ["closePM"],
      shows: [["#join-state", "You have not joined another world."]],
    },
  ]);
  await screenshot(page, "none", "servers");

  await runCases(page, "friends", [
    {
      name: "friends without a web service",
      act: (p) => view(p, "friends"),
      shows: [["#friends-note", "Friends needs the web service, which is not set up"]],
      check: async (p, what) => {
        if (await enabled(p, "#friends-refresh")) throw new Error(`${what}: refresh can be pressed`);
      },
    },
  ]);
  await screenshot(page, "none", "friends");

  await runCases(page, "voice", [
    {
      name: "the voice switch without a web service",
      act: (p) => view(p, "voice"),
      shows: [["#voice-note", "Voice chat needs the web service, which is not set up"]],
      check: async (p, what) => {
        if (await enabled(p, "#voice-switch")) throw new Error(`${what}: the switch can be used`);
      },
    },
    {
      name: "the native side refuses the switch while not hosting over the Internet",
      act: async (p) => {
        // The stand-in game never lets the fake player in, so the session restarts now and then;
        // a click in the moment between two sessions is answered "no world is hosted": click again.
        for (let attempt = 0; attempt < 10; ++attempt) {
          await p.evaluate(() => {
            document.getElementById("voice-switch").disabled = false;
            document.getElementById("voice-message").textContent = "";
          });
          await p.click("#voice-switch");
          await p.waitForFunction(() => document.getElementById("voice-message").textContent !== "", null,
                                  { timeout: 5000 });
          const said = await p.textContent("#voice-message");
          if (!said.includes("no world is hosted")) return;
          await p.waitForTimeout(500);
        }
      },
      sends: ["shellVoice", (a) => a[0] === "on"],
      shows: [["#voice-message", "The microphone stays off: voice chat works only while the world is hosted through the relay server."]],
    },
  ]);
  await screenshot(page, "none", "voice");

  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  await zarn.stop();
  await waitForText(page, "#bridge-state", "stopped", "zarn stopped");
  const ratio = await contrast(page, "#bridge-state");
  if (ratio < 4.5) throw new Error(`the red badge's contrast is ${ratio.toFixed(2)}:1`);
  return server;
}

// --- Run 2: a fake web service ------------------------------------------------------------------

function startWebService(serverPort) {
  const servers = [
    { sId: "s1", title: "Fake Server One", description: "A listed server", host: "127.0.0.1", port: serverPort, players: 2, max: 8 },
    { sId: "s2", title: "Relay World", ticket: "relay1,19133,host-42", players: 1, max: 4 },
  ];
  const requests = [];
  const service = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push(url.pathname);
    if (url.pathname.endsWith("/list")) {
      if (url.searchParams.get("search") === "broken") {
        req.socket.destroy();  // the transport fails
        return;
      }
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(servers));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => service.listen(0, "127.0.0.1", () => resolve({ service, requests })));
}

async function runWithWebService(server) {
  const started = await startWebService(server.address().port);
  const webService = started.service;
  run.onCleanUp(() => webService.close());
  const game = await udpSocket("127.0.0.1", sockets);
  const zarn = run.zarn(zarnPath, "run2");
  const startUrl = await zarn.start({
    webServiceHost: `127.0.0.1:${webService.address().port}`,
    webServiceScheme: "http",
    openBrowser: false,
    gamePort: game.address().port,
    wifiAddress: kWifiHost,
    wifiPort: await freeUdpPort(kWifiHost),
  });
  const page = await openPages(startUrl);
  await view(page, "servers");

  await runCases(page, "servers with a web service", [
    {
      name: "showing the list",
      act: (p) => p.click("#list-get"),
      sends: ["getPMdata", (a) => a[0] === "" && a[1] === ""],
      shows: [["#server-list", "Fake Server One"], ["#server-list", "A listed server"], ["#server-list", "2 / 8"],
              ["#server-list", "Relay World"]],
    },
    {
      name: "joining a listed server",
      act: (p) => p.click('#server-list tr:has-text("Fake Server One") >> text=Join'),
      sends: ["joinPM", (a) => a[0] === "127.0.0.1" && a[1] === String(server.address().port)],
      shows: [["#join-message", "Fake Server One answered"], ["#join-state", "You joined a server by its address."]],
    },
    {
      name: "leaving it",
      act: (p) => p.click("#leave"),
      sends: ["closePM"],
      shows: [["#join-state", "You have not joined another world."]],
    },
    {
      name: "joining a relay world without a sign-in provider",
      act: (p) => p.click('#server-list tr:has-text("Relay World") >> text=Join'),
      sendsNothing: ["joinSRV"],
      shows: [["#join-message", "Joining through the relay server needs a sign-in provider, which is not set up"]],
    },
    {
      name: "reporting a server without a sign-in provider",
      act: (p) => p.click('#server-list tr:has-text("Relay World") >> text=Report'),
      sendsNothing: ["reportServer"],
      shows: [["#list-message", '"signInClientId"']],
    },
    {
      name: "a list request that fails",
      act: async (p) => {
        await p.fill("#list-search", "broken");
        await p.click("#list-get");
      },
      sends: ["getPMdata", (a) => a[1] === "broken"],
      shows: [["#list-message", "Fetching the server list failed: the web service did not answer"]],
    },
  ]);
  if (!started.requests.some((path) => path.endsWith("/list"))) throw new Error("the list never reached the web service");
  await screenshot(page, "web", "servers");

  await runCases(page, "account with a web service", [
    {
      name: "sign-in without a provider",
      act: (p) => view(p, "account"),
      shows: [["#account-note", 'Signing in needs a sign-in provider, which is not set up: set "authorizationEndpoint"']],
      check: async (p, what) => {
        if (await enabled(p, "#sign-in")) throw new Error(`${what}: the sign-in button can be pressed`);
      },
    },
  ]);
  await runCases(page, "friends with a web service", [
    {
      name: "friends without a provider",
      act: (p) => view(p, "friends"),
      shows: [["#friends-note", "Friends needs a sign-in provider"]],
    },
  ]);
  await screenshot(page, "web", "account");
  if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  await zarn.stop();
}

try {
  await recordCommands(await run.launchBrowser(chromiumPath));
  const server = await runWithoutServices();
  await runWithWebService(server);
  await run.pass("pages ok: hosting, account, servers, friends and voice, without services and with a web service");
} catch (e) {
  await run.fail(e.stack || e.message);
}
