// End-to-end scenarios of the library views: the sidebar, list and search
// in the real window; with the library commands, a library written by the
// headless driver first, read, selected, deleted and searched.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { Key } from "selenium-webdriver";
import { driver, finishFirstRunGuide, openApp, waitFor } from "./harness.mjs";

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
};
