// End-to-end scenarios of the statistics views: the sidebar's activity
// widget and the statistics window over a library written by the headless
// driver, in the real windows.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { driver, finishFirstRunGuide, openApp, waitFor } from "./harness.mjs";

const shot = async (d, name) => {
  if (!process.env.E2E_SHOTS) return;
  // the window's screenshot can lag the page by a frame or two
  await sleep(500);
  fs.writeFileSync(path.join(process.env.E2E_SHOTS, `${name}.png`), Buffer.from(await d.takeScreenshot(), "base64"));
};

const bars = (d, name) => d.executeScript(`return [...document.querySelectorAll('path[name="${name}"]')].map((p) => Number(p.getAttribute("width")))`);

export const statisticsScenarios = {
  // Six clips saved today (a saved clip starts archived), four of them moved
  // to Read Later and one starred: the widget sums them,
  // its button opens the statistics window, which draws the growth chart
  // and redraws it for another range.
  async statistics() {
    const ids = driver(Array.from({ length: 6 }, (_, i) => ({ cmd: "add_clip", args: { url: `https://example.org/s/${i + 1}`, title: `Clip ${i + 1}`, markdown: `Body ${i + 1}.` } })));
    driver([
      ...ids.slice(0, 4).map((id) => ({ cmd: "toggle_read_later", args: { clipId: id } })),
      { cmd: "toggle_starred", args: { clipId: ids[0] } },
    ]);
    const app = await openApp();
    const d = app.driver;
    try {
      await finishFirstRunGuide(d);
      // the Activity section starts folded
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-section=activity] .fl-side-section-head')"), 15000, "the Activity section");
      await d.executeScript("const h = document.querySelector('[data-section=activity] .fl-side-section-head'); if (h.getAttribute('aria-expanded') !== 'true') h.click()");
      const counters = () => d.executeScript("return ['added', 'starred', 'archived'].map((k) => document.querySelector(`[data-testid=counter-${k}]`)?.textContent)");
      await waitFor(async () => JSON.stringify(await counters()) === JSON.stringify(["6", "1", "2"]), 15000, "the widget's counters").catch(async (e) => {
        throw new Error(`${e.message}; shown: ${JSON.stringify(await counters())}`);
      });
      // today's period: 6 added, 2 archived → 2 read from new, 4 unread, one bar each (6 px wide)
      await waitFor(async () => (await bars(d, "Read (New)")).length === 1, 10000, "the widget's bars");
      assert.deepEqual(await bars(d, "Read (New)"), [6]);
      await shot(d, "activity-widget");

      const main = await d.getWindowHandle();
      await d.executeScript("document.querySelector('[aria-label=\"Open Statistics\"]').click()");
      const handles = await waitFor(async () => {
        const h = await d.getAllWindowHandles();
        return h.length === 2 ? h : null;
      }, 15000, "the statistics window");
      await d.switchTo().window(handles.find((h) => h !== main));
      await waitFor(() => d.executeScript("return document.readyState === 'complete' && location.pathname === '/statistics'"), 15000, "the statistics page");
      await waitFor(async () => (await bars(d, "READ (NEW)")).length === 1, 15000, "the growth chart");
      assert.equal(await d.executeScript("return document.querySelector('.fl-statistics-head h1').textContent"), "Knowledge Growth");
      assert.deepEqual(await bars(d, "READ (NEW)"), [12]);
      assert.ok(await d.executeScript("return !!document.querySelector('path[name=\"GROWTH\"], .recharts-line')"), "no growth line");
      assert.equal(await d.executeScript("return document.querySelector('[data-testid=growth-legend]').textContent"), "GROWTHUNREADREAD (NEW)READ (STOCK)READ LATER");
      await shot(d, "statistics-30d");
      await d.executeScript("[...document.querySelectorAll('.fl-statistics-head button')].find((b) => b.textContent === '7d').click()");
      await waitFor(async () => JSON.stringify(await bars(d, "READ (NEW)")) === "[24]", 10000, "the 7-day bars");
      await d.switchTo().window(main);
    } finally {
      await app.close();
    }
  },
};
