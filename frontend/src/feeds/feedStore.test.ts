import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { Feed, RefreshReport } from "../ipc/types";
import { FeedStore } from "./feedStore";
import { feed } from "./testData";
import { refreshNotices } from "./refreshNotice";
import {
  AUTO_REFRESH_ENABLED_KEY,
  AUTO_REFRESH_INTERVAL_KEY,
  AUTO_REFRESH_LAST_AT_KEY,
  readAutoRefreshSettings,
  setAutoRefreshEnabled,
  startAutoRefresh,
} from "./autoRefresh";

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("feed store", () => {
  let core: FakeCore;
  let shown: boolean;
  let store: FeedStore;
  beforeEach(() => {
    core = installFakeCore();
    shown = true;
    store = new FeedStore({ feedViewShown: () => shown });
    store.start();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    store.stop();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  it.each([
    ["one feed", [2], (s: FeedStore) => s.removeFeed(2)],
    ["a batch", [2, 3], (s: FeedStore) => s.removeFeeds([2, 3])],
    ["another window", [2, 3], async () => core.fire("feed-removed", { ids: [2, 3] })],
  ])("a removed feed leaves the list at once, also behind the barrier: %s", async (_how, gone, remove) => {
    let feeds = [feed(1, { unreadCount: 1 }), feed(2, { unreadCount: 2 }), feed(3, { unreadCount: 3 })];
    core.on("get_all_feeds", () => feeds);
    core.on("remove_feed", () => null);
    core.on("remove_feeds_batch", (a) => (a.feedIds as number[]).length);
    await store.loadFeeds();
    core.fire("feed-fetched", { id: 1, insertedCount: 3 });
    core.fire("feed-refresh-complete", { id: 1, totalInserted: 3 });
    await flushPromises();
    expect(store.get().pendingFeeds).not.toBeNull();
    const left = [1, 2, 3].filter((id) => !gone.includes(id));
    feeds = left.map((id) => feed(id, { unreadCount: 4 }));
    await remove(store);
    await flushPromises();
    expect(store.get().feeds.map((f) => f.id)).toEqual(left);
    expect(store.get().pendingFeeds?.map((f) => f.id)).toEqual(left);
  });

  it("holds new lists back behind the barrier while the feed view is shown, until applied", async () => {
    let unread = 1;
    core.on("get_all_feeds", () => [feed(1, { unreadCount: unread })]);
    await store.loadFeeds();
    expect(store.get().feeds[0].unreadCount).toBe(1);

    core.fire("feed-fetched", { id: 1, insertedCount: 3 });
    unread = 4;
    core.fire("feed-refresh-complete", { id: 1, totalInserted: 3 });
    await flushPromises();
    expect(store.get().feeds[0].unreadCount).toBe(1);
    expect(store.get().pendingFeeds?.[0].unreadCount).toBe(4);

    // a read elsewhere while updates are pending stays pending too
    unread = 3;
    core.fire("feed-item-read", { feedItemId: 9 });
    await flushPromises();
    expect(store.get().feeds[0].unreadCount).toBe(1);
    expect(store.get().pendingFeeds?.[0].unreadCount).toBe(3);

    store.applyPendingUpdates();
    expect(store.get().feeds[0].unreadCount).toBe(3);
    expect(store.get().barrier).toBe(false);
    expect(store.get().pendingFeeds).toBeNull();

    // a refresh that inserted nothing updates at once
    unread = 2;
    core.fire("feed-refresh-complete", { id: 1, totalInserted: 0 });
    await flushPromises();
    expect(store.get().feeds[0].unreadCount).toBe(2);
  });

  it("shows every reply at once outside the feed view", async () => {
    shown = false;
    core.on("get_all_feeds", () => [feed(1, { unreadCount: 5 })]);
    core.fire("feed-fetched", { id: 1, insertedCount: 5 });
    core.fire("feed-refresh-complete", { id: 1, totalInserted: 5 });
    await flushPromises();
    expect(store.get().feeds[0].unreadCount).toBe(5);
    expect(store.get().pendingFeeds).toBeNull();
  });

  it("drops the older of two overlapping loads and a load begun before a read mark", async () => {
    const replies: ReturnType<typeof deferred<Feed[]>>[] = [];
    core.on("get_all_feeds", () => {
      const d = deferred<Feed[]>();
      replies.push(d);
      return d.promise;
    });
    const first = store.loadFeeds();
    const second = store.loadFeeds();
    await flushPromises();
    replies[1].resolve([feed(2)]);
    await second;
    replies[0].resolve([feed(1)]);
    await first;
    expect(store.get().feeds.map((f) => f.id)).toEqual([2]);

    core.on("mark_feed_items_read", () => null);
    const third = store.loadFeeds();
    await flushPromises();
    await store.markItemsRead([7]);
    replies[2].resolve([feed(3)]);
    await third;
    expect(store.get().feeds.map((f) => f.id)).toEqual([2]);
  });

  it("shares one refresh_all_feeds between the timer and the button, and awaits the matching reload", async () => {
    const call = deferred<RefreshReport>();
    core.on("refresh_all_feeds", () => call.promise);
    core.on("get_all_feeds", () => [feed(1, { unreadCount: 2 })]);
    const byTimer = store.refreshAll();
    const byButton = store.refreshAll();
    await flushPromises();
    core.fire("feed-refresh-complete", { id: 0, totalInserted: 0, errors: [], truncatedFeeds: [] });
    call.resolve({ totalInserted: 0, errors: [{ feedId: 1, error: "boom" }], truncatedFeeds: [] });
    const [a, b] = await Promise.all([byTimer, byButton]);
    expect(a).toBe(b);
    expect(core.count("refresh_all_feeds")).toBe(1);
    // the event's reload served the refresh: no second load
    expect(core.count("get_all_feeds")).toBe(1);
    expect(store.get().refreshErrors).toEqual([{ feedId: 1, error: "boom" }]);
    expect(store.get().feeds[0].unreadCount).toBe(2);

    // a rejected refresh reports nothing inserted and no errors
    core.on("refresh_all_feeds", () => {
      throw new CoreError("database is locked");
    });
    expect(await store.refreshAll()).toEqual({ totalInserted: 0, errors: [], truncatedFeeds: [] });
  });

  it("falls back to single marks when the list mark fails, reporting which ids failed", async () => {
    core.on("mark_feed_items_read", () => {
      throw new CoreError("disk I/O error");
    });
    core.on("mark_feed_item_read", (a) => {
      if (a.itemId === 5) throw new CoreError("no such item");
      return null;
    });
    expect(await store.markItemsRead([4, 5, 4, Number.NaN])).toEqual({ succeeded: [4], failed: [5] });
    expect(core.calls.filter((c) => c.cmd === "mark_feed_item_read").map((c) => c.args.itemId)).toEqual([4, 5]);
    expect(await store.markItemsRead([])).toEqual({ succeeded: [], failed: [] });
  });

  it("marks all read: zeroes the scope's counts at once and announces what it sent", async () => {
    core.on("get_all_feeds", () => [feed(1, { unreadCount: 3, folderId: 7 }), feed(2, { unreadCount: 4 })]);
    await store.loadFeeds();
    core.on("mark_all_feed_items_read", () => null);
    expect(await store.markAllRead({ feedId: 0, folderId: 7, query: "  " })).toBe(true);
    expect(store.get().feeds.map((f) => f.unreadCount)).toEqual([0, 4]);
    const sent = { feedId: null, folderId: 7, query: null, filtersEnabled: null, olderThanSecs: null };
    expect(core.calls.find((c) => c.cmd === "mark_all_feed_items_read")?.args).toEqual({ args: sent });
    expect(core.emitted.map((e) => e.event)).toEqual(["feed-all-read", "feed-updated"]);
    expect(core.emitted[0].payload).toEqual(sent);
  });

  it("drops removed feeds from the kept refresh errors", async () => {
    core.on("get_all_feeds", () => []);
    core.fire("feed-refresh-complete", {
      id: 0,
      totalInserted: 0,
      errors: [1, 2, 3].map((feedId) => ({ feedId, error: "gone" })),
      truncatedFeeds: [],
    });
    expect(store.get().refreshErrors).toHaveLength(3);
    core.fire("feed-removed", { ids: [2] });
    expect(store.get().refreshErrors.map((e) => e.feedId)).toEqual([1, 3]);
  });
});

describe("refresh notices", () => {
  const report = (totalInserted: number, errors: number, truncated: number): RefreshReport => ({
    totalInserted,
    errors: Array.from({ length: errors }, (_, i) => ({ feedId: i + 1, error: "x" })),
    truncatedFeeds: Array.from({ length: truncated }, (_, i) => i + 1),
  });
  it.each([
    [report(4, 0, 1), true, ["1 feed reached max items limit|Adjust the limit in Settings > Feeds if needed.", "Refreshed all feeds|Found 4 new items."]],
    [report(0, 0, 2), true, ["2 feeds reached max items limit|Adjust the limit in Settings > Feeds if needed.", "Feeds are up to date|"]],
    [report(2, 1, 0), true, ["Feed refresh completed with 1 error|Found 2 new items, but some feeds failed."]],
    [report(0, 3, 0), true, ["Feed refresh completed with 3 errors|Could not update the feed."]],
    [report(0, 1, 0), false, ["Failed to refresh feed|Could not update the feed."]],
    [report(5, 1, 0), false, ["Failed to refresh feed|Found 5 new items, but some feeds failed."]],
    [report(3, 0, 0), false, ["Refreshed feed|Found 3 new items."]],
    [report(0, 0, 0), false, ["Feed is up to date|"]],
    [report(0, 0, 0), true, ["Feeds are up to date|"]],
  ])("%j (all feeds: %s)", (r, all, want) => {
    expect(refreshNotices(r, all).map((n) => `${n.message}|${n.description ?? ""}`)).toEqual(want);
  });
  it("keeps the error and truncation notices up for 5 seconds", () => {
    expect(refreshNotices(report(0, 2, 1), true).map((n) => n.durationMs)).toEqual([5000, 5000]);
  });
});

describe("auto-refresh timer", () => {
  const MIN = 60_000;
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore();
    vi.useFakeTimers();
    vi.setSystemTime(100 * MIN);
    localStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
    removeFakeCore();
    localStorage.clear();
  });

  const settings = (lastAgoMin: number) => {
    localStorage.setItem(AUTO_REFRESH_ENABLED_KEY, "true");
    localStorage.setItem(AUTO_REFRESH_INTERVAL_KEY, String(30 * MIN));
    localStorage.setItem(AUTO_REFRESH_LAST_AT_KEY, String(Date.now() - lastAgoMin * MIN));
  };
  const empty = (): RefreshReport => ({ totalInserted: 0, errors: [], truncatedFeeds: [] });

  it.each([
    [20, 10 * MIN],
    [40, 0],
  ])("last attempt %i min ago: the first run comes after %i ms", async (ago, due) => {
    settings(ago);
    const refresh = vi.fn(async () => empty());
    const stop = startAutoRefresh(refresh, () => {});
    if (due > 0) {
      await vi.advanceTimersByTimeAsync(due - 1);
      expect(refresh).not.toHaveBeenCalled();
    }
    await vi.advanceTimersByTimeAsync(1);
    expect(refresh).toHaveBeenCalledTimes(1);
    stop();
  });

  it("a failed run records its attempt, and the next one waits a full interval", async () => {
    settings(40);
    const refresh = vi.fn(async (): Promise<RefreshReport> => {
      throw new Error("offline");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const stop = startAutoRefresh(refresh, () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(Number(localStorage.getItem(AUTO_REFRESH_LAST_AT_KEY))).toBe(Date.now());
    await vi.advanceTimersByTimeAsync(30 * MIN - 1);
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(refresh).toHaveBeenCalledTimes(2);
    stop();
  });

  it("a button press during the timer's refresh sends no second refresh_all_feeds", async () => {
    settings(40);
    let finish!: (r: RefreshReport) => void;
    core.on("refresh_all_feeds", () => new Promise<RefreshReport>((r) => (finish = r)));
    core.on("get_all_feeds", () => []);
    const store = new FeedStore({ feedViewShown: () => true });
    const notices: RefreshReport[] = [];
    const stop = startAutoRefresh(() => store.refreshAll(), (r) => notices.push(r));
    await vi.advanceTimersByTimeAsync(0);
    expect(core.count("refresh_all_feeds")).toBe(1);
    const byButton = store.refreshAll();
    await vi.advanceTimersByTimeAsync(0);
    finish(empty());
    await byButton;
    await vi.advanceTimersByTimeAsync(0);
    expect(core.count("refresh_all_feeds")).toBe(1);
    expect(notices).toHaveLength(1);
    stop();
  });

  it("switching it off stops the timer and is announced to all windows", async () => {
    settings(20);
    const refresh = vi.fn(async () => empty());
    const stop = startAutoRefresh(refresh, () => {});
    setAutoRefreshEnabled(false);
    await vi.advanceTimersByTimeAsync(60 * MIN);
    expect(refresh).not.toHaveBeenCalled();
    expect(core.emitted).toEqual([{ event: "farrowlune:feed-auto-refresh-settings-changed", payload: { enabled: false } }]);
    stop();
  });

  it("reads absent or unreadable values as their defaults", () => {
    localStorage.setItem(AUTO_REFRESH_INTERVAL_KEY, "soon");
    expect(readAutoRefreshSettings()).toEqual({ enabled: false, intervalMs: 1_800_000, lastAt: 0 });
  });
});
