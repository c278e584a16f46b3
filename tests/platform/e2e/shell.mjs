// End-to-end scenarios of the window's shell as a new user meets it: links
// that no browser opens, Hide without a tray icon, the sidebar's log button,
// menus and the tag editor at the window's edges, and the first frames of
// the settings window in dark mode.

import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { By } from "selenium-webdriver";
import { BIN, driver, finishFirstRunGuide, invoke, openApp, waitFor } from "./harness.mjs";

const OPENED = process.env.E2E_OPENED;
const APP_PATH = "/app/farrowlune/Farrowlune";
const APP_NAME = "app.farrowlune.Farrowlune";

function shot(name) {
  if (process.env.E2E_SHOTS) execFileSync("import", ["-window", "root", path.join(process.env.E2E_SHOTS, `${name}.png`)]);
}

function openedLines() {
  return fs.existsSync(OPENED) ? fs.readFileSync(OPENED, "utf8").split("\n").filter(Boolean) : [];
}

// The run's xdg-open records what it is given and then fails as it does on
// a desktop without any browser (exit status 3: no tool for the address).
function noBrowserOnThisDesktop() {
  const stub = path.join(process.env.HOME, "bin", "xdg-open");
  fs.writeFileSync(stub, `#!/bin/sh\nprintf '%s\\n' "$*" >> "${OPENED}"\necho "xdg-open: no method available for opening '$1'" >&2\nexit 3\n`);
  fs.chmodSync(stub, 0o755);
}

function activateAction(name) {
  execFileSync("gdbus", ["call", "--session", "--dest", APP_NAME, "--object-path", APP_PATH,
    "--method", "org.gtk.Actions.Activate", name, "[]", "{}"], { stdio: "pipe" });
}

function appOnBus() {
  const out = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_NAME], { encoding: "utf8" });
  return out.includes("true");
}

async function toasts(d) {
  return d.executeScript(`return [...document.querySelectorAll(".fl-toast")].map((t) => t.querySelector(".fl-toast-message").textContent);`);
}

async function waitForToast(d, text, what) {
  await waitFor(async () => (await toasts(d)).includes(text), 15000, what ?? `the toast "${text}"`);
}

async function dismissToasts(d) {
  await d.executeScript(`document.querySelectorAll(".fl-toast button[aria-label=Dismiss]").forEach((b) => b.click());`);
}

async function clickButton(d, name, what, scope = "") {
  const b = await waitFor(async () => {
    const found = await d.findElements(By.xpath(`${scope}//button[normalize-space(.)=${JSON.stringify(name)} or @aria-label=${JSON.stringify(name)}]`));
    for (const f of found) if (await f.isDisplayed()) return f;
    return null;
  }, 15000, what ?? `the "${name}" button`);
  await b.click();
}

function xWindow(name) {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${name}$`], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim().split("\n")[0] : null;
}

// The X windows drawn on the screen now (the root's mapped children), with
// their screen rectangles: the application's windows and its tooltips.
function shownWindows() {
  const out = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  const all = [...out.matchAll(/^\s+(0x[0-9a-f]+) (.*?):?\s+\(.*?\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm)]
    .map((m) => ({ id: m[1], name: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] }));
  return all.filter((w) => {
    try {
      return /Map State: IsViewable/.test(execFileSync("xwininfo", ["-id", w.id, "-stats"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }));
    } catch {
      return false;
    }
  });
}

// Where the main window's page begins on the screen: the X window's place
// (a window manager's frame moves it) plus the menu bar above the page.
async function screenOrigin(d) {
  const info = execFileSync("xwininfo", ["-id", xWindow("Farrowlune")], { encoding: "utf8" });
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  const inner = await d.executeScript("return window.innerHeight");
  return { x: num("Absolute upper-left X"), y: num("Absolute upper-left Y") + num("Height") - inner };
}

// The pointer over the middle of the element `css`, as a person moves it.
async function pointAt(d, css) {
  const o = await screenOrigin(d);
  const r = await d.executeScript(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.x, r.y, r.width, r.height]`, css);
  execFileSync("xdotool", ["mousemove", String(Math.round(o.x + r[0] + r[2] / 2)), String(Math.round(o.y + r[1] + r[3] / 2))]);
}

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// An element's box, whether it lies whole inside the window, and whether the
// page draws it on top at its corners (nothing covers it).
async function boxOf(d, css) {
  return d.executeScript(`const el = document.querySelector(arguments[0]);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
    const pts = [[r.left + 6, r.top + 6], [r.right - 6, r.top + 6], [r.left + 6, r.bottom - 6], [r.right - 6, r.bottom - 6]];
    const onTop = pts.every(([x, y]) => { const hit = document.elementFromPoint(x, y); return !!hit && el.contains(hit); });
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height, inside, onTop };`, css);
}

