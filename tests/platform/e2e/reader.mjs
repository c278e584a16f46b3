// End-to-end scenarios of the clip reader on the real core: the reading
// position and a highlight across a restart, a chat answer streamed from a
// fake provider (and one cut off mid-answer, then asked again), a video
// clip's loopback player, and article links that leave the window alone.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { setTimeout as sleep } from "node:timers/promises";
import { By, Key } from "selenium-webdriver";
import { driver, finishFirstRunGuide, invoke, openApp, waitFor } from "./harness.mjs";

const OPENED = process.env.E2E_OPENED;

function readLaterClip(args) {
  const [id] = driver([{ cmd: "add_clip", args: { ogImage: null, oembedUrl: null, publishedAt: null, ...args } }]);
  driver([{ cmd: "toggle_read_later", args: { clipId: id } }]);
  return id;
}

// The main window with the library shown; the first-run guide is finished
// on a fresh profile and absent after a restart.
async function openLibrary({ fresh }) {
  const app = await openApp();
  if (fresh) await finishFirstRunGuide(app.driver);
  await waitFor(() => app.driver.executeScript("return !!document.querySelector('[data-testid=library-sidebar]')"), 15000, "the library sidebar");
  return app;
}

async function openClip(d, id) {
  await waitFor(() => d.executeScript(`return !!document.querySelector('[data-clip-id="${id}"]')`), 15000, `clip ${id} in the list`);
  await d.executeScript(`document.querySelector('[data-clip-id="${id}"]').click()`);
  await waitFor(
    () => d.executeScript(`const r = document.querySelector('[data-testid=clip-reader][data-clip-id="${id}"]');
      return !!r && r.querySelectorAll('[data-testid=article-body] p').length > 0`),
    15000,
    `the reader of clip ${id}`,
  );
}

// The index of the first paragraph that shows in the reader's view.
const TOPMOST = `const s = document.querySelector('[data-testid=reader-scroll]').getBoundingClientRect();
  const ps = [...document.querySelectorAll('[data-testid=article-body] :is(p, h1, h2, h3, h4, h5, h6, li, blockquote, pre)')];
  return ps.findIndex((p) => { const b = p.getBoundingClientRect(); return b.bottom > s.top && b.top < s.bottom; });`;

function openedUrls() {
  return fs.existsSync(OPENED) ? fs.readFileSync(OPENED, "utf8").split("\n").filter(Boolean) : [];
}

function countingServer() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.end("<h1>foreign</h1>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, hits, port: server.address().port })));
}

// A provider in the OpenAI dialect that streams a fixed answer in pieces.
// The first `cutOff` answers stop after two pieces: a second later the
// connection closes mid-answer. Their body is delimited by the close (no
// length, not chunked), so the close itself looks like a clean end.
function fakeProvider(pieces, { cutOff = 0 } = {}) {
  const requests = [];
  let answers = 0;
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      requests.push({ url: req.url, body: body ? JSON.parse(body) : null });
      if (!req.url.endsWith("/chat/completions")) {
        res.writeHead(404).end();
        return;
      }
      const chunk = (p) => `data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", choices: [{ index: 0, delta: { content: p }, finish_reason: null }] })}\n\n`;
      if (answers++ < cutOff) {
        const socket = req.socket;
        socket.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        for (const p of pieces.slice(0, 2)) {
          socket.write(chunk(p));
          await sleep(150);
        }
        await sleep(1000);  // the partial answer shows meanwhile
        socket.end();
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      for (const p of pieces) {
        res.write(chunk(p));
        await sleep(150);
      }
      res.write(`data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", choices: [{ index: 0, delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests, port: server.address().port })));
}

// The loopback provider on `port`, in the OpenAI dialect, made the active one.
async function useFakeProvider(d, port) {
  const store = `${process.env.XDG_DATA_HOME}/Farrowlune/settings.json`;
  await invoke(d, "plugin:store|load", { path: store });
  await invoke(d, "plugin:store|set", {
    path: store,
    key: "llmConfig",
    value: {
      providers: [{ id: "fake", name: "Fake", type: "openai", apiFormat: null, endpoint: `http://127.0.0.1:${port}/v1`, apiKey: "test-key", model: "fake-model", availableModels: null, modelsLastFetched: null, createdAt: 0, updatedAt: 0 }],
      activeProviderId: "fake",
    },
  });
  await invoke(d, "plugin:store|save", { path: store });
}

