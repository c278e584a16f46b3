// End-to-end scenarios of the library views: the sidebar, list and search
// in the real window; with the library commands, a library written by the
// headless driver first, read, selected, deleted and searched.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { Key } from "selenium-webdriver";
import fs from "node:fs";
import path from "node:path";
import { driver, finishFirstRunGuide, invoke, openApp, recordEvents, waitFor } from "./harness.mjs";

function windowId() {
  return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Farrowlune$"], { encoding: "utf8" }).trim().split("\n")[0];
}

// A key as a person types it: through the X server, so the window's own
// shortcuts see it first (WebDriver's keys go straight to the page).
function typeKey(keys) {
  const id = windowId();
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  execFileSync("xdotool", ["key", "--window", id, keys]);
}

// A mouse click as a person makes it, through the X server, at the middle
// of the element: it moves the focus as a real click does. The page's
// origin within the window is measured once per window.
const pageOrigins = new WeakMap();
async function realClick(d, css) {
  const id = windowId();
  let origin = pageOrigins.get(d);
  if (!origin) {
    await d.executeScript("window.__pointer = null; window.addEventListener('mousemove', (e) => { window.__pointer = [e.clientX, e.clientY]; }, true)");
    execFileSync("xdotool", ["mousemove", "--window", id, "600", "500"]);
    const at = await waitFor(() => d.executeScript("return window.__pointer"), 5000, "the pointer over the page");
    origin = [600 - at[0], 500 - at[1]];
    pageOrigins.set(d, origin);
  }
  const [x, y] = await waitFor(() => d.executeScript(`const e = document.querySelector(${JSON.stringify(css)}); if (!e) return null;
    const r = e.getBoundingClientRect(); return [Math.round(r.left + Math.min(r.width / 2, 60)), Math.round(r.top + r.height / 2)];`), 10000, css);
  execFileSync("xdotool", ["mousemove", "--window", id, String(x + origin[0]), String(y + origin[1]), "click", "1"]);
}

// The rows of the list column (the reader carries the id of its clip too).
const listed = (d) => d.executeScript("return [...document.querySelectorAll('[data-testid=list-column] [data-clip-id]')].map((r) => Number(r.dataset.clipId))");
const shownIds = (d) => d.executeScript("return [...document.querySelectorAll('[data-clip-id]')].map((r) => Number(r.dataset.clipId))");

async function click(d, css, what) {
  await waitFor(() => d.executeScript(`return !!document.querySelector(${JSON.stringify(css)})`), 15000, what);
  await d.executeScript(`document.querySelector(${JSON.stringify(css)}).click()`);
}

// The first start of a profile shows the first-run guide; later ones do not.
async function openLibrary({ firstStart = true } = {}) {
  const app = await openApp();
  if (firstStart) await finishFirstRunGuide(app.driver);
  await waitFor(() => app.driver.executeScript("return !!document.querySelector('[data-testid=library-sidebar]')"), 15000, "the library sidebar");
  return app;
}

