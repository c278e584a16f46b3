// End-to-end scenarios of the feed views: feeds served by a loopback server
// that the scenario starts, read through the real window and core.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { By } from "selenium-webdriver";
import { execFileSync } from "node:child_process";
import { finishFirstRunGuide, invoke, openApp, waitFor } from "./harness.mjs";

const OPENED = process.env.E2E_OPENED;

function rss(base, title, count, summary) {
  const items = Array.from({ length: count }, (_, i) => {
    const n = count - i;
    const date = new Date(Date.UTC(2024, 0, 1, 12, 0, 0) - i * 3600_000).toUTCString();
    return `<item><title>Story ${n}</title><link>${base}/article/${n}</link><guid>${base}/article/${n}</guid>
      <pubDate>${date}</pubDate><description><![CDATA[${summary(n)}]]></description></item>`;
  }).join("\n");
  return `<?xml version="1.0"?><rss version="2.0"><channel><title>${title}</title><link>${base}/</link>
    <description>Feeds over loopback</description>${items}</channel></rss>`;
}

// Serves /news.xml (3 items), /long.xml (40 items whose summaries carry a
// link and hostile markup), /more.xml (5) and /extra.xml (4), /article/N (a
// readable page); /news.xml fails with 500 once `failing` is set, and any
// feed whose path is in `down`.
async function feedServer() {
  const state = { failing: false, down: new Set(), base: "" };
  const server = http.createServer((req, res) => {
    const path = req.url.split("?")[0];
    if (state.down.has(path)) {
      res.writeHead(500).end("down");
      return;
    }
    const extra = { "/more.xml": ["More Feed", 5], "/extra.xml": ["Extra Feed", 4] }[path];
    if (extra) {
      res.writeHead(200, { "Content-Type": "application/rss+xml" }).end(rss(`${state.base}${path.slice(0, -4)}`, extra[0], extra[1], (n) => `<p>${extra[0]} ${n}</p>`));
      return;
    }
    if (path === "/news.xml") {
      if (state.failing) {
        res.writeHead(500).end("down");
        return;
      }
      res.writeHead(200, { "Content-Type": "application/rss+xml" }).end(rss(state.base, "Loopback News", 3, (n) => `<p>Short ${n}</p>`));
      return;
    }
    if (path === "/long.xml") {
      const summary = (n) =>
        `<p>Summary ${n} with <a href="${state.base}/elsewhere/${n}">a link</a>.</p>` +
        `<img src="x" onerror="window.__pwned = true"><script>window.__pwned = true</script>`;
      res.writeHead(200, { "Content-Type": "application/rss+xml" }).end(rss(state.base, "Long Feed", 40, summary));
      return;
    }
    const m = /^\/article\/(\d+)$/.exec(path);
    if (m) {
      const para = `This is the body of story ${m[1]}, long enough for the article extractor to keep it. `.repeat(6);
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" })
        .end(`<html><head><title>Story ${m[1]}</title></head><body><article><h1>Story ${m[1]}</h1><p>${para}</p><p>${para}</p></article></body></html>`);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  state.base = `http://127.0.0.1:${server.address().port}`;
  return { state, url: (p) => `${state.base}${p}`, close: () => new Promise((r) => server.close(r)) };
}

// The item rows of the feed list (its header's "item-count" shares the prefix).
const ITEM_ROW = "[data-testid^=item-]:not([data-testid=item-count])";

// `scope` narrows the search (e.g. "//*[@role='dialog']") where a button of
// the same name also stands behind an open dialog.
async function clickButton(d, name, what, scope = "") {
  const b = await waitFor(async () => {
    const found = await d.findElements(By.xpath(`${scope}//button[normalize-space(.)=${JSON.stringify(name)} or @aria-label=${JSON.stringify(name)}]`));
    for (const f of found) if (await f.isDisplayed()) return f;
    return null;
  }, 15000, what ?? `the "${name}" button`);
  await b.click();
}

// The sidebar's feed rows: [label, badge or null].
async function feedRows(d) {
  return d.executeScript(`return [...document.querySelectorAll("[data-testid^=feed-row-]")].map((r) =>
    [r.querySelector(".fl-nav-label").textContent, r.querySelector("[data-testid=badge]")?.textContent ?? null]);`);
}

async function toastTexts(d) {
  return d.executeScript(`return [...document.querySelectorAll(".fl-toast")].map((t) => t.textContent);`);
}

// A site whose home page names an RSS and an Atom feed; /plain is a page
// that names none. Summaries hold two paragraphs.
async function siteServer() {
  const server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    const page = (links) => `<html><head><title>Site</title>${links}</head><body>Home</body></html>`;
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html" }).end(page(
        `<link rel="alternate" type="application/rss+xml" href="/rss.xml"><link rel="alternate" type="application/atom+xml" href="/atom.xml">`));
      return;
    }
    if (req.url === "/plain") {
      res.writeHead(200, { "Content-Type": "text/html" }).end(page(""));
      return;
    }
    if (req.url === "/rss.xml") {
      res.writeHead(200, { "Content-Type": "application/rss+xml" }).end(
        rss(base, "Site News", 3, (n) => `<p>Rain in the northern quarter ${n}.</p><p>Full story by Ann.</p>`));
      return;
    }
    if (req.url === "/atom.xml") {
      res.writeHead(200, { "Content-Type": "application/atom+xml" }).end(`<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"><title>Atom Side</title>` +
        [1, 2].map((n) => `<entry><title>Atom ${n}</title><link href="${base}/b/${n}"/><id>${base}/b/${n}</id><updated>2024-01-0${n}T10:00:00Z</updated><summary>Atom ${n}</summary></entry>`).join("") +
        `</feed>`);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: (p) => `http://127.0.0.1:${server.address().port}${p}`, close: () => new Promise((r) => server.close(r)) };
}

