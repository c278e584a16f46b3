// Starts WebKitWebDriver and opens a WebDriver session on the real
// farrowlune executable (with --automation), under the caller's Xvfb/D-Bus.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { WebDriver, Capabilities } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const BIN = process.env.FARROWLUNE_BIN;

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => {
        c.end();
        resolve(true);
      });
      c.on("error", () => resolve(false));
    });
    if (ok) return;
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// One application process driven through one session.
export async function openApp(extraArgs = []) {
  const port = await freePort();
  const driverProc = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "inherit", "inherit"] });
  await waitForPort(port, 10000);
  const caps = new Capabilities({
    "webkitgtk:browserOptions": { binary: BIN, args: ["--automation", ...extraArgs] },
  });
  const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
  // Session creation hangs instead of failing when the app never starts.
  const driver = await withTimeout(WebDriver.createSession(executor, caps), 30000, "WebDriver session creation");
  await driver.manage().setTimeouts({ script: 15000 });
  // The session can start while the first page is still loading.
  await waitFor(() => driver.executeScript(
    "return document.readyState === 'complete' && location.protocol === 'farrowlune-app:' && !!window.__farrowlune"),
  15000, "the front end to load");
  return {
    driver,
    async close() {
      try {
        await withTimeout(driver.quit(), 10000, "session end");
      } catch {
        // the application may already have exited
      }
      driverProc.kill("SIGTERM");
    },
  };
}

// Calls a command through the page's bridge; resolves with the raw reply.
export async function invoke(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__farrowluneBridge.postMessage({ cmd: arguments[0], args: arguments[1] })
       .then(done, (e) => done({ thrown: String(e) }));`,
    cmd,
    args,
  );
}

// Records every broadcast the page receives in window.__seen.
export async function recordEvents(driver) {
  await driver.executeScript(`
    window.__seen = [];
    const r = window.__farrowlune || (window.__farrowlune = { event() {}, channel() {} });
    const orig = r.event.bind(r);
    r.event = (name, payload) => {
      // The AI queue's snapshots follow every reader focus change; the
      // scenarios that record events look at the others.
      if (name !== "ai-queue-updated") window.__seen.push([name, payload]);
      orig(name, payload);
    };`);
}

export async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// A fresh profile opens with the first-run guide over the main window. This
// finishes it the way another window would (the stored settings, then
// "config-changed") and waits for it to go; the tour is marked done too.
export async function finishFirstRunGuide(driver) {
  const step = () => driver.executeScript("const s = document.querySelector('[role=dialog] [data-step]'); return s && s.dataset.step");
  await waitFor(step, 15000, "the first-run guide");
  const store = path.join(process.env.XDG_DATA_HOME, "Farrowlune", "settings.json");
  await invoke(driver, "plugin:store|load", { path: store });
  const cfg = (await invoke(driver, "get_app_config")).ok;
  await invoke(driver, "plugin:store|set", { path: store, key: "appConfig", value: { ...cfg, isOnboarded: true, coachTourCompleted: true } });
  await invoke(driver, "plugin:store|save", { path: store });
  await driver.executeAsyncScript(`const done = arguments[0];
    window.__farrowluneBridge.postMessage({ emit: "config-changed", payload: { source: "app", windowLabel: "e2e" } }).then(done);`);
  await waitFor(async () => (await step()) === null, 10000, "the first-run guide to close");
  return cfg;
}

// Runs commands through the real core without a window, on this scenario's
// profile (same HOME and XDG folders), before the application starts.
export function driver(commands) {
  const bin = process.env.FARROWLUNE_DRIVER;
  assert.ok(bin, "run.sh needs the driver's path for this scenario");
  const input = commands.map((c) => JSON.stringify(c)).join("\n") + "\n";
  const r = spawnSync(bin, [], { input, encoding: "utf8", env: process.env, timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  // broadcasts come on the same stream, one {"event"} line each
  const replies = r.stdout.trim().split("\n").map((l) => JSON.parse(l)).filter((x) => !("event" in x));
  for (const [i, reply] of replies.entries()) assert.ok("ok" in reply, `${JSON.stringify(commands[i])}: ${JSON.stringify(reply)}`);
  return replies.map((x) => x.ok);
}
