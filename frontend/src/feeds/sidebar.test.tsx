import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { Feed, FeedFolder } from "../ipc/types";
import { AppStoreContext, createAppStore, type AppStore } from "../main-window/appState";
import { resetSettingsStoreForTests } from "../settings/store";
import { FeedStore } from "./feedStore";
import { FolderStore } from "./folderStore";
import { FeedSidebar } from "./FeedSidebar";
import { badgeText, buildFeedTree, feedLabel, type TreeOptions } from "./sidebarTree";
import { feed } from "./testData";

const folder = (id: number, name: string): FeedFolder => ({ id, name, createdAt: 1 });
const plain: TreeOptions = { searching: false, filtersOn: false, filteredCounts: {}, unreadOnly: false };

describe("sidebar tree", () => {
  it("orders titles by number value, ignoring case, then by id", () => {
    const feeds = [feed(3, { title: "Feed 10" }), feed(1, { title: "feed 2" }), feed(2, { title: "Feed 1" }), feed(4, { title: "Feed 1" })];
    expect(buildFeedTree(feeds, [], plain).rootFeeds.map((f) => f.title)).toEqual(["Feed 1", "Feed 1", "feed 2", "Feed 10"]);
    expect(buildFeedTree(feeds, [], plain).feedOrder).toEqual([2, 4, 1, 3]);
  });

  it("labels a feed without a title by its host", () => {
    expect(feedLabel(feed(1, { title: null, url: "https://blog.example.org/rss" }))).toBe("blog.example.org");
    expect(feedLabel(feed(1, { title: null, url: "not a url" }))).toBe("not a url");
  });

  it.each([
    [0, null],
    [-2, null],
    [7, "7"],
    [999, "999"],
    [1234, "999+"],
  ])("badge for %i reads %j", (n, text) => {
    expect(badgeText(n)).toBe(text);
  });

  it("with the rules on, counts only what the rules let through", () => {
    const feeds = [feed(1, { unreadCount: 5, folderId: 9 }), feed(2, { unreadCount: 3, folderId: 9 })];
    const tree = buildFeedTree(feeds, [folder(9, "News")], { ...plain, filtersOn: true, filteredCounts: { 2: 1 } });
    expect(tree.folders[0].badge).toBe(1);
    expect(tree.allBadge).toBe(1);
  });

  it("with unread-only, keeps an empty folder and hides one whose feeds are all read", () => {
    const feeds = [feed(1, { folderId: 1 }), feed(2, { folderId: 2, unreadCount: 4 }), feed(3, { folderId: 2 }), feed(4)];
    const tree = buildFeedTree(feeds, [folder(1, "All read"), folder(2, "Some unread"), folder(3, "Empty")], { ...plain, unreadOnly: true });
    expect(tree.folders.map((n) => n.folder.name)).toEqual(["Empty", "Some unread"]);
    expect(tree.folders[1].feeds.map((f) => f.id)).toEqual([2]);
    expect(tree.rootFeeds).toEqual([]);
  });

  it("while searching, shows only feeds and folders with hits", () => {
    const feeds = [feed(1, { searchHitCount: 2, folderId: 1 }), feed(2, { searchHitCount: 0, folderId: 2, unreadCount: 9 })];
    const tree = buildFeedTree(feeds, [folder(1, "A"), folder(2, "B")], { ...plain, searching: true, filtersOn: true });
    expect(tree.folders.map((n) => [n.folder.name, n.badge])).toEqual([["A", 2]]);
  });
});