async function openFeeds(d) {
  await finishFirstRunGuide(d);
  await clickButton(d, "Feeds", "the Feeds navigation");
  await waitFor(() => d.executeScript("return !!document.querySelector('.fl-feed-sidebar')"), 15000, "the feed sidebar");
}

export const feedScenarios = {
  // A new user's road: the guide's feed step takes a site's page address
  // (its first feed is added, a page without one adds nothing), the grouped
  // list has one header per group, the preview keeps paragraphs and its
  // More actions menu marks unread, and a feed goes from its own row.
  async "feeds-window"() {
    const site = await siteServer();
    const app = await openApp();
    const d = app.driver;
    try {
      await waitFor(() => d.executeScript("return !!document.querySelector('[role=dialog] [data-step=welcome]')"), 15000, "the guide");
      await clickButton(d, "Get Started");
      await clickButton(d, "Next");
      await clickButton(d, "Next");
      await clickButton(d, "Skip for Now");
      const field = await waitFor(() => d.findElement(By.css("[aria-label='Feed address']")), 5000, "the feed address field");
      await field.sendKeys(site.url("/plain"));
      await clickButton(d, "Add", "the step's Add button", "//*[@role='dialog']");
      await waitFor(() => d.executeScript("return document.querySelector('[role=dialog]').textContent.includes('No feed was found at this address, so nothing was added.')"),
        15000, "the step to say no feed was found");
      assert.deepEqual(await invoke(d, "get_all_feeds", {}), { ok: [] });
      await field.clear();
      await field.sendKeys(site.url("/"));
      await clickButton(d, "Add", "the step's Add button", "//*[@role='dialog']");
      await waitFor(() => d.executeScript("return [...document.querySelectorAll('.fl-onboarding-added li')].map((l) => l.textContent).join() === arguments[0]", site.url("/rss.xml")),
        15000, "the page's first feed listed as added");
      await field.sendKeys(site.url("/atom.xml"));
      await clickButton(d, "Add", "the step's Add button", "//*[@role='dialog']");
      await waitFor(() => d.executeScript("return document.querySelectorAll('.fl-onboarding-added li').length === 2"), 15000, "the Atom feed added");
      const feeds = (await invoke(d, "get_all_feeds", {})).ok.map((f) => f.url).sort();
      assert.deepEqual(feeds, [site.url("/atom.xml"), site.url("/rss.xml")]);
      // Leaving the step fetches the feeds added there; the mission is done.
      await clickButton(d, "Next", "the step's Next", "//*[@role='dialog']");
      await clickButton(d, "Next", "the extension step's Next", "//*[@role='dialog']");
      await waitFor(() => d.executeScript("return [...document.querySelectorAll('.fl-onboarding-missions li.is-done')].some((l) => l.textContent.includes('Add a feed'))"),
        5000, "the feed mission done");
      await clickButton(d, "Start Reading");
      await clickButton(d, "Skip tour").catch(() => {});

      await clickButton(d, "Feeds", "the Feeds navigation");
      await waitFor(() => d.executeScript("return !!document.querySelector('.fl-feed-sidebar')"), 15000, "the feed sidebar");
      await clickButton(d, "Apply Updates").catch(() => {});
      await waitFor(() => d.executeScript("return document.querySelectorAll(arguments[0]).length === 5", ITEM_ROW), 20000, "the five items");
      // both feeds are outside folders: one group, one header
      const headers = await d.executeScript("return [...document.querySelectorAll('.fl-group-header:not(.is-sticky)')].map((h) => h.textContent)");
      assert.deepEqual(headers, ["Feeds without a folder"]);

      const story = await d.findElement(By.xpath(`//*[contains(@class,'fl-item-title') and normalize-space(.)='Story 3']/ancestor::button`));
      const storyId = Number((await story.getAttribute("data-testid")).slice("item-".length));
      await story.click();
      const summary = await waitFor(() => d.findElement(By.css("[data-testid=preview-summary]")), 10000, "the preview");
      assert.equal(await summary.getText(), "Rain in the northern quarter 3.\n\nFull story by Ann.");
      await d.executeScript("const s = document.querySelector('[data-testid=preview-summary]'); s.dataset.h = s.getBoundingClientRect().height;");
      await clickButton(d, "More actions");
      await clickButton(d, "Mark as unread");
      await waitFor(async () => (await toastTexts(d)).some((t) => t.includes("Marked as unread")), 10000, "the marked-unread toast");
      const listed = await invoke(d, "get_all_feed_items", { args: { limit: 30, offset: 0, unreadOnly: false } });
      const item = listed.ok && listed.ok.find((i) => i.id === storyId);
      assert.ok(item, JSON.stringify(listed).slice(0, 300));
      assert.equal(item.isRead, false);

      // Remove a feed from its row's menu.
      const atom = (await invoke(d, "get_all_feeds", {})).ok.find((f) => f.title === "Atom Side");
      await d.executeScript("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))",
        `[data-testid=feed-row-${atom.id}]`);
      await clickButton(d, "Remove Feed…");
      const dialog = await waitFor(() => d.findElement(By.css("[role=dialog]")), 5000, "the remove dialog");
      assert.match(await dialog.getText(), /Remove Atom Side\? Its items are deleted; clips saved from it stay in the library\./);
      await dialog.findElement(By.xpath(".//button[normalize-space(.)='Remove']")).click();
      await waitFor(async () => JSON.stringify((await feedRows(d)).map((r) => r[0])) === JSON.stringify(["Site News"]), 10000, "the feed gone from the sidebar");
      assert.deepEqual((await invoke(d, "get_all_feeds", {})).ok.map((f) => f.title), ["Site News"]);
    } finally {
      await app.close();
      await site.close();
    }
  },

  // What the landed core serves: the sidebar follows a subscription, a
  // failing refresh is kept as an error, and the errors dialog removes it.
  async feeds() {
    const srv = await feedServer();
    const app = await openApp();
    const d = app.driver;
    try {
      await openFeeds(d);
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-testid=feeds-empty]')"), 15000, "the empty state");
      const added = await invoke(d, "add_feed", { url: srv.url("/news.xml") });
      assert.ok("ok" in added, JSON.stringify(added));
      // The fetch on registration inserted items: the new counts wait behind the barrier.
      await clickButton(d, "Apply Updates");
      await waitFor(async () => JSON.stringify(await feedRows(d)) === JSON.stringify([["Loopback News", "3"]]), 15000,
        "the feed with its unread badge");

      // One feed's refresh through the list's control; it fails once the feed is down.
      await d.findElement(By.css(`[data-testid=feed-row-${added.ok.id}]`)).click();
      srv.state.failing = true;
      await clickButton(d, "Refresh");
      await waitFor(async () => (await toastTexts(d)).some((t) => t.includes("Failed to refresh feed")), 15000, "the failure toast");
      const count = await waitFor(() => d.findElement(By.css(".fl-error-count")), 5000, "the error count");
      assert.equal(await count.getText(), "1");
      assert.equal(await count.getAttribute("title"), "1 refresh error. Click to view.");
      await count.click();
      const dialog = await waitFor(() => d.findElement(By.css("[role=dialog][aria-label='Feed Refresh Errors']")), 5000, "the errors dialog");
      assert.match(await dialog.getText(), /Loopback News/);
      await dialog.findElement(By.xpath(".//button[normalize-space(.)='Remove']")).click();
      await waitFor(() => d.executeScript("return !document.querySelector('[role=dialog]') && !!document.querySelector('[data-testid=feeds-empty]')"),
        15000, "the feed removed and the dialog closed");
      const feeds = await invoke(d, "get_all_feeds", {});
      assert.deepEqual(feeds, { ok: [] });
    } finally {
      await app.close();
      await srv.close();
    }
  },

  // Exercises preview_feed, the item lists and counts, the read marks,
  // fetch_webpage and save_feed_item_as_clip.
  async "feeds-reading"() {
    const srv = await feedServer();
    const app = await openApp();
    const d = app.driver;
    try {
      await openFeeds(d);
      await clickButton(d, "Add Feed");
      const input = await waitFor(() => d.findElement(By.css("[role=dialog] input")), 5000, "the address field");
      await input.sendKeys(srv.url("/long.xml"));
      await clickButton(d, "Preview");
      await waitFor(() => d.executeScript("return document.querySelector('[data-testid=feed-preview] h3')?.textContent === 'Long Feed'"),
        15000, "the preview");
      await clickButton(d, "Add Feed", "the dialog's add button", "//*[@role='dialog']");
      await waitFor(async () => {
        const rows = await feedRows(d);
        return rows.length === 1 && rows[0][0] === "Long Feed" && rows[0][1] === "40";
      }, 20000, "the added feed with 40 unread");

      // The items are listed; scrolling down marks what passes the top edge.
      await waitFor(() => d.executeScript("return document.querySelectorAll(arguments[0]).length > 5", ITEM_ROW), 15000, "the item list");
      await d.sleep(600);
      for (const top of [20, 200, 400, 600]) {
        await d.executeScript(`const s = document.querySelector("[data-testid=feed-list-scroll]");
          s.scrollTop = arguments[0]; s.dispatchEvent(new Event("scroll"));`, top);
        await d.sleep(60);
      }
      await waitFor(async () => {
        const rows = await feedRows(d);
        return rows[0] && rows[0][1] !== null && Number(rows[0][1]) < 40 ? rows : null;
      }, 15000, "the badge to drop");

      // The preview shows the summary as stored (markup stripped when the
      // feed was read, so nothing of it runs); the title's link reaches the
      // system browser.
      await d.executeScript(`const s = document.querySelector("[data-testid=feed-list-scroll]"); s.scrollTop = 0;`);
      const first = await waitFor(() => d.findElement(By.css(ITEM_ROW)), 5000, "an item row");
      await first.click();
      const summary = await waitFor(() => d.findElement(By.css("[data-testid=preview-summary]")), 10000, "the preview summary");
      const html = await summary.getAttribute("innerHTML");
      assert.doesNotMatch(html, /<script|<img|onerror/i);
      assert.match(html, /Summary \d+ with a link\./);
      const link = await d.findElement(By.css("[data-testid=feed-item-preview] .fl-preview-title a"));
      const href = await link.getAttribute("href");
      await link.click();
      await waitFor(() => fs.existsSync(OPENED) && fs.readFileSync(OPENED, "utf8").includes(href), 10000, "the system browser");
      assert.match(await d.getCurrentUrl(), /^farrowlune-app:\/\/app\//);
      assert.equal(await d.executeScript("return window.__pwned === true"), false);

      // R saves the item's page as Read Later.
      await d.findElement(By.css("body")).sendKeys("r");
      await waitFor(async () => (await toastTexts(d)).some((t) => t.includes("Saved to Library")), 20000, "the saved toast");
    } finally {
      await app.close();
      await srv.close();
    }
  },

  // A removed feed's items leave the item list at once, with its count, in
  // the one list of All Feeds and grouped; one removal from the feed's row,
  // then two at once from the refresh errors.
  async "feeds-removal"() {
    const srv = await feedServer();
    const app = await openApp();
    const d = app.driver;
    const shot = async (name) => {
      if (!process.env.E2E_SHOTS) return;
      await d.sleep(400);
      fs.writeFileSync(`${process.env.E2E_SHOTS}/${name}.png`, Buffer.from(await d.takeScreenshot(), "base64"));
    };
    const rows = () => d.executeScript("return [...document.querySelectorAll(arguments[0])].map((r) => Number(r.dataset.testid.slice(5)))", ITEM_ROW);
    const count = () => d.executeScript("return document.querySelector('[data-testid=item-count]')?.textContent ?? null");
    try {
      await openFeeds(d);
      const feeds = {};
      for (const p of ["/news.xml", "/long.xml", "/more.xml", "/extra.xml"]) {
        const added = await invoke(d, "add_feed", { url: srv.url(p) });
        assert.ok("ok" in added, JSON.stringify(added));
        feeds[p] = added.ok.id;
      }
      // the fetch at registration brought items: the sidebar shows them once applied
      await waitFor(() => d.executeScript(`const apply = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Apply Updates");
        if (apply) apply.click();
        return document.querySelectorAll("[data-testid^=feed-row-]").length === 4`), 20000, "the four feeds");
      const all = (await invoke(d, "get_all_feed_items", { args: { limit: 100, offset: 0, unreadOnly: false } })).ok;
      const itemsOf = (p) => all.filter((i) => i.feedId === feeds[p]).map((i) => i.id);
      for (const p of Object.keys(feeds)) assert.ok(itemsOf(p).length > 0, `no items of ${p}`);
      let total = all.length;

      // the one list of all feeds
      await d.executeScript("document.querySelector('[aria-label=Grouping]').click()");
      await waitFor(async () => (await count()) === String(total) && !(await d.executeScript("return !!document.querySelector('.fl-group-header')")), 15000, "the one list with its count");
      const news = itemsOf("/news.xml");
      const shownNews = (await rows()).filter((id) => news.includes(id));
      assert.ok(shownNews.length > 0, "no item of the first feed in view");
      await d.findElement(By.css(`[data-testid=item-${shownNews[0]}]`)).click();
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-testid=feed-item-preview]')"), 10000, "the item's preview");
      await d.executeScript("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))",
        `[data-testid=feed-row-${feeds["/news.xml"]}]`);
      await clickButton(d, "Remove Feed…");
      const dialog = await waitFor(() => d.findElement(By.css("[role=dialog]")), 5000, "the remove dialog");
      await dialog.findElement(By.xpath(".//button[normalize-space(.)='Remove']")).click();
      total -= news.length;
      await waitFor(async () => (await rows()).every((id) => !news.includes(id)) && (await count()) === String(total), 3000, "the feed's items and count gone from the list").catch(async (e) => {
        throw new Error(`${e.message}; count ${await count()}, rows of the feed ${(await rows()).filter((id) => news.includes(id))}`);
      });
      assert.equal(await d.executeScript("return !!document.querySelector('[data-testid=feed-item-preview]')"), false, "the removed item still in the reader");
      await shot("feeds-removal-flat");

      // grouped, then two failing feeds removed together from the refresh errors
      await d.executeScript("document.querySelector('[aria-label=Grouping]').click()");
      await waitFor(async () => (await count()) === String(total) && (await d.executeScript("return !!document.querySelector('.fl-group-header')")), 15000, "the grouped list");
      srv.state.down = new Set(["/more.xml", "/extra.xml"]);
      await clickButton(d, "Refresh");
      const errors = await waitFor(() => d.findElement(By.css(".fl-error-count")), 20000, "the error count");
      await waitFor(async () => (await errors.getText()) === "2", 10000, "two refresh errors");
      await errors.click();
      await clickButton(d, "Remove All", "the errors dialog's Remove All", "//*[@role='dialog']");
      const gone = [...itemsOf("/more.xml"), ...itemsOf("/extra.xml")];
      total -= gone.length;
      await waitFor(async () => (await rows()).every((id) => !gone.includes(id)) && (await count()) === String(total), 3000, "both feeds' items and count gone from the grouped list").catch(async (e) => {
        throw new Error(`${e.message}; count ${await count()}`);
      });
      await waitFor(() => d.executeScript("return document.querySelectorAll('[data-testid^=feed-row-]').length === 1"), 5000, "one feed left in the sidebar");
      await shot("feeds-removal-grouped");
    } finally {
      await app.close();
      await srv.close();
    }
  },

  // The library's counts and the Activity widget follow the user's own
  // save, star and archive at once, without a change of view.
  async "library-counts"() {
    const srv = await feedServer();
    const app = await openApp();
    const d = app.driver;
    // keys as a person types them, into the focused window
    const typeKey = (key) => {
      const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Farrowlune$"], { encoding: "utf8" }).trim().split("\n")[0];
      execFileSync("xdotool", ["windowfocus", "--sync", id]);
      execFileSync("xdotool", ["key", "--window", id, key]);
    };
    const numbers = () => d.executeScript(`const badge = (f) => document.querySelector("[data-testid=filter-" + f + "] [data-testid=badge]")?.textContent ?? "0";
      const counter = (k) => document.querySelector("[data-testid=counter-" + k + "]")?.textContent ?? null;
      return { readLater: badge("readLater"), starred: badge("starred"), archived: badge("archived"),
        added: counter("added"), starredCounter: counter("starred"), archivedCounter: counter("archived") };`);
    const expectNumbers = async (want, what) => {
      const same = (a) => Object.keys(want).every((k) => a[k] === want[k]);
      await waitFor(async () => same(await numbers()), 3000, what).catch(async (e) => {
        throw new Error(`${e.message}; shown: ${JSON.stringify(await numbers())}, wanted ${JSON.stringify(want)}`);
      });
    };
    try {
      await openFeeds(d);
      const added = await invoke(d, "add_feed", { url: srv.url("/news.xml") });
      assert.ok("ok" in added, JSON.stringify(added));
      await waitFor(() => d.executeScript(`const apply = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Apply Updates");
        if (apply) apply.click();
        return document.querySelectorAll(arguments[0]).length === 3`, ITEM_ROW), 20000, "the feed's three items");
      // two items saved as Read Later from the feed view (R)
      for (const n of [3, 2]) {
        const row = await d.findElement(By.xpath(`//*[contains(@class,'fl-item-title') and normalize-space(.)='Story ${n}']/ancestor::button`));
        await d.executeScript("arguments[0].click()", row);
        await waitFor(() => d.executeScript("return !!document.querySelector('[data-testid=feed-item-preview]')"), 10000, `the preview of story ${n}`);
        typeKey("r");
        await waitFor(async () => (await invoke(d, "get_clip_count")).ok === (n === 3 ? 1 : 2), 20000, `story ${n} saved`);
        // without a provider the saved clip's summary asks for one: not this scenario's business
        await d.sleep(500);
        await d.executeScript("[...document.querySelectorAll('[role=dialog] button, [role=alertdialog] button')].find((b) => b.textContent.trim() === 'Dismiss')?.click()");
      }
      await clickButton(d, "Library", "the Library navigation");
      await waitFor(() => d.executeScript("return !!document.querySelector('[data-section=activity] .fl-side-section-head')"), 15000, "the Activity section");
      await d.executeScript("const h = document.querySelector('[data-section=activity] .fl-side-section-head'); if (h.getAttribute('aria-expanded') !== 'true') h.click()");
      await expectNumbers({ readLater: "2", starred: "0", archived: "0", added: "2", starredCounter: "0", archivedCounter: "0" }, "the saves counted");

      // star and archive one of them from the Read Later list (S, then E)
      const first = await waitFor(() => d.findElement(By.css("[data-testid=list-column] [data-clip-id]")), 10000, "a clip row");
      await d.executeScript("arguments[0].click()", first);
      typeKey("s");
      await expectNumbers({ readLater: "2", starred: "1", archived: "0", added: "2", starredCounter: "1", archivedCounter: "0" }, "the star counted");
      typeKey("e");
      await expectNumbers({ readLater: "1", starred: "1", archived: "1", added: "2", starredCounter: "1", archivedCounter: "1" }, "the archive counted");
      // the widget's All range shows the library's own numbers
      await d.executeScript("[...document.querySelectorAll('[data-testid=activity-widget] .fl-segmented button')].find((b) => b.textContent === 'All').click()");
      await expectNumbers({ readLater: "1", starred: "1", archived: "1", added: "2", starredCounter: "1", archivedCounter: "1" }, "the All range");
      if (process.env.E2E_SHOTS) {
        await d.sleep(400);
        fs.writeFileSync(`${process.env.E2E_SHOTS}/library-counts.png`, Buffer.from(await d.takeScreenshot(), "base64"));
      }
    } finally {
      await app.close();
      await srv.close();
    }
  },
};
