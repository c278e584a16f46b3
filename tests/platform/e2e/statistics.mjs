// End-to-end scenarios of the statistics views: the sidebar's activity
// widget and the statistics window over a library written by the headless
// driver, in the real windows.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { driver, finishFirstRunGuide, invoke, openApp, waitFor } from "./harness.mjs";

const REPO = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");

// The embedding tests' small random-weight model, laid out as the model
// cache the application reads (HF_HOME) before anything starts.
function installModelFixture() {
  const hf = path.join(process.env.HOME, "hf");
  const model = path.join(hf, "models--intfloat--multilingual-e5-small");
  execFileSync("/usr/bin/python3", [path.join(REPO, "tests/embeddings/make_fixture.py"), "model", path.join(model, "snapshots", "0123abcdef")]);
  fs.mkdirSync(path.join(model, "refs"), { recursive: true });
  fs.writeFileSync(path.join(model, "refs", "main"), "0123abcdef");
  process.env.HF_HOME = hf;
}

// A provider in the OpenAI dialect that names every cluster it is asked
// about (by the ids in the prompt) and answers anything else with a persona.
function namingProvider(names) {
  const asked = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const prompt = JSON.parse(body || "{}").messages?.map((m) => m.content).join("\n") ?? "";
      let content;
      if (prompt.includes("Below are multiple clusters")) {
        const ids = [...prompt.matchAll(/"id":"([^"]+)"/g)].map((m) => m[1]);
        asked.push(ids);
        content = JSON.stringify(ids.map((id, i) => ({ id, ...names[i % names.length] })));
      } else {
        content = JSON.stringify({ persona: "A curious reader.", tagline: "Reads widely" });
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ id: "n1", choices: [{ index: 0, message: { role: "assistant", content } }], usage: { prompt_tokens: 10, completion_tokens: 20, total_tokens: 30 } }));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, asked, port: server.address().port })));
}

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

  // Sixteen Read Later clips clustered by the real core with the fixture
  // model, named by a loopback provider: the list shows named sections
  // (text only, whatever the model wrote) and the sidebar their index.
  async "library-clusters"() {
    const { app, provider } = await clusteredLibrary([
      { label: "Energy <b>notes</b>", emoji: "Article", description: "Power from sun and wind." },
      { label: "Kitchen", emoji: "🧠", description: "Bread and pasta." },
      { label: "Odd icon", emoji: "constructor", description: "" },
    ]);
    const d = app.driver;
    try {
      const heads = await namedSections(d, provider, "Energy");
      assert.ok(heads.some((t) => t.includes("Energy <b>notes</b>")), `the label as text: ${JSON.stringify(heads)}`);
      assert.equal(await d.executeScript("return document.querySelectorAll('.fl-cluster-section-head b').length"), 0);
      const index = await d.executeScript("return [...document.querySelectorAll('[data-testid=cluster-index] .fl-nav-label')].map((l) => l.textContent)");
      assert.ok(index.some((t) => t.includes("Energy")), `the sidebar index: ${JSON.stringify(index)}`);
      const shown = await d.executeScript("return document.querySelectorAll('[data-testid=cluster-list] [data-clip-id]').length");
      assert.equal(shown, 16);
      await shot(d, "library-clusters");
    } finally {
      await app.close();
      provider.server.close();
    }
  },

  // Icon names as the model writes them, the icon set's older names among
  // them, and the core's own fallback name: each section and index entry
  // draws that icon, none the default circle.
  async "library-cluster-icons"() {
    const { app, provider } = await clusteredLibrary([
      { label: "Sea", emoji: "Waves", description: "Tides." },
      { label: "City", emoji: "Building2", description: "Streets." },
      { label: "Farm", emoji: "Wheat", description: "Fields." },
    ]);
    const d = app.driver;
    const icons = { Sea: "lucide-waves-horizontal", City: "lucide-building-complex", Farm: "lucide-wheat", Unknown: "lucide-circle-question-mark" };
    const drawn = (css) => d.executeScript(`return [...document.querySelectorAll(${JSON.stringify(css)})].map((h) => [h.textContent.trim(),
      [...(h.querySelector("svg")?.classList ?? [])].filter((c) => c.startsWith("lucide-") || c === "fl-muted").join(" ")])`);
    try {
      await namedSections(d, provider, "Sea");
      const sections = await waitFor(async () => {
        const got = await drawn(".fl-cluster-section-head");
        return got.every(([, cls]) => cls !== "") ? got : null;
      }, 10000, "the sections' icons");
      const entries = await drawn("[data-testid=cluster-index] li");
      const named = (list) => list.filter(([text]) => !/^(New|Others)/.test(text));
      for (const [text, cls] of [...named(sections), ...named(entries)]) {
        const label = Object.keys(icons).find((l) => text.startsWith(l));
        assert.ok(label, `an unexpected section: ${text}`);
        assert.ok(cls.split(" ").includes(icons[label]) && !cls.includes("fl-muted"), `${text}: drawn ${cls}`);
      }
      assert.ok(named(sections).some(([t]) => t.startsWith("Sea")) && named(sections).some(([t]) => t.startsWith("City")), JSON.stringify(sections));
      await shot(d, "library-cluster-icons");
    } finally {
      await app.close();
      provider.server.close();
    }
  },
};

// Sixteen Read Later clips on four topics, the fixture model and a naming
// provider in place before the window opens, so the first clustering
// request names the clusters.
async function clusteredLibrary(names) {
  installModelFixture();
  const provider = await namingProvider(names);
  const topics = [
    ["Solar panels", "Solar panels turn sunlight into electricity on rooftops."],
    ["Wind farms", "Wind turbines spin offshore and make power."],
    ["Bread baking", "Sourdough bread needs flour, water and time."],
    ["Fresh pasta", "Fresh pasta is rolled thin and cut by hand."],
  ];
  const adds = topics.flatMap(([t, b], i) => [1, 2, 3, 4].map((k) => ({ cmd: "add_clip", args: { url: `https://example.org/c/${i}-${k}`, title: `${t} ${k}`, markdown: `${b} ${b}` } })));
  const ids = driver(adds);
  driver(ids.map((id) => ({ cmd: "toggle_read_later", args: { clipId: id } })));
  const store = `${process.env.XDG_DATA_HOME}/Farrowlune/settings.json`;
  fs.mkdirSync(path.dirname(store), { recursive: true });
  fs.writeFileSync(store, JSON.stringify({
    llmConfig: {
      providers: [{ id: "fake", name: "Fake", type: "openai", apiFormat: null, endpoint: `http://127.0.0.1:${provider.port}/v1`, apiKey: "test-key", model: "fake-model", availableModels: null, modelsLastFetched: null, createdAt: 0, updatedAt: 0 }],
      activeProviderId: "fake",
    },
  }));
  const app = await openApp();
  try {
    await finishFirstRunGuide(app.driver);
    await waitFor(() => app.driver.executeScript("return !!document.querySelector('[data-testid=cluster-list]')"), 15000, "the cluster view");
  } catch (e) {
    await app.close();
    provider.server.close();
    throw e;
  }
  return { app, provider };
}

// The heads of the named sections, once one carries `label`.
async function namedSections(d, provider, label) {
  const named = () => d.executeScript("return [...document.querySelectorAll('[data-testid^=cluster-section-cluster-] .fl-cluster-section-head')].map((h) => h.textContent)");
  await waitFor(async () => (await named()).some((t) => t.includes(label)), 60000, "the named clusters").catch(async (e) => {
    throw new Error(`${e.message}; sections: ${JSON.stringify(await named())}; asked: ${JSON.stringify(provider.asked)}`);
  });
  return named();
}
