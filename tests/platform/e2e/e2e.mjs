// End-to-end checks of the real application window. Run through run.sh,
// which gives each scenario a temporary home, Xvfb and (unless told not to)
// its own D-Bus session:  node e2e.mjs <scenario>

import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { By } from "selenium-webdriver";
import { BIN, finishFirstRunGuide, invoke, openApp, recordEvents, waitFor } from "./harness.mjs";
import { browserScenarios } from "./browser.mjs";
import { feedScenarios } from "./feeds.mjs";
import { libraryScenarios } from "./library.mjs";
import { readerScenarios } from "./reader.mjs";
import { aiScenarios } from "./ai.mjs";
import { bridgeScenarios } from "./bridge.mjs";
import { statisticsScenarios } from "./statistics.mjs";
import { shellScenarios } from "./shell.mjs";

const DATA_DIR = path.join(process.env.XDG_DATA_HOME, "Farrowlune");
const LOG_DIR = path.join(process.env.XDG_STATE_HOME, "Farrowlune", "logs");
const OPENED = process.env.E2E_OPENED;
const APP_PATH = "/app/farrowlune/Farrowlune";
const APP_NAME = "app.farrowlune.Farrowlune";

function activateAction(name) {
  execFileSync("gdbus", ["call", "--session", "--dest", APP_NAME, "--object-path", APP_PATH,
    "--method", "org.gtk.Actions.Activate", name, "[]", "{}"], { stdio: "pipe" });
}

function appOnBus() {
  const out = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_NAME], { encoding: "utf8" });
  return out.includes("true");
}

function logText() {
  if (!fs.existsSync(LOG_DIR)) return "";
  return fs.readdirSync(LOG_DIR).map((f) => fs.readFileSync(path.join(LOG_DIR, f), "utf8")).join("");
}

function geometryText(s) {
  return `{\n  "x": ${s.x},\n  "y": ${s.y},\n  "prev_x": ${s.prev_x},\n  "prev_y": ${s.prev_y},\n  "width": ${s.width},\n` +
    `  "height": ${s.height},\n  "maximized": ${s.maximized},\n  "fullscreen": ${s.fullscreen}\n}`;
}

// The lines the fake xdg-open recorded (what the application handed on).
function openedLines() {
  return fs.existsSync(OPENED) ? fs.readFileSync(OPENED, "utf8").split("\n").filter(Boolean) : [];
}

// A loopback server that only counts who connects: a refused navigation
// must leave it untouched, whatever the scheme in the address.
async function connectionCounter() {
  let count = 0;
  const sockets = new Set();
  const server = net.createServer((sock) => {
    count += 1;
    sockets.add(sock);
    sock.on("close", () => sockets.delete(sock));
    sock.destroy();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    connections: () => count,
    close: () => {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// The main window's X id, focused, so that xdotool types into it as a
// person would (WebDriver's keys never pass the window's accelerators). A
// search that meets a window going away mid-walk (BadWindow) is tried again.
async function focusWindow(name) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${name}$`],
        { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim().split("\n")[0];
      execFileSync("xdotool", ["windowfocus", "--sync", id], { stdio: ["ignore", "pipe", "pipe"] });
      return id;
    } catch (e) {
      if (attempt === 5) throw e;
      await sleep(200);
    }
  }
}

function typeKeys(...keys) {
  for (const k of keys) execFileSync("xdotool", ["key", "--clearmodifiers", k]);
}

// Records every keydown the page sees (window, capture phase) with whether
// something in the page took it; keys listed in window.__take are taken.
async function recordKeys(driver) {
  await driver.executeScript(`
    window.__keys = [];
    window.__take = new Set();
    window.addEventListener("keydown", (e) => {
      if (!e.ctrlKey || e.key === "Control") return;
      if (window.__take.has(e.key)) e.preventDefault();
      window.__keys.push(e);
    }, true);`);
}

async function keysSeen(driver) {
  return driver.executeScript("return window.__keys.map((e) => [e.key, e.defaultPrevented])");
}

async function seen(driver) {
  return driver.executeScript("return window.__seen || []");
}

// The one button whose text is exactly `text`, once it is on the page.
async function buttonNamed(driver, text, what) {
  return waitFor(async () => {
    const found = await driver.findElements(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`));
    return found.length === 1 ? found[0] : null;
  }, 15000, what ?? `the "${text}" button`);
}

// The mode class and theme attribute the theme code puts on the root
// element (other classes there are left out).
async function rootTheme(driver) {
  return driver.executeScript(`const r = document.documentElement;
    return { modes: ["dark", "light"].filter((c) => r.classList.contains(c)), theme: r.getAttribute("data-theme") };`);
}

// Switches to the one window that is not `main` once it has loaded its page.
async function otherWindow(driver, main, what) {
  const handles = await waitFor(async () => {
    const h = await driver.getAllWindowHandles();
    return h.length === 2 ? h : null;
  }, 15000, what);
  await driver.switchTo().window(handles.find((h) => h !== main));
  await waitFor(() => driver.executeScript("return document.readyState === 'complete' && !!window.__farrowlune"), 15000,
    `${what} to load`);
  return handles.find((h) => h !== main);
}

// The recovery screen's heading and lead text, and whether it offers a reset.
async function recoveryScreen(driver) {
  return waitFor(() => driver.executeScript(`const s = document.querySelector("[data-testid=recovery-screen]");
    if (!s) return null;
    return { heading: s.querySelector("h1").textContent, lead: s.querySelector("h1 + p").textContent,
      reason: s.querySelector("details pre").textContent,
      buttons: [...s.querySelectorAll("button")].map((b) => b.textContent.trim()) };`),
  30000, "the recovery screen");
}

// A colour's alpha as the engine serialises it: rgb()/rgba() or color().
function alphaOf(css) {
  const slash = /\/\s*([\d.]+)\s*\)$/.exec(css);
  if (slash) return Number(slash[1]);
  const rgba = /^rgba\(([^)]*)\)$/.exec(css);
  return rgba ? Number(rgba[1].split(",")[3]) : 1;
}