// A feed of one item whose page is on this server.
async function oneItemFeed() {
  const server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === "/feed.xml") {
      res.writeHead(200, { "Content-Type": "application/rss+xml" }).end(`<?xml version="1.0"?><rss version="2.0"><channel>
        <title>Edge News</title><link>${base}/</link><description>x</description>
        <item><title>At the edge</title><link>${base}/a/1</link><guid>${base}/a/1</guid><pubDate>Mon, 01 Jan 2024 12:00:00 GMT</pubDate>
        <description><![CDATA[<p>Where the window ends.</p>]]></description></item></channel></rss>`);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: (p) => `http://127.0.0.1:${server.address().port}${p}`, close: () => new Promise((r) => server.close(r)) };
}

// A window manager on this display, so that windows can be minimised and
// stacked as on a desktop.
async function startWindowManager() {
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  await waitFor(() => /window id/.test(spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8" }).stdout),
    10000, "the window manager");
  return { stop: () => wm.kill("SIGTERM") };
}

function wmState(id) {
  return /window state: (\w+)/.exec(execFileSync("xprop", ["-id", id, "WM_STATE"], { encoding: "utf8" }))?.[1] ?? null;
}

function activeWindowName() {
  const r = spawnSync("xdotool", ["getactivewindow", "getwindowname"], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : null;
}

// The share of a window's pixels that are light (every channel above 200),
// read off its picture. A page in dark mode has few (its text); a frame
// painted in the light default is nearly all light.
function lightShare(id) {
  let rgb;
  try {
    rgb = execFileSync("import", ["-window", id, "rgb:-"], { stdio: ["ignore", "pipe", "ignore"], maxBuffer: 64 << 20 });
  } catch {
    return null;
  }
  const pixels = Math.floor(rgb.length / 3);
  if (pixels === 0) return null;
  let light = 0;
  let seen = 0;
  for (let p = 0; p < pixels; p += 53) {
    seen += 1;
    if (rgb[3 * p] > 200 && rgb[3 * p + 1] > 200 && rgb[3 * p + 2] > 200) light += 1;
  }
  return light / seen;
}

function readLaterClip(args) {
  const [id] = driver([{ cmd: "add_clip", args: { ogImage: null, oembedUrl: null, publishedAt: null, ...args } }]);
  driver([{ cmd: "toggle_read_later", args: { clipId: id } }]);
  return id;
}

async function openClip(d, id) {
  await waitFor(() => d.executeScript(`return !!document.querySelector('[data-clip-id="${id}"]')`), 15000, `clip ${id} in the list`);
  await d.executeScript(`document.querySelector('[data-clip-id="${id}"]').click()`);
  await waitFor(() => d.executeScript(`const r = document.querySelector('[data-testid=clip-reader][data-clip-id="${id}"]');
    return !!r && r.querySelectorAll('[data-testid=article-body] p').length > 0`), 15000, `the reader of clip ${id}`);
}

export const shellScenarios = {
  // No browser on the desktop: every way an address is opened tells the
  // user in plain words, in the window it was opened from.
  async "open-failures"() {
    noBrowserOnThisDesktop();
    const clip = readLaterClip({ url: "https://example.org/kept", title: "Kept", markdown: "Kept for later." });
    const foreign = "https://127.0.0.1:9/elsewhere";
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      // The guide's "Get Browser Extension" (its mission stays open).
      const step = () => d.executeScript("const s = document.querySelector('[role=dialog] [data-step]'); return s && s.dataset.step");
      await waitFor(step, 15000, "the first-run guide");
      await clickButton(d, "Get Started");
      await clickButton(d, "Next");
      await clickButton(d, "Next");
      await clickButton(d, "Skip for Now");
      await clickButton(d, "Skip for Now");
      assert.equal(await step(), "extension");
      await clickButton(d, "Get Browser Extension");
      await waitForToast(d, "No web browser could open https://farrowlune.app/extension.", "the guide's failed open");
      shot("open-failed-guide");
      await clickButton(d, "Next", "the extension step's Next", "//*[@role='dialog']");
      assert.equal(await d.executeScript(
        "return [...document.querySelectorAll('.fl-onboarding-missions li.is-done')].some((l) => l.textContent.includes('browser extension'))"), false);
      await finishFirstRunGuide(d);
      await dismissToasts(d);

      // Help → Get Browser Extension, from the core.
      activateAction("own-get-extension");
      await waitForToast(d, "No web browser could open https://farrowlune.app/extension.", "the Help menu's failed open");
      await dismissToasts(d);

      // A link the window hands to the shell.
      await d.executeScript(`const a = document.createElement("a"); a.id = "away"; a.href = arguments[0]; a.textContent = "away";
        a.style.cssText = "position:fixed;left:400px;top:200px;z-index:9999"; document.body.append(a);`, foreign);
      await d.findElement(By.id("away")).click();
      await waitForToast(d, `No web browser could open ${foreign}.`, "the shell's failed open");
      assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\//);
      await d.executeScript("document.getElementById('away').remove()");
      await dismissToasts(d);

      // The reader's "Open in browser" (open_clip).
      await openClip(d, clip);
      await clickButton(d, "Open in browser", "the reader's Open in browser", "//*[@data-testid='clip-reader']");
      await waitForToast(d, "No web browser could open https://example.org/kept.", "the reader's failed open");
      shot("open-failed-reader");

      // The settings window's About → Send Feedback, told there.
      assert.deepEqual(await invoke(d, "open_settings_window", { tab: "about" }), { ok: null });
      const handles = await waitFor(async () => {
        const h = await d.getAllWindowHandles();
        return h.length === 2 ? h : null;
      }, 15000, "the settings window");
      await d.switchTo().window(handles.find((h) => h !== main));
      await waitFor(() => d.executeScript("return document.readyState === 'complete' && !!window.__farrowlune"), 15000, "the settings page");
      await waitFor(async () => {
        const rows = await d.findElements(By.xpath("//button[.//*[normalize-space(.)='Send Feedback']]"));
        for (const r of rows) if (await r.isDisplayed()) return (await r.click(), true);
        return null;
      }, 15000, "the Send Feedback row");
      await waitForToast(d, "No web browser could open https://farrowlune.app/feedback.", "the settings window's failed open");
      shot("open-failed-settings");
      await d.switchTo().window(main);
      assert.ok(!(await toasts(d)).some((t) => t.includes("feedback")), "the main window showed the settings window's failure");

      // Each address really went to xdg-open, which failed.
      for (const url of ["https://farrowlune.app/extension", foreign, "https://example.org/kept", "https://farrowlune.app/feedback"])
        assert.ok(openedLines().includes(url), `${url} never reached xdg-open: ${openedLines()}`);
    } finally {
      await app.close();
    }
  },

  // With a window manager and no tray icon: the log button opens the log
  // window and brings it forward; Hide minimises and a second launch brings
  // the application back.
  async "window-manager"() {
    const wm = await startWindowManager();
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      await finishFirstRunGuide(d);
      await waitFor(() => d.executeScript("return !!document.querySelector('.fl-sidebar-nav')"), 15000, "the main window's frame");
      const logButton = "[aria-label='Open Log Viewer']";
      assert.equal(await d.executeScript("return document.querySelector(arguments[0]).title", logButton), "Open Log Viewer");

      await pointAt(d, logButton);
      execFileSync("xdotool", ["click", "1"]);
      await waitFor(() => activeWindowName() === "Application Logs", 15000, "the log window in front");
      shot("wm-logs-opened");
      // the main window in front again, then the button once more
      execFileSync("xdotool", ["windowactivate", "--sync", xWindow("Farrowlune")]);
      await waitFor(() => activeWindowName() === "Farrowlune", 10000, "the main window in front");
      await pointAt(d, logButton);
      execFileSync("xdotool", ["click", "1"]);
      await waitFor(() => activeWindowName() === "Application Logs", 15000, "the log window brought forward");
      assert.equal((await d.getAllWindowHandles()).length, 2, "a second log window");
      shot("wm-logs-forward");

      // Hide (Ctrl+H): nothing would bring a hidden window back without a
      // tray icon, so the windows are minimised.
      const mainId = xWindow("Farrowlune");
      execFileSync("xdotool", ["windowactivate", "--sync", mainId]);
      await waitFor(() => activeWindowName() === "Farrowlune", 10000, "the main window in front");
      execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+h"]);
      await waitFor(() => wmState(mainId) === "Iconic", 10000, "the main window minimised");
      assert.ok(appOnBus(), "Hide ended the application");
      shot("wm-hidden");

      // A second launch brings it back.
      const second = spawnSync(BIN, [], { timeout: 20000, encoding: "utf8" });
      assert.equal(second.status, 0, second.stderr);
      await waitFor(() => wmState(mainId) === "Normal", 10000, "the main window back");
      await d.switchTo().window(main);
      await waitFor(() => d.executeScript("return document.visibilityState === 'visible'"), 10000, "the page shown again");
      shot("wm-back");
    } finally {
      await app.close();
      wm.stop();
    }
  },

  // Menus open whole inside the window, on top, and the tooltip of the
  // button that opened one does not cover it; the tag editor of a scrolled
  // article opens below the reader's toolbar.
  async popups() {
    const markdown = Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1}. ${"Words of a long article. ".repeat(8)}`).join("\n\n");
    const clip = readLaterClip({ url: "https://example.org/long", title: "Long", markdown });
    const site = await oneItemFeed();
    const app = await openApp();
    const d = app.driver;
    try {
      await finishFirstRunGuide(d);
      // The tag editor with the article scrolled.
      await openClip(d, clip);
      await d.executeScript("const s = document.querySelector('[data-testid=reader-scroll]'); s.scrollTop = s.scrollHeight / 2;");
      await sleep(300);
      await d.executeScript("document.querySelector('[data-testid=reader-scroll]').focus()");
      await d.actions().sendKeys("t").perform();
      await waitFor(() => boxOf(d, "[data-testid=tag-picker]"), 5000, "the tag editor");
      await sleep(300);
      const picker = await boxOf(d, "[data-testid=tag-picker]");
      const toolbar = await boxOf(d, ".fl-reader-toolbar");
      assert.ok(picker.inside && picker.onTop, `the tag editor is cut off or covered: ${JSON.stringify(picker)}`);
      assert.ok(picker.top >= toolbar.bottom, `the tag editor lies under the toolbar: ${JSON.stringify({ picker, toolbar })}`);
      shot("popup-tag-editor");
      await d.actions().sendKeys("\uE00C").perform();

      // The preview's "…" at the window's right edge, opened as a person
      // does: the pointer rests on it until its tooltip shows, then clicks.
      assert.equal((await invoke(d, "add_feed", { url: site.url("/feed.xml") })).ok.title, "Edge News");
      await clickButton(d, "Feeds", "the Feeds navigation");
      const row = await waitFor(async () => {
        const r = await d.findElements(By.xpath("//*[contains(@class,'fl-item-title') and normalize-space(.)='At the edge']/ancestor::button"));
        return r[0] ?? null;
      }, 20000, "the feed item");
      await row.click();
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-testid=feed-item-preview]')"), 10000, "the preview");
      const more = "[data-testid=feed-item-preview] [aria-label='More actions']";
      await pointAt(d, more);
      await sleep(200);
      execFileSync("xdotool", ["mousemove_relative", "1", "0"]);
      // the tooltip is a window of its own, beside the application's
      await waitFor(() => shownWindows().some((w) => w.name !== '"Farrowlune"'), 5000, "the button's tooltip");
      execFileSync("xdotool", ["click", "1"]);
      await waitFor(() => boxOf(d, "[data-testid=preview-menu]"), 5000, "the More actions menu");
      // a person's hand rests on the button after the click, moving a little
      for (let i = 0; i < 8; i++) {
        execFileSync("xdotool", ["mousemove_relative", "--", i % 2 ? "-1" : "1", "0"]);
        await sleep(150);
      }
      await sleep(1200);
      const menu = await boxOf(d, "[data-testid=preview-menu]");
      assert.ok(menu.inside && menu.onTop, `the menu is cut off or covered: ${JSON.stringify(menu)}`);
      const o = await screenOrigin(d);
      const onScreen = { x: o.x + menu.left, y: o.y + menu.top, width: menu.width, height: menu.height };
      const covering = shownWindows().filter((w) => w.name !== '"Farrowlune"' && overlaps(w, onScreen));
      shot("popup-preview-menu");
      assert.deepEqual(covering, [], `a tooltip covers the menu at ${JSON.stringify(onScreen)}`);

      // A row's context menu near the window's bottom edge.
      const h = await d.executeScript("return innerHeight");
      await d.executeScript(`const row = document.querySelector("[data-testid^=feed-row-]");
        row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 150, clientY: arguments[0] - 6 }));`, h);
      const rowMenu = await waitFor(async () => {
        const menus = await d.executeScript("return document.querySelectorAll('.fl-popup[role=menu]').length");
        return menus > 0 ? boxOf(d, ".fl-popup[role=menu]") : null;
      }, 5000, "the feed row's menu");
      assert.ok(rowMenu.inside && rowMenu.onTop, `the row's menu is cut off or covered: ${JSON.stringify(rowMenu)}`);
    } finally {
      await app.close();
      await site.close();
    }
  },

  // In dark mode the settings window never shows a light frame, from the
  // moment it is drawn until its page is up, each time it opens.
  async "settings-frames"() {
    const app = await openApp();
    const d = app.driver;
    try {
      const main = await d.getWindowHandle();
      await finishFirstRunGuide(d);
      // The stored mode, as the settings window's own Dark button sets it.
      await d.executeScript("localStorage.setItem('ui-theme-mode', 'dark')");
      for (let round = 1; round <= 3; round++) {
        const samples = [];
        assert.deepEqual(await invoke(d, "open_settings_window"), { ok: null });
        const started = Date.now();
        let id = null;
        // every frame that can be read for 2 s from the window's first map
        while (Date.now() - started < 4000 && (id === null || samples.length < 30)) {
          id = id ?? xWindow("Settings");
          if (id) {
            const share = lightShare(id);
            if (share !== null) samples.push(share);
          }
          if (id && Date.now() - started > 2500) break;
        }
        assert.ok(samples.length >= 5, `too few frames of the settings window: ${samples.length}`);
        assert.ok(samples.every((s) => s < 0.5), `a light frame in round ${round}: ${JSON.stringify(samples)}`);
        const handles = await d.getAllWindowHandles();
        await d.switchTo().window(handles.find((x) => x !== main));
        await waitFor(() => d.executeScript("return !!document.querySelector('.fl-settings-page')"), 15000, "the settings page");
        shot(`settings-frames-${round}`);
        await d.close();
        await d.switchTo().window(main);
        await waitFor(async () => (await d.getAllWindowHandles()).length === 1 && xWindow("Settings") === null, 15000, "the settings window to close");
      }
    } finally {
      await app.close();
    }
  },
};