describe("feed sidebar", () => {
  let core: FakeCore;
  let store: FeedStore;
  let folders: FolderStore;
  let app: AppStore;

  beforeEach(async () => {
    core = installFakeCore();
    resetSettingsStoreForTests();
    vi.spyOn(console, "error").mockImplementation(() => {});
    core.on("get_all_feeds", () => [feed(1, { title: "Alpha", folderId: 10, unreadCount: 3 }), feed(2, { title: "Beta", unreadCount: 1200 })]);
    core.on("get_feed_folders", () => [folder(10, "Tech"), folder(11, "Later")]);
    core.on("get_feed_filter_rules", () => []);
    core.on("move_feed_to_folder", () => true);
    store = new FeedStore({ feedViewShown: () => true });
    folders = new FolderStore();
    app = createAppStore();
    app.set((s) => ({ uiConfig: { ...s.uiConfig, expandedFolderIds: [10] } }));
    await store.loadFeeds();
    await folders.load();
  });
  afterEach(() => {
    removeFakeCore();
    vi.restoreAllMocks();
  });

  const mount = () =>
    render(
      <AppStoreContext.Provider value={app}>
        <FeedSidebar store={store} folders={folders} />
      </AppStoreContext.Provider>,
    );

  it("shows the tree with badges; a drop on the feed's own folder sends nothing", async () => {
    mount();
    expect(within(screen.getByTestId("feed-row-2")).getByTestId("badge").textContent).toBe("999+");
    expect(within(screen.getByTestId("folder-10")).getAllByTestId("badge")[0].textContent).toBe("3");

    const row = screen.getByTestId("feed-row-1");
    fireEvent.dragStart(row);
    fireEvent.drop(screen.getByTestId("folder-10"));
    await flushPromises();
    expect(core.count("move_feed_to_folder")).toBe(0);

    fireEvent.dragStart(row);
    fireEvent.drop(screen.getByTestId("folder-11"));
    await flushPromises();
    fireEvent.dragStart(screen.getByTestId("feed-row-2"));
    fireEvent.drop(screen.getByTestId("feed-root"));
    await flushPromises();
    expect(core.calls.filter((c) => c.cmd === "move_feed_to_folder").map((c) => c.args)).toEqual([{ feedId: 1, folderId: 11 }]);
  });

  it("puts the scroll-mark switch back when the settings write fails", async () => {
    core.on("plugin:store|set", () => {
      throw new CoreError("disk full");
    });
    mount();
    const sw = screen.getByRole("switch", { name: "Mark as Read on Scroll" });
    expect(sw.getAttribute("aria-checked")).toBe("true");
    await act(async () => {
      fireEvent.click(sw);
      await flushPromises(30);
    });
    expect(app.get().appConfig.enableScrollMarkAsRead).toBe(true);
    expect(sw.getAttribute("aria-checked")).toBe("true");
    expect(console.error).toHaveBeenCalledWith("Failed to update scroll mark as read config:", expect.anything());
  });

  it("searches after the debounce and clears on Escape", async () => {
    vi.useFakeTimers();
    try {
      mount();
      const box = screen.getByRole("searchbox");
      fireEvent.change(box, { target: { value: "rust" } });
      expect(core.calls.filter((c) => c.cmd === "get_all_feeds")).toHaveLength(1);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(300);
      });
      expect(core.calls.filter((c) => c.cmd === "get_all_feeds").at(-1)?.args).toEqual({ query: "rust", unreadOnly: true });
      fireEvent.keyDown(box, { key: "Escape" });
      await act(async () => {
        await flushPromises();
      });
      expect(store.get().searchActive).toBe(false);
      expect((box as HTMLInputElement).value).toBe("");
      expect(core.calls.filter((c) => c.cmd === "get_all_feeds").at(-1)?.args).toEqual({ query: null, unreadOnly: null });
    } finally {
      vi.useRealTimers();
    }
  });

  it("deleting the selected folder selects all feeds", async () => {
    core.on("delete_feed_folder", () => true);
    store.selectScope({ feedId: 0, folderId: 10 });
    mount();
    fireEvent.click(within(screen.getByTestId("folder-10")).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await act(async () => {
      await flushPromises(20);
    });
    expect(core.calls.find((c) => c.cmd === "delete_feed_folder")?.args).toEqual({ folderId: 10 });
    expect(store.get().scope).toEqual({ feedId: 0, folderId: null });
  });

  it("a feed's menu removes it after asking; the selected feed's removal selects all feeds", async () => {
    core.on("remove_feed", () => null);
    store.selectScope({ feedId: 2, folderId: null });
    mount();
    fireEvent.contextMenu(screen.getByTestId("feed-row-2"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Remove Feed…" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Remove Beta? Its items are deleted; clips saved from it stay in the library.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(core.count("remove_feed")).toBe(0);

    fireEvent.click(screen.getAllByRole("button", { name: "Feed actions" })[1]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Remove Feed…" }));
    core.on("get_all_feeds", () => [feed(1, { title: "Alpha", folderId: 10, unreadCount: 3 })]);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove" }));
    await act(async () => {
      await flushPromises(20);
    });
    expect(core.calls.filter((c) => c.cmd === "remove_feed").map((c) => c.args)).toEqual([{ feedId: 2 }]);
    expect(screen.queryByTestId("feed-row-2")).toBeNull();
    expect(store.get().scope).toEqual({ feedId: 0, folderId: null });
  });

  it("offers the add-feed dialog from the empty state", async () => {
    store.state.set({ feeds: [] as Feed[] });
    mount();
    fireEvent.click(within(screen.getByTestId("feeds-empty")).getByRole("button", { name: "Add Feed" }));
    expect(screen.getByRole("dialog", { name: "Add Feed" })).toBeTruthy();
  });
});
