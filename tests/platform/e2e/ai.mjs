// End-to-end scenario of the AI queue's strip and the AI error dialog in the
// real main window: the queue's snapshot event as the core broadcasts it,
// the strip and its panel, and a failed job's dialog with its way to the
// provider settings.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { finishFirstRunGuide, invoke, openApp, waitFor } from "./harness.mjs";

function job(id, kind, priority, status, extra = {}) {
  return { id, kind, priority, status, clipId: null, title: null, detail: null, dedupeKey: null, error: null, ...extra };
}

const emit = (d, event, payload) =>
  d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__farrowluneBridge.postMessage({ emit: arguments[0], payload: arguments[1] }).then(done);`, event, payload);

export const aiScenarios = {
  async "ai-queue"() {
    const app = await openApp();
    const d = app.driver;
    try {
      await finishFirstRunGuide(d);
      // The queue starts empty: no strip.
      assert.deepEqual(await invoke(d, "get_ai_queue_snapshot"), { ok: { jobs: [] } });
      assert.equal(await d.executeScript("return !!document.querySelector('[data-testid=ai-queue]')"), false);
      await emit(d, "ai-queue-updated", {
        jobs: [
          job("1", "summary", "background", "running", { clipId: 3, title: "Tides and the Moon" }),
          job("2", "tagging", "background", "queued", { clipId: 3 }),
          job("3", "persona", "analysis", "planned", { detail: "Learning preferences" }),
        ],
      });
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-testid=ai-queue] button')"), 10000, "the AI strip");
      assert.equal(await d.executeScript("return document.querySelectorAll('.fl-ai-queue-bar').length"), 3);
      await d.executeScript("document.querySelector('[data-testid=ai-queue] button').click()");
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-testid=ai-queue-panel]')"), 5000, "the queue panel");
      const rows = await d.executeScript("return [...document.querySelectorAll('[data-testid=ai-queue-panel] li')].map((li) => li.innerText.replace(/\\s+/g, ' ').trim())");
      assert.deepEqual(rows, ["Tides and the Moon Summary Running", "Clustering Learning preferences Planned", "Preparing tags Tags Queued"]);
      if (process.env.E2E_SHOTS) fs.writeFileSync(path.join(process.env.E2E_SHOTS, "ai-queue.png"), Buffer.from(await d.takeScreenshot(), "base64"));

      // A failed automatic job: the dialog explains it and leads to the settings.
      await emit(d, "ai-error", { clip_id: 3, error_type: "auth_failed", message: "401 Unauthorized: invalid key", operation: "auto_summary" });
      await waitFor(() => d.executeScript("return !!document.querySelector('.fl-ai-error')"), 5000, "the AI error dialog");
      const buttons = await d.executeScript("return [...document.querySelectorAll('.fl-ai-error button')].map((b) => b.innerText)");
      assert.deepEqual(buttons, ["Dismiss", "Open Settings"]);
      assert.match(await d.executeScript("return document.querySelector('.fl-ai-error').innerText"), /Authentication Failed/);
      if (process.env.E2E_SHOTS) fs.writeFileSync(path.join(process.env.E2E_SHOTS, "ai-error.png"), Buffer.from(await d.takeScreenshot(), "base64"));
      const main = await d.getWindowHandle();
      await d.executeScript("[...document.querySelectorAll('.fl-ai-error button')].find((b) => b.innerText === 'Open Settings').click()");
      const handles = await waitFor(async () => {
        const h = await d.getAllWindowHandles();
        return h.length === 2 ? h : null;
      }, 10000, "the settings window");
      await waitFor(() => d.executeScript("return !document.querySelector('.fl-ai-error')"), 5000, "the dialog to close");
      await d.switchTo().window(handles.find((h) => h !== main));
      await waitFor(() => d.executeScript("return document.readyState === 'complete' && location.pathname === '/settings'"), 10000, "the settings page");
      assert.equal(await d.executeScript("return location.search"), "?tab=providers&expand=active");
      await d.switchTo().window(main);

      // The queue empties: the strip goes.
      await emit(d, "ai-queue-updated", { jobs: [] });
      await waitFor(() => d.executeScript("return !document.querySelector('[data-testid=ai-queue]')"), 5000, "the strip to go");
    } finally {
      await app.close();
    }
  },
};