// Buttons of the stylesheet's kinds, with the pointer over each in turn: a
// primary or danger button keeps an opaque colour of its own on hover
// (shaded, but never the pale wash of plain buttons that reads as
// disabled); a disabled one stays faded and unchanged under the pointer.
async function checkButtonHover(d) {
  await d.executeScript(`const box = document.createElement("div");
    box.style.cssText = "position:fixed;left:16px;top:16px;z-index:2147483647;display:flex;gap:8px";
    box.innerHTML = '<button id="e2e-primary" class="fl-button fl-button-primary">Save</button>' +
      '<button id="e2e-danger" class="fl-button fl-button-danger">Delete</button>' +
      '<button id="e2e-off" class="fl-button fl-button-primary" disabled>Save</button>' +
      '<button id="e2e-plain" class="fl-button">Cancel</button>';
    document.body.append(box);`);
  const look = (id) => d.executeScript(`const s = getComputedStyle(document.getElementById(arguments[0]));
    return { bg: s.backgroundColor, opacity: Number(s.opacity) };`, id);
  const hover = async (id) => {
    await d.actions().move({ origin: await d.findElement(By.id(id)) }).perform();
    await waitFor(() => d.executeScript("return !!document.querySelector('#' + arguments[0] + ':hover')", id), 5000,
      `the pointer over #${id}`);
    return look(id);
  };
  const rest = { primary: await look("e2e-primary"), danger: await look("e2e-danger"), off: await look("e2e-off") };
  const plain = await hover("e2e-plain");
  for (const id of ["primary", "danger"]) {
    const over = await hover(`e2e-${id}`);
    assert.equal(alphaOf(over.bg), 1, `${id} on hover: ${over.bg}`);
    assert.notEqual(over.bg, rest[id].bg, `${id} shows no hover`);
    assert.notEqual(over.bg, plain.bg, `${id} on hover looks like a plain button`);
    assert.equal(over.opacity, 1, `${id} on hover is faded`);
  }
  const off = await hover("e2e-off");
  assert.deepEqual(off, rest.off, "a disabled button changes under the pointer");
  assert.ok(off.opacity < 1, `a disabled button is not faded: ${off.opacity}`);
  await d.executeScript("document.getElementById('e2e-primary').parentElement.remove()");
}

// A panel that draws tray icons (a StatusNotifier host) on this session's
// bus, until stop() is called.
async function startTrayHost() {
  const proc = spawn("/usr/bin/python3", [path.join(path.dirname(new URL(import.meta.url).pathname), "sni_watcher.py")],
    { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    proc.stdout.on("data", (b) => String(b).includes("ready") && resolve());
    proc.on("exit", (code) => reject(new Error(`the tray host exited with ${code}`)));
  });
  return { stop: () => proc.kill("SIGTERM") };
}

// One pixel of an X window as [r, g, b], or null while it cannot be read.
function pixelOf(id, x, y) {
  try {
    const out = execFileSync("import", ["-window", id, "-crop", `1x1+${x}+${y}`, "txt:-"],
      { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    const m = /#([0-9A-Fa-f]{6})/.exec(out);
    return m ? [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16)) : null;
  } catch {
    return null;
  }
}

// The X window's pixels (as an RGB dump) for before/after comparisons.
function windowPixels(id) {
  return execFileSync("import", ["-window", id, "rgb:-"], { stdio: ["ignore", "pipe", "ignore"], maxBuffer: 64 << 20 });
}

function differingBytes(a, b) {
  let n = Math.abs(a.length - b.length);
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) n++;
  return n;
}