export const libraryScenarios = {
  // The library's frame on any core: the views, the view-mode switch, the
  // search field taking what is typed (and the list's keys not firing there).
  async library() {
    const app = await openLibrary();
    const d = app.driver;
    try {
      const filters = await d.executeScript("return [...document.querySelectorAll('[data-testid^=filter-]')].map((b) => b.dataset.testid)");
      assert.deepEqual(filters, ["filter-readLater", "filter-starred", "filter-highlighted", "filter-archived"]);
      assert.ok(await d.executeScript("return !!document.querySelector('[data-tour-target=view-mode]')"), "no view-mode switch");
      const sections = await d.executeScript("return [...document.querySelectorAll('[data-section]')].map((s) => s.dataset.section)");
      assert.deepEqual(sections, ["savedSearches", "tags", "activity"]);
      await d.actions().keyDown(Key.CONTROL).sendKeys("f").keyUp(Key.CONTROL).perform();
      await waitFor(() => d.executeScript("return document.activeElement && document.activeElement.type === 'search'"), 10000, "the search field to take focus");
      await d.actions().sendKeys("jk solar").perform();
      assert.equal(await d.executeScript("return document.activeElement.value"), "jk solar");
      await d.actions().sendKeys(Key.ESCAPE).perform();
      assert.equal(await d.executeScript("return document.activeElement.value"), "");
    } finally {
      await app.close();
    }
  },

  // 75 Read Later clips: all of them reach the list, Ctrl+A typed by a person
  // selects them all, a deletion comes back with z, and a keyword search
  // saved before a restart opens again after it.
  async "library-clips"() {
    const ids = driver(Array.from({ length: 75 }, (_, i) => ({ cmd: "add_clip", args: { url: `https://example.org/clip/${i + 1}`, title: `Clip ${i + 1}`, markdown: `Body of clip ${i + 1}.` } })));
    driver(ids.map((id) => ({ cmd: "toggle_read_later", args: { clipId: id } })));

    let app = await openLibrary();
    let d = app.driver;
    try {
      await click(d, ".fl-view-modes [aria-label=Time]", "the Time view");
      await waitFor(async () => (await shownIds(d)).length > 0, 15000, "the first rows");
      // scroll to the end, gathering every row the virtual list drew; half a
      // screen at a time, so that a strip appearing below the list (the AI
      // queue's background work) cannot make a step skip rows; a list
      // redrawn under the scroll (the start-up rescoring) gets another pass
      const seen = new Set();
      for (let pass = 0; pass < 3 && seen.size < 75; pass++) {
        await d.executeScript("document.querySelector('[data-testid=clip-scroll]').scrollTop = 0");
        await sleep(150);
        for (let i = 0; i < 120; i++) {
          for (const id of await shownIds(d)) seen.add(id);
          const atEnd = await d.executeScript(`const s = document.querySelector('[data-testid=clip-scroll]');
            s.scrollTop += s.clientHeight / 2; return s.scrollTop + s.clientHeight >= s.scrollHeight - 2 && !!document.querySelector('.fl-list-end');`);
          if (atEnd) break;
          await sleep(150);
        }
        for (const id of await shownIds(d)) seen.add(id);
      }
      assert.equal(seen.size, 75, `distinct rows: ${seen.size}`);
      assert.deepEqual([...seen].sort((a, b) => a - b), [...ids].sort((a, b) => a - b));

      // Ctrl+A through the X server: the page sees it before the menu's Select All.
      await d.executeScript("document.querySelector('[data-clip-id]').click()");
      typeKey("ctrl+a");
      await waitFor(() => d.executeScript("const b = document.querySelector('[data-testid=bulk-bar]'); return b && b.textContent.includes('75 selected')"), 10000, "all 75 clips selected");
      typeKey("Escape");
      await waitFor(() => d.executeScript("return !document.querySelector('[data-testid=bulk-bar]')"), 5000, "the selection cleared");

      // delete one, undo it, it returns
      await d.executeScript("document.querySelector('[data-clip-id]').scrollIntoView(); document.querySelector('[data-clip-id]').click()");
      const victim = await d.executeScript("return Number(document.querySelector('.fl-clip-row.is-selected').dataset.clipId)");
      typeKey("numbersign");
      await waitFor(async () => !(await shownIds(d)).includes(victim), 5000, "the deleted row to go");
      typeKey("z");
      await waitFor(async () => (await shownIds(d)).includes(victim), 10000, "the deleted row to come back");
      await sleep(6000);
      assert.ok((await shownIds(d)).includes(victim), "the undone clip was deleted after all");

      // a keyword search, saved
      typeKey("ctrl+f");
      await waitFor(() => d.executeScript("return document.activeElement && document.activeElement.type === 'search'"), 5000, "the search field");
      await d.actions().sendKeys("Clip 7").perform();
      await d.executeScript("[...document.querySelectorAll('[role=radio]')].find((b) => b.textContent === 'Keyword').click()");
      await click(d, ".fl-search-footer .fl-button", "the Save search button");
      await waitFor(() => d.executeScript("return !!document.querySelector('[role=dialog] input')"), 5000, "the name field");
      await d.executeScript(`const i = document.querySelector('[role=dialog] input');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'Sevens');
        i.dispatchEvent(new Event('input', { bubbles: true }));
        [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Save').click();`);
      await waitFor(() => d.executeScript("return [...document.querySelectorAll('[data-testid^=saved-search-]')].some((s) => s.textContent.includes('Sevens'))"), 10000, "the saved search in the sidebar");
    } finally {
      await app.close();
    }

    app = await openLibrary({ firstStart: false });
    d = app.driver;
    try {
      await waitFor(() => d.executeScript("return [...document.querySelectorAll('[data-testid^=saved-search-]')].some((s) => s.textContent.includes('Sevens'))"), 15000, "the saved search after the restart");
      await d.executeScript("[...document.querySelectorAll('[data-testid^=saved-search-] button')].find((b) => b.textContent.includes('Sevens')).click()");
      await waitFor(() => d.executeScript("return document.querySelector('input[type=search]')?.value === 'Clip 7'"), 5000, "the saved query in the search field");
      assert.equal(await d.executeScript("return document.querySelector('[aria-label=\"Search mode\"] [role=radio][aria-checked=true]').textContent"), "Keyword");
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-testid=saved-match]')"), 5000, "the search shown as the saved one");
      await waitFor(async () => (await shownIds(d)).length > 0, 10000, "the search's results");
    } finally {
      await app.close();
    }
  },

  // A deletion comes back by z or by the toast's Undo, early or late in its
  // window, wherever the focus is (the list, the sidebar, the reader, nowhere)
  // and in Zen mode, where the reader is the only pane; none is lost when the
  // windows have passed.
  async "library-undo"() {
    const ids = driver(Array.from({ length: 8 }, (_, i) => ({ cmd: "add_clip", args: { url: `https://example.org/undo/${i + 1}`, title: `Undo ${i + 1}`, markdown: `Body of clip ${i + 1}. `.repeat(30) } })));
    driver(ids.map((id) => ({ cmd: "toggle_read_later", args: { clipId: id } })));
    const app = await openLibrary();
    const d = app.driver;
    const shots = process.env.E2E_SHOTS;
    const shot = async (name) => {
      if (!shots) return;
      await sleep(400);
      fs.writeFileSync(path.join(shots, `${name}.png`), Buffer.from(await d.takeScreenshot(), "base64"));
    };
    const errors = () => d.executeScript("return [...document.querySelectorAll('.fl-toast-error')].map((t) => t.textContent)");
    const focused = () => d.executeScript("const a = document.activeElement; return a === document.body ? 'nothing' : a.closest('[data-testid=sidebar]') ? 'sidebar' : a.closest('[data-testid=reader-column]') ? 'reader' : a.closest('[data-testid=list-column]') ? 'list' : a.tagName");
    try {
      await recordEvents(d);
      await waitFor(async () => (await listed(d)).length === 8, 15000, "the eight clips");
      const cases = [
        { how: "z", after: 500, focus: "list" },
        { how: "z", after: 2000, focus: "sidebar" },
        { how: "z", after: 4000, focus: "reader" },
        { how: "z", after: 2000, focus: "nothing" },
        { how: "Undo", after: 500, focus: "list" },
        { how: "Undo", after: 2000, focus: "reader" },
        { how: "Undo", after: 4000, focus: "nothing" },
        { how: "z", after: 2000, focus: "reader", zen: true },
      ];
      for (const c of cases) {
        const what = `${c.how} after ${c.after} ms, focus in ${c.focus}${c.zen ? ", Zen mode" : ""}`;
        const victim = (await listed(d))[1];
        await realClick(d, `[data-clip-id="${victim}"]`);
        await waitFor(() => d.executeScript(`return document.querySelector('[data-clip-id="${victim}"]').classList.contains('is-selected') && !!document.querySelector('[data-testid=reader-scroll]')`), 10000, `${what}: the clip in the reader`);
        if (c.focus === "sidebar") await realClick(d, "[data-section=tags] .fl-side-section-head");
        if (c.focus === "reader") await realClick(d, "[data-testid=reader-scroll]");
        if (c.focus === "nothing") await d.executeScript("document.activeElement.blur()");
        if (c.zen) {
          typeKey("ctrl+k");
          typeKey("z");
          await waitFor(() => d.executeScript("return !!document.querySelector('.fl-app.is-zen') && !document.querySelector('[data-testid=list-column]')"), 5000, `${what}: Zen mode`);
          await realClick(d, "[data-testid=reader-scroll]");
        }
        const where = await focused();
        assert.equal(where, c.focus, `${what}: the focus is in ${where}`);
        await d.executeScript("window.__seen.length = 0");
        const pressed = Date.now();
        if (c.zen) {
          // the reader's own menu: the list and its keys are not there
          await d.executeScript("document.querySelector('[data-testid=reader-column] .fl-clip-menu-button').click()");
          await d.executeScript("[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent.includes('Delete')).click()");
        } else {
          typeKey("numbersign");
          await waitFor(async () => !(await listed(d)).includes(victim), 5000, `${what}: the deleted row to go`);
        }
        await waitFor(() => d.executeScript("return [...document.querySelectorAll('.fl-toast')].some((t) => t.textContent.includes('Clip deleted'))"), 5000, `${what}: the undo toast`);
        await sleep(Math.max(0, pressed + c.after - Date.now()));
        if (c.how === "z") typeKey("z");
        else await realClick(d, ".fl-toast-action");
        await waitFor(() => d.executeScript("return window.__seen.some(([n, p]) => n === 'clip-updated' && p.id === arguments[0] && p.pendingDeletionUndone === true)", victim), 5000, `${what}: the undo`).catch(async (e) => {
          throw new Error(`${e.message}; errors: ${JSON.stringify(await errors())}; events: ${JSON.stringify(await d.executeScript("return window.__seen"))}`);
        });
        if (c.zen) {
          await shot("library-undo-zen");
          typeKey("Escape");
          await waitFor(() => d.executeScript("return !document.querySelector('.fl-app.is-zen')"), 5000, `${what}: Zen mode left`);
        }
        await waitFor(async () => (await listed(d)).includes(victim), 10000, `${what}: the clip back in the list`);
        assert.deepEqual(await errors(), [], what);
        if (c.focus === "reader" && c.how === "Undo" && !c.zen) await shot("library-undo-restored");
      }
      // every window has passed: nothing was finalised behind an undo
      await sleep(6000);
      assert.deepEqual((await invoke(d, "get_clip_count")).ok, 8);
      assert.deepEqual((await listed(d)).sort((a, b) => a - b), [...ids].sort((a, b) => a - b));
      assert.equal((await d.executeScript("return window.__seen")).filter(([n]) => n === "clip-deleted" || n === "clips-deleted").length, 0);
    } finally {
      await app.close();
    }
  },
};
