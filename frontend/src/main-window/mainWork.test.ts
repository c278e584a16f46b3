import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, removeFakeCore, flushPromises, type FakeCore } from "../test/fakeCore";
import { defaultAppSettings } from "../settings/appConfig";
import { resetSettingsStoreForTests } from "../settings/store";
import { createAppStore } from "./appState";
import { startMainWindowWork } from "./startupWork";

let core: FakeCore;
let stop: () => void;

function start(app = defaultAppSettings()) {
  core = installFakeCore();
  core.on("get_app_config", () => app);
  core.on("get_ui_config", () => JSON.stringify({ listWidth: 520, isSidebarOpen: false }));
  core.on("consume_pending_deep_link", () => null);
  core.on("consume_pending_notification_clip", () => null);
  core.on("get_ai_queue_snapshot", () => ({ jobs: [] }));
  core.on("get_library_search_index_status", () => ({}));
  core.on("cleanup_expired_cache", () => 0);
  core.on("send_notification", () => null);
  core.on("open_settings_window", () => null);
  core.on("get_clip", (a) => ({ id: a.clipId }));
  const store = createAppStore();
  stop = startMainWindowWork(store);
  return store;
}

beforeEach(() => {
  resetSettingsStoreForTests();
  window.localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  stop?.();
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeCore();
});

describe("main window start-up work", () => {
  it("loads both settings into the state and reloads them on another window's change only", async () => {
    const store = start({ ...defaultAppSettings(), uiLanguage: "ja" });
    await flushPromises(20);
    expect(store.get()).toMatchObject({ appConfigLoaded: true, listWidth: 520, isSidebarOpen: false, aiQueue: { jobs: [] } });
    expect(document.documentElement.lang).toBe("ja");
    expect(core.count("cleanup_expired_cache")).toBe(1);
    core.fire("config-changed", { source: "app", windowLabel: "main" });
    await flushPromises(20);
    expect(core.count("get_app_config")).toBe(1);
    core.fire("config-changed", { source: "app", windowLabel: "settings" });
    await flushPromises(20);
    expect(core.count("get_app_config")).toBe(2);
    expect(core.count("get_ui_config")).toBe(2);
  });

  it("stores the proxy port and tells the page; opens settings on request", async () => {
    start();
    const seen: unknown[] = [];
    window.addEventListener("local-proxy-port-updated", (e) => seen.push((e as CustomEvent).detail));
    core.fire("local-proxy-port", 51234);
    core.fire("open-settings", null);
    await flushPromises();
    expect(window.localStorage.getItem("localProxyPort")).toBe("51234");
    expect(seen).toEqual([51234]);
    expect(core.calls.find((c) => c.cmd === "open_settings_window")!.args).toEqual({ tab: null, expand: null });
  });

  it("a deep-link event searches the library and ends the polling", async () => {
    vi.useFakeTimers();
    const store = start();
    await vi.advanceTimersByTimeAsync(600);
    core.fire("deep-link-search", "llm agents");
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.count("consume_pending_deep_link")).toBe(2);
    expect(store.get()).toMatchObject({ mode: "library", searchOpen: true, searchQuery: "llm agents" });
  });

  it("notifies about new clips and sums a refresh's new items per feed", async () => {
    start();
    await flushPromises(20);
    core.fire("clip-added", { id: 4, title: "", isNew: true });
    core.fire("clip-added", { id: 5, title: "Old", isNew: false });
    core.fire("feed-refresh-complete", {});
    core.fire("feed-fetched", { feedId: 1, insertedCount: 3 });
    core.fire("feed-refresh-complete", {});
    core.fire("feed-fetched", { feedId: 1, insertedCount: 2 });
    core.fire("feed-fetched", { feedId: 2, insertedCount: 0 });
    core.fire("feed-fetched", { feedId: 3, insertedCount: 4 });
    core.fire("feed-refresh-complete", {});
    await flushPromises();
    expect(core.calls.filter((c) => c.cmd === "send_notification").map((c) => c.args)).toEqual([
      { title: "📌 Clip Saved", body: "New clip saved", clipId: 4 },
      { title: "📰 Feeds Updated", body: "3 new article(s) added", clipId: null },
      { title: "📰 Feeds Updated", body: "6 new article(s) from 2 feeds", clipId: null },
    ]);
  });

  it("sends nothing when the switches are off", async () => {
    start({ ...defaultAppSettings(), notifyOnClipAdded: false, notifyOnFeedRefreshed: false });
    await flushPromises(20);
    core.fire("clip-added", { id: 4, title: "x", isNew: true });
    core.fire("feed-fetched", { insertedCount: 3 });
    core.fire("feed-refresh-complete", {});
    await flushPromises();
    expect(core.count("send_notification")).toBe(0);
  });

  it("tracks which clips are being summarised", async () => {
    const store = start();
    core.fire("summary-started", { id: 3 });
    core.fire("summary-started", { id: 4 });
    core.fire("clip-summary-generated", { id: 3, summary: "s" });
    expect(store.get().summaryLoading).toEqual([4]);
  });

  it("opens a clip from the notification event and then takes the pending one", async () => {
    const store = start();
    await flushPromises(20);
    core.fire("notification-open-clip", 12);
    await flushPromises(20);
    expect(store.get()).toMatchObject({ mode: "library", selectedClipId: 12 });
    expect(core.count("consume_pending_notification_clip")).toBe(2);
  });
});