const scenarios = {
  // The main window, the page drawn, the bridge both ways, refused origins.
  async window() {
    const app = await openApp();
    const d = app.driver;
    try {
      const rect = await d.manage().window().getRect();
      assert.deepEqual([rect.width, rect.height], [1280, 840]);
      // The window itself (not the page) carries the application's title.
      const titled = spawnSync("xdotool", ["search", "--name", "^Farrowlune$"], { encoding: "utf8" });
      assert.equal(titled.status, 0, "no window titled Farrowlune");
      assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\//);
      await waitFor(() => d.executeScript("return document.querySelector('#root') && document.querySelector('#root').children.length > 0"),
        10000, "the front end to mount");

      // What the X server shows inside the window's frame; the first paint
      // can lag behind the DOM on a loaded machine.
      const png = path.join(process.env.HOME, "main.png");
      const spread = () => {
        execFileSync("import", ["-window", "root", "-crop", `${rect.width}x${rect.height}+${rect.x}+${rect.y}`, png]);
        return Number(execFileSync("identify", ["-format", "%[fx:standard_deviation]", png], { encoding: "utf8" }));
      };
      await waitFor(() => spread() > 0.01, 15000, "the page to be drawn (screenshot not blank)");
      if (process.env.E2E_APP_RENDERER === "1" && !fs.existsSync("/dev/dri"))
        assert.match(logText(), /No GPU render node: web views draw through shared memory/);

      assert.deepEqual(await invoke(d, "get_app_data_dir"), { ok: DATA_DIR });
      assert.deepEqual(await invoke(d, "no_such_command"), { err: "Command no_such_command not found" });
      assert.deepEqual(await invoke(d, "set_tray_visibility", {}),
        { err: "invalid args `visible` for command `set_tray_visibility`: command set_tray_visibility missing required key visible" });
      assert.deepEqual(await invoke(d, "set_tray_visibility", { visible: false }), { ok: null });
      // A record reaches the page in its own key order, not sorted.
      const keys = await d.executeAsyncScript(`const done = arguments[0];
        window.__farrowluneBridge.postMessage({ cmd: "get_app_config", args: {} })
          .then((r) => done(Object.keys(r.ok)), (e) => done(String(e)));`);
      assert.deepEqual(keys.slice(0, 3), ["trayIconVisible", "confirmBeforeDelete", "preferredLanguage"], JSON.stringify(keys));
      // Store calls reach the store service (an error until it is wired in).
      const store = await invoke(d, "plugin:store|get", { key: "appConfig" });
      assert.ok("ok" in store || "err" in store, JSON.stringify(store));
      assert.notEqual(store.err, "Command plugin:store|get not found");

      // The assets carry their type and the policy in the header set.
      const head = await d.executeAsyncScript(`const done = arguments[0];
        const s = document.querySelector("script[type=module]").src;
        fetch(s).then((r) => done([r.headers.get("content-type"), r.headers.get("content-security-policy")]), (e) => done(String(e)));`);
      assert.match(head[0], /^text\/javascript/);
      assert.match(head[1], /script-src 'self'/);
      assert.match(head[1], /object-src 'none'/);
      // A route answers with the entry page.
      const route = await d.executeAsyncScript(`const done = arguments[0];
        fetch("/statistics").then((r) => r.text()).then((t) => done(t.includes('id="root"')), (e) => done(String(e)));`);
      assert.equal(route, true);

      // A framed page: no handler, or one that refuses.
      const framed = await d.executeAsyncScript(`const done = arguments[0];
        const f = document.createElement("iframe");
        f.srcdoc = "<p>framed</p>";
        f.onload = () => {
          const h = f.contentWindow.webkit && f.contentWindow.webkit.messageHandlers && f.contentWindow.webkit.messageHandlers.farrowlune;
          if (!h) return done("no handler");
          h.postMessage({ cmd: "get_app_data_dir", args: {} }).then((r) => done(JSON.stringify(r)), (e) => done("refused: " + e));
        };
        document.body.appendChild(f);`);
      await d.executeScript("document.querySelectorAll('iframe').forEach((f) => f.remove())");
      assert.ok(framed === "no handler" || framed.startsWith("refused"), `a framed page reached a command: ${framed}`);
      // The page itself cannot strip or forge the token by going around the wrapper.
      const raw = await d.executeAsyncScript(`const done = arguments[0];
        const get = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(window.webkit), "messageHandlers").get;
        get.call(window.webkit).farrowlune.postMessage({ cmd: "get_app_data_dir", args: {} })
          .then((r) => done(JSON.stringify(r)), (e) => done("refused: " + e));`);
      assert.match(raw, /^refused/);

      // Navigating the window to another origin is refused before it asks
      // anything of the other server, and the address goes to the browser.
      const foreign = await connectionCounter();
      const url = `http://127.0.0.1:${foreign.port}/elsewhere`;
      await d.executeScript("window.location.href = arguments[0]", url);
      await waitFor(() => openedLines().includes(url), 10000, "the system browser");
      assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\//);
      assert.deepEqual(await invoke(d, "get_app_data_dir"), { ok: DATA_DIR });
      assert.equal(foreign.connections(), 0, "the refused address was asked for");
      foreign.close();
    } finally {
      await app.close();
    }
  },

  // Keys typed by a person reach the page first; the menu's shortcuts act
  // only on the keys the page leaves alone.
  async keys() {
    // Hide hides the windows where a tray icon can bring them back.
    const trayHost = await startTrayHost();
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      // The first-run guide is a dialog, and the page's shortcuts stand
      // back while one is open.
      await finishFirstRunGuide(d);
      await waitFor(() => d.executeScript("return document.querySelector('.fl-sidebar-nav') !== null"), 15000,
        "the main window's frame");
      await recordKeys(d);
      const visible = () => d.executeScript("return document.visibilityState === 'visible'");

      // Taken by the page (Ctrl+A by the library's own select-all): Hide
      // does not run.
      await d.executeScript("window.__take.add('h')");
      await focusWindow("Farrowlune");
      typeKeys("ctrl+a", "ctrl+h");
      await waitFor(async () => (await keysSeen(d)).length === 2, 5000, "Ctrl+A and Ctrl+H in the page");
      assert.deepEqual(await keysSeen(d), [["a", true], ["h", true]]);
      await sleep(500);
      assert.equal(await visible(), true, "Hide ran on a key the page took");

      // In a text field the page's shortcuts stand back: the menu's
      // Settings... opens the settings window.
      await d.executeScript(`const i = document.createElement("input");
        i.id = "typing"; document.body.appendChild(i); i.focus();`);
      typeKeys("ctrl+comma");
      await waitFor(async () => (await d.getAllWindowHandles()).length === 2, 10000, "Settings... from the menu");
      assert.deepEqual((await keysSeen(d)).slice(2), [[",", false]]);
      const settings = (await d.getAllWindowHandles()).find((h) => h !== main);
      await d.switchTo().window(settings);
      await d.close();
      await d.switchTo().window(main);
      await waitFor(async () => (await d.getAllWindowHandles()).length === 1, 10000, "the settings window to close");

      // Outside a text field the page's own Ctrl+, opens it, once.
      await d.executeScript("document.getElementById('typing').remove(); document.body.focus();");
      await focusWindow("Farrowlune");
      typeKeys("ctrl+comma");
      await waitFor(async () => (await d.getAllWindowHandles()).length === 2, 10000, "the page's Ctrl+,");
      assert.deepEqual((await keysSeen(d)).slice(3), [[",", true]]);

      // Left by the page: Hide runs.
      await d.switchTo().window(main);
      await d.executeScript("window.__take.clear()");
      await focusWindow("Farrowlune");
      typeKeys("ctrl+h");
      await waitFor(async () => !(await visible()), 5000, "Hide on the key the page left");
      assert.deepEqual((await keysSeen(d)).slice(4), [["h", false]]);
    } finally {
      await app.close();
      trayHost.stop();
    }
  },

  // Links and new windows that lead away from the application: refused
  // before any request, the page and its bridge stay, only the https
  // address reaches the browser, once.
  async navigation() {
    const app = await openApp();
    const d = app.driver;
    const foreign = await connectionCounter();
    const framed = await connectionCounter();
    try {
      await waitFor(() => d.executeScript("return document.querySelector('.fl-sidebar-nav') !== null"), 15000,
        "the main window's frame");
      const base = `https://127.0.0.1:${foreign.port}`;
      const links = {
        mail: "mailto:someone@example.com",
        script: "javascript:document.title='taken'",
        https: `${base}/article?id=1`,
        blank: `${base}/new-window`,
        file: "file:///etc/hostname",
      };
      await d.executeScript(`for (const [id, href] of Object.entries(arguments[0])) {
          const a = document.createElement("a");
          a.id = "link-" + id; a.href = href; a.textContent = id;
          if (id === "blank") a.target = "_blank";
          a.style.cssText = "position:fixed;left:300px;z-index:9999;top:" + (100 + 30 * document.querySelectorAll("a[id^=link-]").length) + "px";
          document.body.appendChild(a);
        }`, links);
      const stays = async (what) => {
        await sleep(400);
        assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\/$/, `${what} took the window`);
        assert.deepEqual(await invoke(d, "get_app_data_dir"), { ok: DATA_DIR }, `the bridge after ${what}`);
        assert.notEqual(await d.executeScript("return document.title"), "taken");
      };
      for (const id of Object.keys(links)) {
        await d.findElement(By.id(`link-${id}`)).click();
        await stays(id);
      }
      // A page asks for a new window from a click (without one WebKit's
      // pop-up blocker refuses it before the shell is asked).
      await d.executeScript(`const b = document.createElement("button");
        b.id = "open-window"; b.textContent = "open";
        b.style.cssText = "position:fixed;left:300px;top:60px;z-index:9999";
        b.addEventListener("click", () => { window.__opened = window.open(arguments[0]); });
        document.body.appendChild(b);`, `${base}/opened`);
      await d.findElement(By.id("open-window")).click();
      await stays("window.open");
      assert.equal(await d.executeScript("return window.__opened"), null, "window.open made a window");
      await waitFor(() => openedLines().length >= 3, 10000, "the https addresses in the browser");

      // With a frame on the page (an embedded player), the frame still
      // loads while a link in the page itself is refused.
      const frameUrl = `https://127.0.0.1:${framed.port}/player`;
      await d.executeScript(`const f = document.createElement("iframe"); f.src = arguments[0];
        document.body.appendChild(f);`, frameUrl);
      await waitFor(() => framed.connections() > 0, 10000, "the frame's request");
      await d.executeScript(`const a = document.getElementById("link-https"); a.href = arguments[0];`,
        `${base}/with-a-frame`);
      await d.findElement(By.id("link-https")).click();
      await stays("a link beside a frame");
      await waitFor(() => openedLines().length >= 4, 10000, "the last address in the browser");
      await sleep(300);

      // A script sending the window away while a frame is on the page is
      // taken for the frame's navigation; the answer is refused instead.
      const site = http.createServer((req, res) => res.end("<p>elsewhere</p>"));
      await new Promise((r) => site.listen(0, "127.0.0.1", r));
      const scripted = `http://127.0.0.1:${site.address().port}/scripted`;
      await d.executeScript("window.location.href = arguments[0]", scripted);
      await waitFor(() => openedLines().length >= 5, 10000, "the scripted address in the browser");
      assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\/$/);
      const bridge = await waitFor(async () => {
        const r = await invoke(d, "get_app_data_dir");
        return "ok" in r ? r : null;
      }, 10000, "the bridge after the refused answer");
      assert.deepEqual(bridge, { ok: DATA_DIR });
      site.close();
      await sleep(300);

      assert.deepEqual(openedLines(), [`${base}/article?id=1`, `${base}/new-window`, `${base}/opened`,
        `${base}/with-a-frame`, scripted]);
      assert.equal(foreign.connections(), 0, "a refused address was asked for");
      assert.match(logText(), /Refused navigation away from the application uri="?mailto:someone@example.com/);
    } finally {
      foreign.close();
      framed.close();
      await app.close();
    }
  },

  // Shared local storage and broadcasts across two windows; settings routes.
  async windows() {
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      assert.deepEqual(await invoke(d, "open_settings_window", { tab: "a b&c", expand: "x" }), { ok: null });
      const handles = await waitFor(async () => {
        const h = await d.getAllWindowHandles();
        return h.length === 2 ? h : null;
      }, 10000, "the settings window");
      const settings = handles.find((h) => h !== main);
      await d.switchTo().window(settings);
      await waitFor(() => d.executeScript("return document.readyState === 'complete' && !!window.__farrowlune"), 10000, "settings page");
      assert.equal(await d.executeScript("return location.pathname + location.search"), "/settings?tab=a%20b%26c&expand=x");
      assert.equal(spawnSync("xdotool", ["search", "--name", "^Settings$"]).status, 0, "no window titled Settings");
      await recordEvents(d);
      await d.executeScript(`window.__storage = []; window.__nav = [];
        window.addEventListener("storage", (e) => window.__storage.push([e.key, e.newValue]));
        window.addEventListener("farrowlune-settings-navigation", (e) => window.__nav.push(e.detail));`);

      await d.switchTo().window(main);
      await recordEvents(d);
      await d.executeScript("localStorage.setItem('shared-key', 'from-main')");
      assert.deepEqual(await d.executeAsyncScript(`const done = arguments[0];
        window.__farrowluneBridge.postMessage({ emit: "config-changed", payload: { source: "app", windowLabel: "main" } }).then(done);`),
      { ok: null });
      // A second open with parameters navigates the open window in place.
      assert.deepEqual(await invoke(d, "open_settings_window", { tab: "providers", expand: "</script>\"'" }), { ok: null });
      const expected = ["config-changed", { source: "app", windowLabel: "main" }];
      await waitFor(async () => (await seen(d)).length === 1, 5000, "the event in the main window");
      assert.deepEqual((await seen(d))[0], expected);
      assert.equal((await d.getAllWindowHandles()).length, 2);

      await d.switchTo().window(settings);
      await waitFor(async () => (await seen(d)).length === 1, 5000, "the event in the settings window");
      assert.deepEqual((await seen(d))[0], expected);
      await waitFor(() => d.executeScript("return window.__storage.length === 1"), 5000, "the storage event");
      assert.deepEqual(await d.executeScript("return window.__storage[0]"), ["shared-key", "from-main"]);
      await waitFor(() => d.executeScript("return window.__nav.length === 1"), 5000, "the navigation event");
      assert.deepEqual(await d.executeScript("return window.__nav[0]"), { tab: "providers", expand: "</script>\"'" });
      assert.equal(await d.executeScript("return location.pathname + location.search"),
        "/settings?tab=providers&expand=%3C%2Fscript%3E%22%27");

      // Closing a secondary window saves its geometry under its label.
      const rect = await d.manage().window().getRect();
      await d.close();
      const file = path.join(DATA_DIR, "window-state-settings.json");
      await waitFor(() => fs.existsSync(file), 5000, "window-state-settings.json");
      assert.equal(fs.readFileSync(file, "utf8"), geometryText({ x: rect.x, y: rect.y, prev_x: rect.x, prev_y: rect.y,
        width: rect.width, height: rect.height, maximized: false, fullscreen: false }));
      assert.deepEqual([rect.width, rect.height], [1000, 700]);
      await waitFor(async () => (await d.getAllWindowHandles()).length === 1, 15000, "the settings window to close");
      await d.switchTo().window(main);
    } finally {
      await app.close();
    }
  },

  // Geometry files byte-exact on exit and restored at start; with a tray
  // icon drawn, close hides.
  async geometry() {
    const trayHost = await startTrayHost();
    let app = await openApp();
    let d = app.driver;
    const want = { x: 130, y: 70, width: 1000, height: 700 };
    let rect;
    try {
      await d.manage().window().setRect(want);
      rect = await waitFor(async () => {
        const r = await d.manage().window().getRect();
        return r.width === want.width && r.height === want.height && r.x === want.x ? r : null;
      }, 5000, "the new window rect");

      // Closing the main window only hides it.
      activateAction("std-close-window");
      await waitFor(() => d.executeScript("return document.visibilityState === 'hidden'"), 5000, "the window to hide");
      assert.ok(appOnBus(), "closing the main window ended the application");

      // Activation over the bus brings it back.
      execFileSync("gdbus", ["call", "--session", "--dest", APP_NAME, "--object-path", APP_PATH, "--method",
        "org.freedesktop.Application.Activate", "{}"], { stdio: "pipe" });
      await waitFor(() => d.executeScript("return document.visibilityState === 'visible'"), 5000, "the window to return");
      activateAction("std-close-window");
      await waitFor(() => d.executeScript("return document.visibilityState === 'hidden'"), 5000, "the window to hide again");

      activateAction("std-quit");
      await waitFor(() => !appOnBus(), 10000, "the application to exit");
    } finally {
      await app.close();
      trayHost.stop();
    }
    const file = path.join(DATA_DIR, "window-state.json");
    assert.equal(fs.readFileSync(file, "utf8"), geometryText({
      x: rect.x, y: rect.y, prev_x: rect.x, prev_y: rect.y, width: rect.width, height: rect.height,
      maximized: false, fullscreen: false,
    }));
    assert.match(logText(), /Exit event received, starting cleanup/);

    fs.writeFileSync(file, geometryText({ x: 40, y: 30, prev_x: 40, prev_y: 30, width: 900, height: 600,
      maximized: false, fullscreen: false }));
    app = await openApp();
    d = app.driver;
    try {
      const r = await waitFor(async () => {
        const g = await d.manage().window().getRect();
        return g.width === 900 ? g : null;
      }, 5000, "the restored size");
      assert.deepEqual([r.x, r.y, r.width, r.height], [40, 30, 900, 600]);
    } finally {
      await app.close();
    }
  },

  // What the window itself does on Linux: the first frames of a start are
  // the stored mode's colour (dark here, the default), a right click shows
  // no engine menu (only the editing items in a text field), and closing the
  // main window with no tray icon drawn quits within the exit's limits.
  async "window-frame"() {
    const samples = [];
    let watching = true;
    const watch = (async () => {
      let id = null;
      while (watching && samples.length < 15) {
        if (!id) {
          try {
            id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Farrowlune$"],
              { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim().split("\n")[0] || null;
          } catch {
            id = null;
          }
        }
        if (id) {
          const p = pixelOf(id, 640, 500);
          if (p) samples.push(p);
        }
        await sleep(40);
      }
    })();
    const app = await openApp();
    const d = app.driver;
    try {
      await waitFor(() => samples.length >= 15, 15000, "frames of the starting window");
      watching = false;
      await watch;
      for (const p of samples) assert.ok(Math.max(...p) < 90, `a light frame at start: ${JSON.stringify(samples)}`);

      await finishFirstRunGuide(d);
      const id = await focusWindow("Farrowlune");
      const winRect = await d.executeScript("return [window.innerWidth, window.innerHeight]");
      const offsetY = (await d.manage().window().getRect()).height - winRect[1];
      // The pointer rests first, so that hover effects are in both pictures.
      const rightClick = async (x, y) => {
        execFileSync("xdotool", ["mousemove", "--window", id, String(x), String(y)]);
        await sleep(500);
        const before = windowPixels("root");
        execFileSync("xdotool", ["click", "3"]);
        await sleep(700);
        const after = windowPixels("root");
        if (process.env.E2E_SHOTS) execFileSync("import", ["-window", "root", path.join(process.env.E2E_SHOTS, `rightclick-${x}-${y}.png`)]);
        execFileSync("xdotool", ["key", "Escape"]);
        await sleep(300);
        return differingBytes(before, after);
      };
      const onPage = await rightClick(640, Math.max(offsetY, 0) + 600);
      assert.ok(onPage < 3000, `a right click on the page showed a menu (${onPage} bytes changed)`);
      // The library's search field, where the editing items apply: a menu
      // is drawn there (a picture that changes by far more than a caret).
      await d.actions().keyDown("\uE009").sendKeys("f").keyUp("\uE009").perform();
      const field = await waitFor(() => d.executeScript(`const i = document.querySelector("input[type=search]");
        if (!i) return null; const r = i.getBoundingClientRect(); return [Math.round(r.x + 10), Math.round(r.y + r.height / 2)];`),
      10000, "the search field");
      const inField = await rightClick(field[0], field[1] + Math.max(offsetY, 0));
      assert.ok(inField > 20000, `a right click in a text field showed no editing menu (${inField} bytes changed)`);
      assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\//);

      const pid = Number(execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", APP_NAME],
      { encoding: "utf8" }).match(/uint32 (\d+)/)[1]);
      const start = Date.now();
      activateAction("std-close-window");
      const ended = () => !fs.existsSync(`/proc/${pid}`) || / Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
      await waitFor(ended, 10000, "the process to end after the main window closed");
      assert.ok(Date.now() - start < 3500, `closing took ${Date.now() - start} ms`);
      assert.match(logText(), /Exit event received, starting cleanup/);
    } finally {
      watching = false;
      await app.close();
    }
  },

  // A second start hands its links to the running window and exits 0; the
  // launch link of the first start waits for the front end.
  async "second-start"() {
    const app = await openApp(["farrowlune://open", "farrowlune://search?q=cold+start"]);
    const d = app.driver;
    try {
      // The front end polls for the launch link as it mounts, so either it
      // or this call takes the text, exactly once.
      const first = await invoke(d, "consume_pending_deep_link");
      if (first.ok !== "cold start") {
        assert.deepEqual(first, { ok: null });
        // The search it opened, in whatever form the list column shows it.
        await waitFor(() => d.executeScript(`const q = document.querySelector("[data-testid=search-query]");
          return (q !== null && q.textContent.includes("cold start")) ||
            [...document.querySelectorAll("input")].some((i) => i.value === "cold start");`),
          10000, "the front end's search to show the launch link");
      }
      assert.deepEqual(await invoke(d, "consume_pending_deep_link"), { ok: null });
      await recordEvents(d);
      const second = spawnSync(BIN, ["farrowlune://search?q=a", "dev-farrowlune://search?q=b", "Farrowlune://search?q=c"],
        { timeout: 20000, encoding: "utf8" });
      assert.equal(second.status, 0, `second start: ${second.stderr}`);
      await waitFor(async () => (await seen(d)).length >= 2, 5000, "the forwarded links");
      await sleep(300);
      assert.deepEqual(await seen(d), [["deep-link-search", "a"], ["deep-link-search", "b"]]);
      assert.doesNotMatch(second.stdout, /Setup phase started/);
    } finally {
      await app.close();
    }
  },

  // A restart runs the exit steps, gives up the instance name and starts
  // the executable again.
  async restart() {
    const app = await openApp();
    const d = app.driver;
    try {
      // The window goes away with the old process: do not wait for the reply.
      await d.executeScript(`window.__farrowluneBridge.postMessage({ cmd: "plugin:process|restart", args: {} });`)
        .catch(() => {});
      await waitFor(() => logText().split("Setup phase started").length === 3, 20000, "the second start-up");
      const log = logText();
      const exit = log.indexOf("Exit event received, starting cleanup");
      assert.ok(exit > log.indexOf("Setup phase started") && exit < log.lastIndexOf("Setup phase started"),
        "the exit steps ran before the new start");
      await waitFor(() => appOnBus(), 10000, "the restarted instance on the bus");
      activateAction("std-quit");
      await waitFor(() => !appOnBus(), 10000, "the restarted application to exit");
    } finally {
      await app.close();
    }
  },

  // The tray icon on the bus (a StatusNotifierItem), its visibility command
  // and its menu, clicked the way a tray host does it.
  async tray() {
    const app = await openApp();
    const d = app.driver;
    try {
      const owner = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", APP_NAME], { encoding: "utf8" })
        .match(/'([^']+)'/)[1];
      const item = "/org/ayatana/NotificationItem/main_tray";
      const props = () => execFileSync("gdbus", ["introspect", "--session", "--dest", owner, "--object-path", item,
        "--only-properties"], { encoding: "utf8" });
      assert.match(props(), /Id = 'main-tray'/);
      assert.match(props(), /Title = 'Farrowlune - Quick knowledge search'/);
      assert.match(props(), /Status = 'Active'/);
      assert.deepEqual(await invoke(d, "set_tray_visibility", { visible: false }), { ok: null });
      assert.match(props(), /Status = 'Passive'/);
      assert.deepEqual(await invoke(d, "set_tray_visibility", { visible: true }), { ok: null });
      assert.match(props(), /Status = 'Active'/);
      assert.match(logText(), /Tray icon visibility set visible=false/);

      const menu = `${item}/Menu`;
      const layout = execFileSync("gdbus", ["call", "--session", "--dest", owner, "--object-path", menu, "--method",
        "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"], { encoding: "utf8" });
      const idOf = (label) => Number(layout.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`))[1]);
      for (const label of ["Toggle Farrowlune", "Settings", "View Logs", "Quit"]) assert.ok(idOf(label) > 0, label);
      const click = (label) => execFileSync("gdbus", ["call", "--session", "--dest", owner, "--object-path", menu,
        "--method", "com.canonical.dbusmenu.Event", String(idOf(label)), "clicked", "<0>", "0"], { stdio: "pipe" });

      await recordEvents(d);
      click("View Logs");
      await waitFor(async () => (await seen(d)).length === 1, 5000, "the tray's event");
      assert.deepEqual((await seen(d))[0], ["open-log-viewer", null]);
      click("Toggle Farrowlune");
      await waitFor(() => d.executeScript("return document.visibilityState === 'hidden'"), 5000, "the toggle to hide");
      click("Toggle Farrowlune");
      await waitFor(() => d.executeScript("return document.visibilityState === 'visible'"), 5000, "the toggle to show");
      click("Quit");
      await waitFor(() => !appOnBus(), 10000, "Quit from the tray");
    } finally {
      await app.close();
    }
  },

  // Quit while a fetch waits on a server that never answers: the transfer
  // is stopped and the process is gone within the exit's limits.
  async exit() {
    let requested = 0;
    const server = http.createServer(() => { requested += 1; });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const url = `http://127.0.0.1:${server.address().port}/silent.xml`;
    const app = await openApp();
    const d = app.driver;
    try {
      const pid = Number(execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", APP_NAME],
      { encoding: "utf8" }).match(/uint32 (\d+)/)[1]);
      // Not awaited: the reply never comes once the application quits.
      await d.executeScript("window.__farrowluneBridge.postMessage({ cmd: 'add_feed', args: { url: arguments[0] } });", url);
      await waitFor(() => requested === 1, 15000, "the fetch to reach the server");
      const start = Date.now();
      activateAction("std-quit");
      // Gone, or a zombie its parent has not reaped yet.
      const ended = () => !fs.existsSync(`/proc/${pid}`) || / Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
      await waitFor(ended, 10000, "the process to end");
      const took = Date.now() - start;
      assert.ok(took < 3500, `the exit took ${took} ms`);
      const log = logText();
      assert.match(log, /the transfer was stopped because the application is exiting/);
      assert.match(log, /DB cleanup finished/);
    } finally {
      await app.close();
      server.closeAllConnections();
      server.close();
    }
  },

  // The application menu's actions as the menu bar and its shortcuts fire them.
  async menu() {
    const app = await openApp();
    const d = app.driver;
    try {
      const list = execFileSync("gdbus", ["call", "--session", "--dest", APP_NAME, "--object-path", APP_PATH,
        "--method", "org.gtk.Actions.List"], { encoding: "utf8" });
      for (const a of ["own-settings", "own-log-viewer", "own-keyboard-shortcuts", "std-quit", "std-copy"])
        assert.ok(list.includes(`'${a}'`), a);
      assert.ok(!list.includes("services"), "no Services item on Linux");

      await recordEvents(d);
      activateAction("own-keyboard-shortcuts");
      activateAction("own-replay-tour");
      await waitFor(async () => (await seen(d)).length === 2, 5000, "the menu events");
      assert.deepEqual(await seen(d), [["show-keyboard-shortcuts", null], ["replay-coach-tour", null]]);

      activateAction("own-log-viewer");
      activateAction("own-log-viewer");
      await waitFor(async () => (await d.getAllWindowHandles()).length === 2, 10000, "the log window");
      await sleep(500);
      assert.equal((await d.getAllWindowHandles()).length, 2, "a second View Logs opens no second window");
      activateAction("own-open-config-folder");
      await waitFor(() => fs.existsSync(OPENED) && fs.readFileSync(OPENED, "utf8").includes(DATA_DIR), 5000,
        "the data folder to open");
    } finally {
      await app.close();
    }
  },

  // A data folder that cannot be made: the modal alert, then status 1 once
  // it is dismissed.
  async fatal() {
    const blocker = path.join(process.env.HOME, "not-a-folder");
    fs.writeFileSync(blocker, "");
    const child = spawn(BIN, [], { env: { ...process.env, XDG_DATA_HOME: blocker }, stdio: "ignore" });
    const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    try {
      const id = await waitFor(() => {
        const r = spawnSync("xdotool", ["search", "--name", "^Farrowlune - Startup Failed$"], { encoding: "utf8" });
        return r.status === 0 ? r.stdout.trim().split("\n")[0] : null;
      }, 60000, "the start-up alert");
      assert.match(logText(), /CRITICAL: Failed to ensure app directories\. Application will exit now\./);
      execFileSync("xdotool", ["windowfocus", "--sync", id]);
      execFileSync("xdotool", ["key", "--window", id, "Return"]);
      const code = await Promise.race([exited, sleep(15000).then(() => "still running")]);
      assert.equal(code, 1);
      assert.doesNotMatch(logText(), /Setup phase completed/);
    } finally {
      child.kill("SIGKILL");
    }
  },

  // A database file that is not SQLite: the recovery screen offers a reset;
  // confirming it moves the file aside and the application starts afresh.
  async recovery() {
    const db = path.join(DATA_DIR, "farrowlune.db");
    const original = "this is not a database\n";
    fs.mkdirSync(DATA_DIR, { recursive: true });
    fs.writeFileSync(db, original);
    const app = await openApp();
    const d = app.driver;
    try {
      const screen = await recoveryScreen(d);
      assert.equal(screen.heading, "Database Initialization Failed");
      assert.equal(screen.lead, "Farrowlune couldn't initialize the database. An update may resolve this issue.");
      assert.match(screen.reason, /file is not a database/);
      assert.ok(screen.buttons.includes("Reset Database"), JSON.stringify(screen.buttons));
      assert.deepEqual(await invoke(d, "get_startup_mode"), { ok: { Degraded: { reason: screen.reason, canResetDatabase: true } } });

      // Cancel leaves everything as it was.
      await (await buttonNamed(d, "Reset Database")).click();
      const dialogText = () => d.executeScript("const g = document.querySelector('[role=dialog]'); return g && g.textContent");
      const text = await waitFor(dialogText, 10000, "the reset dialog");
      assert.ok(text.includes("This will remove your existing database and create a fresh one."), text);
      assert.ok(text.includes(" All clips and feeds will be lost."), text);
      assert.equal(await d.executeScript("return document.querySelector('[role=dialog]').getAttribute('aria-label')"),
        "Reset Database?");
      await (await buttonNamed(d, "Cancel")).click();
      await waitFor(async () => (await dialogText()) === null, 10000, "the dialog to close");
      assert.equal(fs.readFileSync(db, "utf8"), original);

      await (await buttonNamed(d, "Reset Database")).click();
      await waitFor(dialogText, 10000, "the reset dialog again");
      // The window goes away with the old process.
      await (await buttonNamed(d, "Reset & Restart")).click().catch(() => {});
      await waitFor(() => logText().split("Setup phase started").length === 3, 30000, "the restart after the reset");
      const moved = fs.readdirSync(DATA_DIR).filter((f) => /^farrowlune\.db\.corrupt-\d+$/.test(f));
      assert.equal(moved.length, 1, `quarantine files: ${fs.readdirSync(DATA_DIR)}`);
      assert.equal(fs.readFileSync(path.join(DATA_DIR, moved[0]), "utf8"), original);
      const log = logText();
      assert.match(log, /User requested database reset from Recovery UI/);
      assert.match(log, /Database quarantine completed; restarting application/);
      const second = log.lastIndexOf("Setup phase started");
      assert.ok(log.indexOf("Exit event received, starting cleanup") < second, "the exit steps ran before the new start");
      // The new process opens a fresh database instead of failing again.
      await waitFor(() => logText().indexOf("Step 2: ClipsState::new completed", second) > 0, 30000,
        "the restarted instance to open its new database");
      assert.equal(logText().indexOf("CRITICAL: DB initialization failed", second), -1);
      assert.equal(fs.readFileSync(db).subarray(0, 16).toString("latin1"), "SQLite format 3\0");
      await waitFor(() => appOnBus(), 15000, "the restarted instance on the bus");
      activateAction("std-quit");
      await waitFor(() => !appOnBus(), 15000, "the restarted application to exit");
    } finally {
      await app.close();
    }
  },

  // A database path the process cannot open (a folder in its place) is not
  // damage a reset could fix: no reset is offered, and the command refuses.
  async "recovery-unavailable"() {
    const db = path.join(DATA_DIR, "farrowlune.db");
    fs.mkdirSync(db, { recursive: true });
    fs.writeFileSync(path.join(db, "keep.txt"), "mine");
    const app = await openApp();
    const d = app.driver;
    try {
      const screen = await recoveryScreen(d);
      assert.equal(screen.heading, "Database Repair Required");
      assert.equal(screen.lead, "Farrowlune stopped before writing more data. Keep the database, back it up and " +
        "repair the references shown below.");
      assert.ok(screen.reason.length > 0);
      assert.deepEqual(screen.buttons.filter((b) => /reset/i.test(b)), []);
      assert.ok(screen.buttons.includes("Open Data Folder"), JSON.stringify(screen.buttons));
      assert.deepEqual(await invoke(d, "get_startup_mode"), { ok: { Degraded: { reason: screen.reason, canResetDatabase: false } } });
      assert.deepEqual(await invoke(d, "reset_database"),
        { err: "Database reset is not allowed for this startup failure; preserve and repair the existing database" });
      assert.equal(fs.readFileSync(path.join(db, "keep.txt"), "utf8"), "mine");
      assert.deepEqual(fs.readdirSync(DATA_DIR).filter((f) => f.startsWith("farrowlune.db.")), []);
      await (await buttonNamed(d, "Open Data Folder")).click();
      await waitFor(() => fs.existsSync(OPENED) && fs.readFileSync(OPENED, "utf8").includes(DATA_DIR), 10000,
        "the data folder to open");
    } finally {
      await app.close();
    }
  },

  // A look chosen in the settings window reaches the main window.
  async theme() {
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      // A fresh profile: the main window's own default.
      await waitFor(async () => (await rootTheme(d)).theme === "default", 10000, "the main window's theme");
      assert.deepEqual(await rootTheme(d), { modes: ["dark"], theme: "default" });
      assert.deepEqual(await invoke(d, "open_settings_window"), { ok: null });
      await otherWindow(d, main, "the settings window");
      // A secondary window draws as the main window does, and says so.
      await waitFor(async () => (await rootTheme(d)).theme === "default", 10000, "the settings window's theme");
      assert.deepEqual(await rootTheme(d), { modes: ["dark"], theme: "default" });
      // the look is on the page before its view (the first frames are dark)
      assert.equal(await waitFor(() => d.executeScript(
        "const r = document.querySelector('[role=radio][aria-checked=true]'); return r && r.textContent"), 10000, "the mode buttons"), "Dark");
      await checkButtonHover(d);

      const pick = async (mode, themeId) => {
        await (await buttonNamed(d, mode)).click();
        const option = await waitFor(async () => {
          const o = await d.findElements(By.css(`select option[value="${themeId}"]`));
          return o.length === 1 ? o[0] : null;
        }, 10000, `the ${themeId} option`);
        await option.click();
        await waitFor(async () => (await rootTheme(d)).theme === themeId, 10000, `${themeId} in the settings window`);
      };
      await pick("Light", "sakura");
      await d.switchTo().window(main);
      const want1 = { modes: ["light"], theme: "sakura" };
      await waitFor(async () => JSON.stringify(await rootTheme(d)) === JSON.stringify(want1), 10000,
        "light sakura in the main window");
      assert.equal(await d.executeScript("return document.documentElement.style.colorScheme"), "light");

      const settings = (await d.getAllWindowHandles()).find((h) => h !== main);
      await d.switchTo().window(settings);
      await pick("Dark", "monochrome");
      await d.switchTo().window(main);
      const want2 = { modes: ["dark"], theme: "monochrome" };
      await waitFor(async () => JSON.stringify(await rootTheme(d)) === JSON.stringify(want2), 10000,
        "dark monochrome in the main window");
      // The choice is kept for the next window the main one draws.
      assert.deepEqual(await d.executeScript(
        "return [localStorage.getItem('ui-theme-mode'), localStorage.getItem('farrowlune-theme-id')]"), ["dark", "monochrome"]);

      // Under "System" both windows follow the same preference.
      await d.switchTo().window(settings);
      await (await buttonNamed(d, "System")).click();
      const settingsLook = await waitFor(async () => {
        const r = await d.executeScript("return localStorage.getItem('ui-theme-mode')");
        return r === "system" ? rootTheme(d) : null;
      }, 10000, "System in the settings window");
      await d.switchTo().window(main);
      await waitFor(async () => JSON.stringify(await rootTheme(d)) === JSON.stringify(settingsLook), 10000,
        "the main window to follow System as the settings window does");
    } finally {
      await app.close();
    }
  },

  // The settings window on the real core: Ctrl+, opens it on General, every
  // tab draws, a request for a tab reaches the open window and a new one, and
  // restarting the first-run guide brings it back in the main window.
  async settings() {
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      const step = () => d.executeScript(
        "const s = document.querySelector('[role=dialog] [data-step]'); return s && s.dataset.step");
      // A fresh profile: the first-run guide, once the settings are loaded.
      assert.equal(await waitFor(step, 15000, "the first-run guide"), "welcome");

      const store = path.join(DATA_DIR, "settings.json");
      const cfg = await finishFirstRunGuide(d);

      // Ctrl+, as typed on the keyboard.
      const xid = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Farrowlune$"], { encoding: "utf8" }).trim().split("\n")[0];
      execFileSync("xdotool", ["windowfocus", "--sync", xid]);
      execFileSync("xdotool", ["key", "--window", xid, "ctrl+comma"]);
      const settings = await otherWindow(d, main, "the settings window from Ctrl+,");
      assert.equal(await d.executeScript("return location.pathname + location.search"), "/settings");
      const shown = () => d.executeScript("const p = document.querySelector('.fl-settings-page:not([hidden])'); return p && p.dataset.tab");
      assert.equal(await waitFor(shown, 10000, "the settings pages"), "general");

      // Every tab draws something in the content area (right of the tab
      // list). The web view's own snapshot: without a window manager the
      // main window may cover this one on the screen.
      const png = path.join(process.env.HOME, "settings-tab.png");
      const spread = async () => {
        fs.writeFileSync(png, Buffer.from(await d.takeScreenshot(), "base64"));
        return Number(execFileSync("convert", [png, "-gravity", "East", "-crop", "75%x100%+0+0", "+repage", "-format",
          "%[fx:standard_deviation]", "info:"], { encoding: "utf8" }));
      };
      const tabs = [["General", "general"], ["AI Models", "providers"], ["Library", "library"], ["Feeds", "feeds"],
        ["Connections", "connections"], ["Advanced", "advanced"], ["About", "about"]];
      for (const [label, tab] of tabs) {
        await (await buttonNamed(d, label)).click();
        await waitFor(async () => (await shown()) === tab, 5000, `the ${tab} tab`);
        await waitFor(async () => (await spread()) > 0.01, 15000, `the ${tab} tab to be drawn (screenshot not blank)`);
        if (process.env.E2E_SHOTS) fs.copyFileSync(png, path.join(process.env.E2E_SHOTS, `settings-${tab}.png`));
      }

      // Two changes in a row both reach settings.json.
      await (await buttonNamed(d, "General")).click();
      for (const name of ["Notify when Clip saved", "Notify when Feed refreshed"]) {
        const sw = await d.findElement(By.css(`[role=switch][aria-label="${name}"]`));
        await sw.click();
        await waitFor(async () => (await sw.getAttribute("aria-checked")) === "false", 5000, `${name} off`);
      }
      const saved = () => JSON.parse(fs.readFileSync(store, "utf8")).appConfig;
      await waitFor(() => { const a = saved(); return a.notifyOnClipAdded === false && a.notifyOnFeedRefreshed === false; },
        5000, "both changes in settings.json");
      assert.equal(saved().isOnboarded, true);
      assert.deepEqual(Object.keys(saved()).filter((k) => !(k in cfg)), [], "keys that are no settings");

      // A request for a tab navigates the open window in place.
      await d.switchTo().window(main);
      assert.deepEqual(await invoke(d, "open_settings_window", { tab: "library", expand: "chat" }), { ok: null });
      await d.switchTo().window(settings);
      await waitFor(async () => (await shown()) === "library", 5000, "the library tab after the request");

      // Restarting the guide from Advanced shows it in the main window.
      await (await buttonNamed(d, "Advanced")).click();
      await (await buttonNamed(d, "Start Guide")).click();
      const confirm = await waitFor(async () => {
        const b = await d.findElements(By.xpath("//*[@role='dialog']//button[normalize-space(.)='Start Guide']"));
        return b.length === 1 ? b[0] : null;
      }, 5000, "the confirmation");
      await confirm.click();
      await d.switchTo().window(main);
      assert.equal(await waitFor(step, 10000, "the guide in the main window again"), "welcome");

      // With the window closed, a request opens a new one on the tab asked for.
      await d.switchTo().window(settings);
      await d.close();
      await waitFor(async () => (await d.getAllWindowHandles()).length === 1, 15000, "the settings window to close");
      await d.switchTo().window(main);
      assert.deepEqual(await invoke(d, "open_settings_window", { tab: "feeds" }), { ok: null });
      await otherWindow(d, main, "a new settings window");
      assert.equal(await d.executeScript("return location.pathname + location.search"), "/settings?tab=feeds");
      await waitFor(async () => (await shown()) === "feeds", 5000, "the feeds tab");
    } finally {
      await app.close();
    }
  },

  // The log viewer follows the log: a line written on request from the main
  // window shows up in it while it is open.
  async logviewer() {
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      assert.deepEqual(await invoke(d, "open_log_viewer_window"), { ok: null });
      const logs = await otherWindow(d, main, "the log viewer");
      assert.equal(await d.executeScript("return location.pathname"), "/logs");
      const rows = () => d.executeScript(`return [...document.querySelectorAll("[data-testid=log-lines] .fl-log-row")]
        .map((r) => [r.dataset.level, r.querySelector(".fl-log-message").textContent])`);
      await waitFor(async () => (await rows()).length > 0, 15000, "the log viewer's first lines");
      const marker = "TEST LOG: This is a test log entry triggered from UI at";
      const tests = async () => (await rows()).filter(([, m]) => m.startsWith(marker));
      assert.deepEqual(await tests(), []);

      const lines = [];
      for (let i = 1; i <= 2; i++) {
        await d.switchTo().window(main);
        assert.deepEqual(await invoke(d, "write_test_log"), { ok: null });
        await d.switchTo().window(logs);
        const got = await waitFor(async () => {
          const t = await tests();
          return t.length === i ? t : null;
        }, 10000, `test log line ${i} in the log viewer`);
        lines.push(got[i - 1]);
      }
      for (const [level, message] of lines) {
        assert.equal(level, "INFO");
        assert.match(message, /^TEST LOG: This is a test log entry triggered from UI at Instant \{ t: [\d.]+s \}$/);
      }
      assert.notEqual(lines[0][1], lines[1][1]);
    } finally {
      await app.close();
    }
  },
};

Object.assign(scenarios, feedScenarios, libraryScenarios, browserScenarios, readerScenarios, aiScenarios, bridgeScenarios, statisticsScenarios,
  shellScenarios);

const name = process.argv[2];
if (!scenarios[name]) {
  console.error(`unknown scenario ${name}; one of ${Object.keys(scenarios).join(", ")}`);
  process.exit(2);
}
try {
  await scenarios[name]();
  console.log(`e2e ${name}: passed`);
  process.exit(0);
} catch (e) {
  console.error(`e2e ${name}: FAILED\n${e && e.stack ? e.stack : e}`);
  process.exit(1);
}
