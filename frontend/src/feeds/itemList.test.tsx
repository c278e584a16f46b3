import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { FeedItem } from "../ipc/types";
import { AppStoreContext, createAppStore, type AppStore } from "../main-window/appState";
import { FeedStore } from "./feedStore";
import { FolderStore } from "./folderStore";
import { FeedListController, type ListParams } from "./itemList";
import { FeedItemList } from "./FeedItemList";
import { feed, item } from "./testData";

const params = (over: Partial<ListParams> = {}): ListParams => ({
  feedId: 0,
  folderId: null,
  unreadOnly: true,
  searchActive: false,
  searchText: "",
  filtersEnabled: false,
  sort: "time",
  direction: "desc",
  grouping: "none",
  feedOrder: [1, 2],
  scopeFeedIds: [1, 2],
  ...over,
});

const page = (from: number, n: number, over: Partial<FeedItem> = {}) => Array.from({ length: n }, (_, i) => item(from + i, over));
const listCalls = (core: FakeCore) => core.calls.filter((c) => c.cmd === "get_all_feed_items");

describe("item list data", () => {
  let core: FakeCore;
  let store: FeedStore;
  let list: FeedListController;
  beforeEach(() => {
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    store = new FeedStore({ feedViewShown: () => true });
    list = new FeedListController(store);
    list.start();
    core.on("get_latest_feed_item_timestamp", () => 1_700_000_000);
    core.on("get_feed_item_count", () => 45);
    core.on("get_feed_item_counts_by_feed", () => [{ feedId: 1, count: 45 }]);
  });
  afterEach(() => {
    list.stop();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  it("a short flat page ends the paging; a cursor pages on from the last item", async () => {
    core.on("get_all_feed_items", (a) => ((a.args as { cursorId?: number }).cursorId ? page(31, 12) : page(1, 30)));
    list.setParams(params());
    await flushPromises(20);
    expect(list.get().hasMore).toBe(true);
    await list.loadNextPage();
    const next = listCalls(core)[1].args.args as Record<string, unknown>;
    expect(next).toMatchObject({ offset: 0, cursorId: 30, cursorTs: item(30).publishedAt, limit: 30, grouping: "none" });
    expect(list.get().items).toHaveLength(42);
    expect(list.get().hasMore).toBe(false);
    await list.loadNextPage();
    expect(listCalls(core)).toHaveLength(2);
  });

  it("a grouped list pages by offset until the count is reached, dropping ids it holds", async () => {
    core.on("get_all_feed_items", (a) => {
      const off = (a.args as { offset: number }).offset;
      return off === 0 ? page(1, 30) : page(29, 17);
    });
    list.setParams(params({ grouping: "category", unreadOnly: false }));
    await flushPromises(20);
    expect(core.calls.find((c) => c.cmd === "get_feed_item_counts_by_feed")?.args).toEqual({ feedIds: [1, 2], unreadOnly: false, query: null, filtersEnabled: false });
    expect(list.get().hasMore).toBe(true);
    await list.loadNextPage();
    expect(listCalls(core)[1].args.args).toMatchObject({ offset: 30, feedOrderIds: [1, 2], grouping: "category" });
    expect(list.get().items).toHaveLength(45);
    expect(list.get().hasMore).toBe(false);
  });

  it("drops a first page that a newer scope overtook", async () => {
    let release!: () => void;
    core.on("get_all_feed_items", () => new Promise((r) => (release = () => r(page(1, 3)))));
    core.on("get_feed_items", () => page(100, 2));
    list.setParams(params());
    await flushPromises();
    const slow = release;
    list.setParams(params({ feedId: 9, scopeFeedIds: [9] }));
    await flushPromises(20);
    slow();
    await flushPromises(20);
    expect(list.get().items.map((i) => i.id)).toEqual([100, 101]);
  });

  it("new items show in a banner over a non-empty list and load directly into an empty one", async () => {
    let items = page(1, 3);
    core.on("get_all_feed_items", () => items);
    list.setParams(params());
    await flushPromises(20);
    core.fire("feed-fetched", { id: 1, insertedCount: 2 });
    items = page(1, 5);
    core.fire("feed-refresh-complete", { id: 0, totalInserted: 2, errors: [], truncatedFeeds: [] });
    await flushPromises(20);
    expect(list.get().banner).toEqual({ newCount: 2, scorePending: false });
    expect(list.get().items).toHaveLength(3);
    expect(listCalls(core)).toHaveLength(1);
    list.applyBanner();
    await flushPromises(20);
    expect(list.get().items).toHaveLength(5);
    expect(list.get().banner).toBeNull();

    items = [];
    list.setParams(params({ feedId: 0, unreadOnly: false }));
    await flushPromises(20);
    core.fire("feed-fetched", { id: 2, insertedCount: 4 });
    items = page(50, 4);
    core.fire("feed-refresh-complete", { id: 0, totalInserted: 4, errors: [], truncatedFeeds: [] });
    await flushPromises(20);
    expect(list.get().banner).toBeNull();
    expect(list.get().items.map((i) => i.id)).toEqual([50, 51, 52, 53]);
  });

  it("rolls back the marks that failed, in the list and in the sidebar counts", async () => {
    vi.useFakeTimers();
    try {
      core.on("get_all_feeds", () => [feed(1, { unreadCount: 10 })]);
      await store.loadFeeds();
      core.on("get_all_feed_items", () => page(1, 5));
      list.setParams(params());
      await vi.advanceTimersByTimeAsync(0);
      core.on("mark_feed_items_read", () => {
        throw new CoreError("disk I/O error");
      });
      core.on("mark_feed_item_read", (a) => {
        if (a.itemId === 2) throw new CoreError("nope");
        return null;
      });
      list.markScrolled([1, 2]);
      expect(store.get().feeds[0].unreadCount).toBe(8);
      expect(list.get().items.filter((i) => i.isRead).map((i) => i.id)).toEqual([1, 2]);
      await vi.advanceTimersByTimeAsync(250);
      expect(list.get().items.filter((i) => i.isRead).map((i) => i.id)).toEqual([1]);
      expect(store.get().feeds[0].unreadCount).toBe(9);
      expect(store.optimisticRead.has(2)).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("marks all read: without an age the unread-only list empties; with an age only older items go", async () => {
    core.on("get_all_feed_items", () => [item(1, { publishedAt: 1000 }), item(2, { publishedAt: Math.floor(Date.now() / 1000) })]);
    core.on("mark_all_feed_items_read", () => null);
    list.setParams(params());
    await flushPromises(20);
    await list.markAll(3600);
    expect(list.get().items.map((i) => i.id)).toEqual([2]);
    expect(core.calls.find((c) => c.cmd === "mark_all_feed_items_read")?.args).toEqual({
      args: { feedId: null, folderId: null, query: null, filtersEnabled: false, olderThanSecs: 3600 },
    });
    await list.markAll();
    expect(list.get().items).toEqual([]);
    expect(list.get().count).toBe(0);
  });

  it("a mark of the root group sends one call per feed of the group", async () => {
    core.on("get_all_feed_items", () => [item(1, { feedId: 1 }), item(2, { feedId: 2 })]);
    core.on("mark_all_feed_items_read", () => null);
    list.setParams(params({ unreadOnly: false, grouping: "category" }));
    await flushPromises(20);
    await list.markGroup({ kind: "root", feedIds: [1, 2] }, [1, 2]);
    expect(core.calls.filter((c) => c.cmd === "mark_all_feed_items_read").map((c) => (c.args.args as { feedId: number }).feedId)).toEqual([1, 2]);
    expect(list.get().items.every((i) => i.isRead)).toBe(true);
  });

  it("follows the clip events of its items", async () => {
    core.on("get_all_feed_items", () => page(1, 2));
    list.setParams(params());
    await flushPromises(20);
    core.fire("clip-added", { id: 77, feedItemId: 2, readLaterAt: 5, starredAt: null, archivedAt: null, publishedAt: null, interestScore: 0.5, isNew: true });
    expect(list.get().items[1]).toMatchObject({ clipId: 77, clip: { id: 77, readLaterAt: 5 } });
    core.fire("clip-updated", { id: 77, starredAt: 9 });
    expect(list.get().items[1].clip).toMatchObject({ readLaterAt: 5, starredAt: 9 });
    core.fire("clip-delete-pending", { id: 77, clipId: 77, expiresAt: 1 });
    expect(list.get().items[1].clipId).toBeNull();
    expect(list.get().items[1].clip).toBeUndefined();
  });
});

describe("item list view", () => {
  let core: FakeCore;
  let store: FeedStore;
  let app: AppStore;
  let controller: FeedListController;
  const heights = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight");
  const clientHeights = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");

  beforeAll(() => {
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
      configurable: true,
      get(this: HTMLElement) {
        if (this.dataset.index === undefined) return 0;
        return this.firstElementChild?.classList.contains("fl-group-header") ? 32 : 80;
      },
    });
    Object.defineProperty(HTMLElement.prototype, "clientHeight", {
      configurable: true,
      get(this: HTMLElement) {
        return this.dataset.testid === "feed-list-scroll" ? 400 : 0;
      },
    });
  });
  afterAll(() => {
    if (heights) Object.defineProperty(HTMLElement.prototype, "offsetHeight", heights);
    if (clientHeights) Object.defineProperty(HTMLElement.prototype, "clientHeight", clientHeights);
  });

  beforeEach(async () => {
    vi.useFakeTimers();
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    core.on("get_all_feeds", () => [feed(1, { unreadCount: 30 })]);
    core.on("get_all_feed_items", () => page(1, 30));
    core.on("get_latest_feed_item_timestamp", () => null);
    core.on("get_feed_item_count", () => 30);
    core.on("mark_feed_items_read", () => null);
    core.on("patch_ui_config", () => null);
    store = new FeedStore({ feedViewShown: () => true });
    await store.loadFeeds();
    controller = new FeedListController(store);
    app = createAppStore();
    app.set((s) => ({ mode: "feeds", uiConfig: { ...s.uiConfig, feedsGroupingMode: "none" } }));
  });
  afterEach(() => {
    controller.stop();
    removeFakeCore();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const mount = async () => {
    render(
      <AppStoreContext.Provider value={app}>
        <FeedItemList store={store} folders={new FolderStore()} controller={controller} />
      </AppStoreContext.Provider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
  };
  const scrollTo = async (top: number, waitMs = 40) => {
    const el = screen.getByTestId("feed-list-scroll");
    el.scrollTop = top;
    await act(async () => {
      fireEvent.scroll(el);
      await vi.advanceTimersByTimeAsync(waitMs);
    });
  };
  const markCalls = () => core.calls.filter((c) => c.cmd === "mark_feed_items_read").map((c) => c.args.itemIds);

  it("sends one mark for five items scrolled past within 250 ms", async () => {
    await mount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    for (const top of [15, 100, 180, 260, 340]) await scrollTo(top);
    expect(markCalls()).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(markCalls()).toEqual([[1, 2, 3, 4, 5]]);
    expect(screen.getByTestId("item-1").className).toContain("is-read");
  });

  it("marks nothing while scrolling up or just after the items were replaced", async () => {
    await mount();
    await scrollTo(400);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(600);
    });
    await scrollTo(200);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    expect(markCalls()).toEqual([]);
  });

  it("marks nothing with scroll marking switched off", async () => {
    app.set((s) => ({ appConfig: { ...s.appConfig, enableScrollMarkAsRead: false } }));
    await mount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    await scrollTo(300, 300);
    expect(markCalls()).toEqual([]);
  });

  it("a grouped list draws one header per group, not one per item", async () => {
    core.on("get_all_feeds", () => [feed(1, { unreadCount: 3 }), feed(2, { unreadCount: 3 })]);
    // neither feed is in a folder: one group, its items from both feeds
    core.on("get_all_feed_items", () => [1, 2, 3, 4, 5, 6].map((id) => item(id, { feedId: id % 2 ? 1 : 2 })));
    await store.loadFeeds();
    app.set((s) => ({ uiConfig: { ...s.uiConfig, feedsGroupingMode: "category" } }));
    await mount();
    const headers = [...document.querySelectorAll(".fl-group-header:not(.is-sticky)")].map((h) => h.textContent);
    expect(headers).toEqual(["Feeds without a folder"]);
    expect(document.querySelectorAll(".fl-item-row")).toHaveLength(6);
  });

  it("changing the sort resets the direction and reloads", async () => {
    app.set((s) => ({ uiConfig: { ...s.uiConfig, feedsSortDirection: "asc" } }));
    await mount();
    expect(listCalls(core).at(-1)?.args.args).toMatchObject({ sort: "time", sortDirection: "asc" });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Sort order" }));
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(listCalls(core).at(-1)?.args.args).toMatchObject({ sort: "score", sortDirection: "desc" });
    const patch = JSON.parse(core.calls.find((c) => c.cmd === "patch_ui_config")!.args.patchJson as string);
    expect(Object.keys(patch.entries).sort()).toEqual(["feedsSortDirection", "feedsSortOrder"]);
    expect(patch.entries.feedsSortDirection.value).toBe("desc");
  });

  // Feeds 1 and 2 with two items each; the core forgets a removed feed's
  // items and says so with "feed-removed", as it does.
  describe.each([["none"], ["category"]] as const)("removing feeds (grouping %s)", (grouping) => {
    let feeds: ReturnType<typeof feed>[];
    let items: FeedItem[];
    const forget = (ids: number[]) => {
      feeds = feeds.filter((f) => !ids.includes(f.id));
      items = items.filter((i) => !ids.includes(i.feedId));
      core.fire("feed-removed", { ids });
    };
    beforeEach(async () => {
      feeds = [feed(1, { unreadCount: 2 }), feed(2, { unreadCount: 2 })];
      items = [1, 2, 3, 4].map((id) => item(id, { feedId: id <= 2 ? 1 : 2 }));
      core.on("get_all_feeds", () => feeds);
      core.on("get_all_feed_items", () => items);
      core.on("get_feed_item_count", () => items.length);
      core.on("get_feed_item_counts_by_feed", (a) => (a.feedIds as number[]).map((feedId) => ({ feedId, count: items.filter((i) => i.feedId === feedId).length })));
      core.on("remove_feed", (a) => {
        forget([a.feedId as number]);
        return null;
      });
      core.on("remove_feeds_batch", (a) => {
        forget(a.feedIds as number[]);
        return (a.feedIds as number[]).length;
      });
      store.start();
      await store.loadFeeds();
      app.set((s) => ({ uiConfig: { ...s.uiConfig, feedsGroupingMode: grouping } }));
    });
    afterEach(() => store.stop());

    const shown = () => [...document.querySelectorAll(".fl-item-row")].map((r) => Number(r.getAttribute("data-testid")!.slice(5)));

    it.each([
      ["Remove Feed…", () => store.removeFeed(2)],
      ["the refresh errors' Remove All", () => store.removeFeeds([2, 9])],
      ["another window", async () => forget([2])],
    ])("after %s the list and its count drop the feed's items at once", async (_how, remove) => {
      await mount();
      expect(shown()).toEqual([1, 2, 3, 4]);
      expect(screen.getByTestId("item-count").textContent).toBe("4");
      await act(async () => {
        await remove();
        await vi.advanceTimersByTimeAsync(10);
      });
      expect(shown()).toEqual([1, 2]);
      expect(controller.get().items.map((i) => i.feedId)).toEqual([1, 1]);
      expect(screen.getByTestId("item-count").textContent).toBe("2");
      expect(store.get().feeds.map((f) => f.id)).toEqual([1]);
    });
  });
});
