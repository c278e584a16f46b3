// End-to-end: links leave the application only for the browser chosen in
// the settings, and only as http(s) addresses.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { By } from "selenium-webdriver";
import { finishFirstRunGuide, invoke, openApp, waitFor } from "./harness.mjs";

const OPENED = process.env.E2E_OPENED;

// A fake Chromium in the scenario's bin folder (first on PATH) that records
// its arguments, one line per start.
function fakeChromium() {
  const calls = path.join(process.env.HOME, "chromium-calls.txt");
  fs.writeFileSync(path.join(process.env.HOME, "bin", "chromium"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${calls}'\n`,
    { mode: 0o755 });
  return () => (fs.existsSync(calls) ? fs.readFileSync(calls, "utf8").split("\n").filter(Boolean) : []);
}

function opened() {
  return fs.existsSync(OPENED) ? fs.readFileSync(OPENED, "utf8") : "";
}

// The application with Chromium chosen (and a profile it does not list), a
// loopback server that counts requests, and the fake's calls.
async function withChromiumChosen(body) {
  const calls = fakeChromium();
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.end("a foreign page");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const foreign = `http://127.0.0.1:${server.address().port}/story?from=app`;
  const app = await openApp();
  const d = app.driver;
  try {
    await finishFirstRunGuide(d);
    const config = await invoke(d, "get_app_config");
    assert.deepEqual(await invoke(d, "save_app_config",
      { config: { ...config.ok, browserSelection: "chromium", browserProfile: "Nobody" } }), { ok: null });
    await body({ d, calls, hits, foreign });
    assert.equal(opened(), "", "nothing goes to xdg-open past the user's choice");
    assert.deepEqual(hits, [], "the application itself fetched the foreign page");
    assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\//);
  } finally {
    await app.close();
    server.close();
  }
}

export const browserScenarios = {
  // The command: what is not http(s) starts nothing; the rest reaches the
  // chosen browser, re-serialised, without the profile it does not list.
  async "browser-links"() {
    await withChromiumChosen(async ({ d, calls, foreign }) => {
      for (const url of ["javascript:alert(1)", "mailto:someone@example.com", "file:///etc/passwd", "--no-sandbox"]) {
        assert.deepEqual(await invoke(d, "open_url_in_browser", { url }),
          { err: "Failed to open URL: unsupported URL scheme" }, url);
      }
      assert.deepEqual(await invoke(d, "open_url_in_browser", { url: foreign.replace("http:", "HTTP:") }), { ok: null });
      await waitFor(() => calls().length === 1, 10000, "the chosen browser");
      await sleep(300);
      assert.deepEqual(calls(), [`-- ${foreign}`]);
    });
  },

  // Links of the page that ask for a new window: the shell hands only the
  // http(s) one to the opener, which opens it in the chosen browser.
  async "browser-window-links"() {
    await withChromiumChosen(async ({ d, calls, foreign }) => {
      await d.executeScript(`arguments[0].forEach(([id, href], i) => {
        const a = document.createElement("a");
        Object.assign(a, { id, href, target: "_blank", textContent: id });
        a.style.cssText = "position:fixed;top:4px;z-index:2147483647;background:#fff;padding:4px;left:" + (8 + i * 90) + "px";
        document.body.appendChild(a);
      });`, [["to-mail", "mailto:someone@example.com"], ["to-script", "javascript:window.__ran = true"],
        ["to-web", foreign]]);
      for (const id of ["to-mail", "to-script", "to-web"]) await d.findElement(By.id(id)).click();
      await waitFor(() => calls().length === 1, 10000, "the link in the chosen browser");
      await sleep(500);
      assert.deepEqual(calls(), [`-- ${foreign}`]);
      assert.equal(await d.executeScript("return window.__ran === true"), false);
    });
  },
};