// The fake provider made the active one, the clip opened and the question
// sent from its chat panel.
async function askInChat(d, provider, id) {
  await useFakeProvider(d, provider.port);
  await openClip(d, id);
  await d.executeScript("document.querySelector('[data-testid=chat-fab]').click()");
  const box = await waitFor(async () => (await d.findElements(By.css("[data-testid=chat-panel] textarea")))[0] ?? null, 10000, "the chat box");
  await box.sendKeys("What moves the tides?");
  await box.sendKeys(Key.ENTER);
}

export const readerScenarios = {
  // Read halfway and highlight a passage; after a restart the reader opens
  // at the same paragraph and the passage is still marked.
  async "reader-progress"() {
    const markdown = Array.from({ length: 60 }, (_, i) => `Paragraph ${i + 1}. ${"Words of a long article to read slowly. ".repeat(6)}`).join("\n\n");
    const id = readLaterClip({ url: "https://example.org/long-read", title: "A long read", markdown });

    let app = await openLibrary({ fresh: true });
    let d = app.driver;
    let saved;
    try {
      await openClip(d, id);
      await d.executeScript("const s = document.querySelector('[data-testid=reader-scroll]'); s.scrollTop = (s.scrollHeight - s.clientHeight) / 2;");
      const shown = await waitFor(async () => {
        const i = await d.executeScript(`return (() => { ${TOPMOST} })()`);
        return i > 10 ? i : null;
      }, 5000, "the middle of the article in view");
      saved = await waitFor(async () => {
        const r = await invoke(d, "get_reading_progress", { clipId: id });
        return r.ok && r.ok.currentIndex === shown ? r.ok : null;
      }, 10000, "the position stored");
      assert.equal(saved.total, 60);

      // select the start of paragraph 3 and highlight it
      await d.executeScript(`const s = document.querySelector('[data-testid=reader-scroll]'); s.scrollTop = 0;
        const p = document.querySelectorAll('[data-testid=article-body] p')[2];
        const r = document.createRange(); r.setStart(p.firstChild, 0); r.setEnd(p.firstChild, 12);
        const sel = getSelection(); sel.removeAllRanges(); sel.addRange(r);
        p.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));`);
      const button = await waitFor(async () => {
        const b = await d.findElements(By.xpath("//button[normalize-space(.)='Highlight']"));
        return b[0] ?? null;
      }, 5000, "the Highlight button");
      await button.click();
      await waitFor(() => d.executeScript("return [...document.querySelectorAll('mark.fl-highlight')].map((m) => m.textContent).join('') === 'Paragraph 3.'"), 10000, "the new mark");
      // back to the stored place before leaving
      await d.executeScript(`const ps = document.querySelectorAll('[data-testid=article-body] p'); const s = document.querySelector('[data-testid=reader-scroll]');
        s.scrollTop += ps[${saved.currentIndex}].getBoundingClientRect().top - s.getBoundingClientRect().top;`);
      await sleep(1500);
      saved = (await invoke(d, "get_reading_progress", { clipId: id })).ok;
    } finally {
      await app.close();
    }

    app = await openLibrary({ fresh: false });
    d = app.driver;
    try {
      await openClip(d, id);
      await waitFor(async () => (await d.executeScript(`return (() => { ${TOPMOST} })()`)) === saved.currentIndex, 10000, `paragraph ${saved.currentIndex} at the top after the restart`);
      const marks = await d.executeScript("return [...document.querySelectorAll('mark.fl-highlight')].map((m) => m.textContent).join('')");
      assert.equal(marks, "Paragraph 3.");
    } finally {
      await app.close();
    }
  },

  // A question answered by a fake provider: the answer grows piece by piece
  // in the panel and stays after the reply.
  async "reader-chat"() {
    const provider = await fakeProvider(["Tides ", "follow ", "the Moon."]);
    const id = readLaterClip({ url: "https://example.org/tides", title: "Tides", markdown: "The Moon pulls the sea." });
    const app = await openLibrary({ fresh: true });
    const d = app.driver;
    try {
      await askInChat(d, provider, id);
      const growing = [];
      await waitFor(async () => {
        const t = await d.executeScript("const m = [...document.querySelectorAll('[data-testid=chat-panel] .fl-chat-message.is-assistant')].at(-1); return m ? m.textContent : ''");
        if (t && growing.at(-1) !== t) growing.push(t);
        return t === "Tides follow the Moon." ? t : null;
      }, 20000, "the streamed answer");
      assert.ok(growing.some((t) => t.length > 0 && t !== "Tides follow the Moon." && !t.includes("Thinking")), `no partial answer seen: ${JSON.stringify(growing)}`);
      const asked = provider.requests.find((r) => r.url.endsWith("/chat/completions"));
      assert.ok(asked && JSON.stringify(asked.body).includes("What moves the tides?"));
      // The whole text shows before the stream has ended; the answer is
      // stored once it has.
      const history = await waitFor(async () => {
        const h = (await invoke(d, "get_article_chat_history", { clipId: id })).ok;
        return h && h.length >= 2 ? h : null;
      }, 10000, "the stored answer");
      if (process.env.E2E_SHOTS) fs.writeFileSync(`${process.env.E2E_SHOTS}/reader-chat.png`, Buffer.from(await d.takeScreenshot(), "base64"));
      assert.deepEqual(history.map((m) => [m.role, m.content]), [["user", "What moves the tides?"], ["assistant", "Tides follow the Moon."]]);
    } finally {
      await app.close();
      provider.server.close();
    }
  },

  // The provider's connection closes mid-answer: the window shows the error
  // under the question, drops the partial text and puts the question back
  // in the box; sending it again gets the whole answer, which is stored.
  async "reader-chat-cut-off"() {
    const provider = await fakeProvider(["Tides ", "follow ", "the Moon."], { cutOff: 1 });
    const id = readLaterClip({ url: "https://example.org/tides", title: "Tides", markdown: "The Moon pulls the sea." });
    const app = await openLibrary({ fresh: true });
    const d = app.driver;
    const lastAnswer = () => d.executeScript("const m = [...document.querySelectorAll('[data-testid=chat-panel] .fl-chat-message.is-assistant')].at(-1); return m ? m.textContent : ''");
    try {
      await askInChat(d, provider, id);
      const seen = [];
      const error = await waitFor(async () => {
        const t = await lastAnswer();
        if (t && seen.at(-1) !== t) seen.push(t);
        return d.executeScript("const a = document.querySelector('[data-testid=chat-panel] .fl-chat-error'); return a ? a.textContent : null");
      }, 20000, "the error of the cut-off answer");
      assert.equal(error, "The answer was cut off: the provider ended the stream before the answer was complete.");
      assert.ok(seen.includes("Tides follow "), `the partial answer never showed: ${JSON.stringify(seen)}`);
      // The partial answer is gone, the question is back in the box.
      assert.equal(await lastAnswer(), "");
      assert.equal(await d.executeScript("return document.querySelector('[data-testid=chat-panel] textarea').value"), "What moves the tides?");
      assert.equal(await d.executeScript("return document.querySelector('[data-testid=chat-panel] .fl-chat-error').getAttribute('role')"), "alert");
      if (process.env.E2E_SHOTS) fs.writeFileSync(`${process.env.E2E_SHOTS}/reader-chat-cut-off.png`, Buffer.from(await d.takeScreenshot(), "base64"));
      const stored = (await invoke(d, "get_article_chat_history", { clipId: id })).ok;
      assert.deepEqual(stored.map((m) => m.role), ["user"]);

      // The retry: the question sent again from the box.
      await (await d.findElement(By.css("[data-testid=chat-panel] textarea"))).sendKeys(Key.ENTER);
      await waitFor(async () => ((await lastAnswer()) === "Tides follow the Moon." ? true : null), 20000, "the whole answer");
      assert.equal(await d.executeScript("return document.querySelectorAll('[data-testid=chat-panel] .fl-chat-error').length"), 0);
      const history = await waitFor(async () => {
        const h = (await invoke(d, "get_article_chat_history", { clipId: id })).ok;
        return h && h.some((m) => m.role === "assistant") ? h : null;
      }, 10000, "the stored answer");
      assert.deepEqual(history.map((m) => [m.role, m.content]), [["user", "What moves the tides?"], ["user", "What moves the tides?"], ["assistant", "Tides follow the Moon."]]);
      assert.equal(provider.requests.filter((r) => r.url.endsWith("/chat/completions")).length, 2);
    } finally {
      await app.close();
      provider.server.close();
    }
  },

  // AI comments asked for in the reader: the answer of a provider in the
  // OpenAI dialect is stored and shown, its anchor quoting the article.
  async "reader-perspectives"() {
    const requests = [];
    const answer = JSON.stringify({ perspectives: [
      { label: "Sailor", emoji: "⛵", content: "Tide tables decide when we leave port.", anchor: "The Moon pulls the sea." },
      { label: "Poet", emoji: "", content: "An old pull, older than us.", anchor: "not in the article" },
    ] });
    const server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        requests.push(req.url);
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ id: "p1", choices: [{ index: 0, message: { role: "assistant", content: answer } }], usage: { prompt_tokens: 10, completion_tokens: 20, total_tokens: 30 } }));
      });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const id = readLaterClip({ url: "https://example.org/tides", title: "Tides", markdown: "The Moon pulls the sea. Twice a day the water rises." });
    const app = await openLibrary({ fresh: true });
    const d = app.driver;
    try {
      await useFakeProvider(d, server.address().port);
      await openClip(d, id);
      await d.executeScript("document.querySelector('[data-testid=comments-section] .fl-button').click()");
      await waitFor(() => d.executeScript("return document.querySelectorAll('[data-testid=comment]').length === 2"), 20000, "the two comments");
      const shown = await d.executeScript("return [...document.querySelectorAll('[data-testid=comment]')].map((c) => c.querySelector('.fl-comment-label').textContent + '|' + c.querySelector('.fl-comment-text').textContent)");
      assert.deepEqual(shown, ["Sailor|Tide tables decide when we leave port.", "Poet|An old pull, older than us."]);
      const stored = (await invoke(d, "get_article_perspectives", { clipId: id })).ok;
      assert.deepEqual(stored.map((p) => [p.label, p.anchorText, p.emoji]), [["Sailor", "The Moon pulls the sea.", "⛵"], ["Poet", "", null]]);
      assert.ok(requests.some((u) => u.endsWith("/chat/completions")));
      // the window's screenshot can lag the page by a frame or two
      if (process.env.E2E_SHOTS) await sleep(500);
      if (process.env.E2E_SHOTS) fs.writeFileSync(`${process.env.E2E_SHOTS}/reader-perspectives.png`, Buffer.from(await d.takeScreenshot(), "base64"));
    } finally {
      await app.close();
      server.close();
    }
  },

  // A video clip plays in the loopback server's player page. The oEmbed
  // answer comes from the provider itself: this one needs the network.
  async "reader-video"() {
    const id = readLaterClip({
      url: "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
      title: "A talk",
      markdown: "A recorded talk.",
      oembedUrl: "https://www.youtube.com/oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ&format=json",
    });
    const app = await openLibrary({ fresh: true });
    const d = app.driver;
    try {
      await openClip(d, id);
      const src = await waitFor(() => d.executeScript("const f = document.querySelector('[data-testid=embed] iframe'); return f && f.getAttribute('src')"), 20000, "the player frame");
      assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/youtube-player\?v=dQw4w9WgXcQ$/);
      await d.switchTo().frame(await d.findElement(By.css("[data-testid=embed] iframe")));
      await waitFor(() => d.executeScript("return document.readyState === 'complete' && document.body && document.body.innerHTML.includes('dQw4w9WgXcQ')"), 15000, "the player page");
      await d.switchTo().defaultContent();
    } finally {
      await app.close();
    }
  },

  // Links of an article: mailto: goes nowhere, http reaches the system
  // browser once without the window fetching it. The window itself sent to
  // mailto: or http (the shell's fallback, were a navigation to get past the
  // reader) keeps its page and its bridge; the http one reaches the opener
  // once, unfetched.
  async "reader-links"() {
    const foreign = await countingServer();
    const web = `http://127.0.0.1:${foreign.port}/article?from=reader`;
    const away = `http://127.0.0.1:${foreign.port}/elsewhere?from=window`;
    const id = readLaterClip({ url: "https://example.org/links", title: "Links", markdown: `Write [to us](mailto:someone@example.org) or read [the source](${web}).` });
    const app = await openLibrary({ fresh: true });
    const d = app.driver;
    const stillHome = async () => {
      assert.equal(await d.executeScript("return location.protocol + '//' + location.host"), "farrowlune-app://app");
      assert.ok(await d.executeScript("return !!document.querySelector('[data-testid=clip-reader]')"));
      assert.ok("ok" in (await invoke(d, "get_app_info")), "the bridge no longer answers");
    };
    try {
      await openClip(d, id);
      for (const text of ["to us", "the source"]) {
        await (await d.findElement(By.xpath(`//*[@data-testid='article-body']//a[normalize-space(.)='${text}']`))).click();
        await sleep(500);
      }
      await waitFor(() => openedUrls().length >= 1, 10000, "the browser to be handed the link");
      await sleep(1000);
      assert.deepEqual(openedUrls(), [web]);
      await stillHome();

      for (const target of ["mailto:someone@example.org", away]) {
        await d.executeScript("location.href = arguments[0]", target);
        await sleep(500);
      }
      await waitFor(() => openedUrls().length >= 2, 10000, "the shell to hand on the window's http address");
      await sleep(1000);
      assert.deepEqual(openedUrls(), [web, away]);
      assert.deepEqual(foreign.hits, []);
      await stillHome();
    } finally {
      await app.close();
      foreign.server.close();
    }
  },
};
