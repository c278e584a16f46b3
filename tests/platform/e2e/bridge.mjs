// End-to-end scenario of the loopback bridge of the real application on
// 127.0.0.1:8765: the window's own origin reaches it, a page sent by the
// browser extension lands in the library list, and a web page's request is
// refused without a trace.

import assert from "node:assert/strict";
import http from "node:http";
import { finishFirstRunGuide, invoke, openApp, waitFor } from "./harness.mjs";

function request(method, path, headers = {}, body = null) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: 8765, method, path, headers }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

export const bridgeScenarios = {
  async bridge() {
    const app = await openApp();
    const d = app.driver;
    try {
      await finishFirstRunGuide(d);
      await waitFor(async () => (await invoke(d, "get_local_proxy_port")).ok === 8765, 10000, "the bridge's port");
      const health = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        fetch("http://127.0.0.1:8765/health").then((r) => r.json()).then(done, (e) => done(String(e)));`);
      assert.equal(health.status, "ok", JSON.stringify(health));

      const page = JSON.stringify({ url: "https://news.example/tides?utm_source=x", title: "Tides from the extension", content: "The Moon pulls the sea.", readLater: true });
      const refused = await request("POST", "/clips", { "Content-Type": "application/json", Origin: "https://news.example" }, page);
      assert.equal(refused.status, 403);
      assert.equal(refused.headers["access-control-allow-origin"], undefined);
      const saved = await request("POST", "/clips", { "Content-Type": "application/json", Origin: "chrome-extension://abcdefghijklmnop" }, page);
      assert.equal(saved.status, 200, saved.text);
      const { id, isNew } = JSON.parse(saved.text);
      assert.equal(isNew, true);
      assert.equal(saved.headers["access-control-allow-origin"], "chrome-extension://abcdefghijklmnop");
      await waitFor(() => d.executeScript(`return !!document.querySelector('[data-clip-id="${id}"]')`), 15000, "the saved clip in the list");
      const again = await request("POST", "/clips", { "Content-Type": "application/json", Origin: "chrome-extension://abcdefghijklmnop" }, page);
      assert.equal(again.status, 409);
      assert.deepEqual(JSON.parse(again.text), { id });
      assert.equal((await invoke(d, "get_clip_count")).ok, 1);
    } finally {
      await app.close();
    }
  },
};
