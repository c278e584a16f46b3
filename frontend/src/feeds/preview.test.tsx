import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { AppStoreContext, createAppStore, type AppStore } from "../main-window/appState";
import { currentToasts, resetToastsForTests } from "../ui/toast";
import { FeedStore } from "./feedStore";
import { FeedItemPreview, FeedReaderSlot, faviconUrl, siteName } from "./FeedItemPreview";
import { FeedListController } from "./itemList";
import { item } from "./testData";

describe("site name", () => {
  it.each([
    ["https://www.example.com/a", "example.com"],
    ["https://blog.example.com/a", "blog.example.com"],
    ["https://www.google.com/url?rct=j&url=https://www.news.example/story&ct=ga", "news.example"],
    ["https://google.com/url?q=x", "google.com"],
    ["not an address", "not an address"],
  ])("%s → %s", (url, want) => {
    expect(siteName(url)).toBe(want);
  });
  it("asks the favicon service for 32 px icons", () => {
    expect(faviconUrl("news.example")).toBe("https://www.google.com/s2/favicons?domain=news.example&sz=32");
  });
});

describe("item preview", () => {
  let core: FakeCore;
  let store: FeedStore;
  let app: AppStore;
  beforeEach(() => {
    core = installFakeCore();
    store = new FeedStore({ feedViewShown: () => true });
    app = createAppStore();
    app.set({ mode: "feeds" });
    resetToastsForTests();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    resetToastsForTests();
    vi.restoreAllMocks();
  });
  const mount = (node: React.ReactNode) => render(<AppStoreContext.Provider value={app}>{node}</AppStoreContext.Provider>);

  it("renders the summary sanitised and sends its links to the browser opener", async () => {
    core.on("open_url_in_browser", () => null);
    mount(
      <FeedItemPreview
        store={store}
        item={item(1, { summary: `<p>Hello <a href="https://site.example/x">there</a> <a href="javascript:alert(1)">bad</a></p><img src=x onerror="alert(1)"><script>alert(2)</script>` })}
      />,
    );
    const summary = screen.getByTestId("preview-summary");
    expect(summary.innerHTML).toBe(`<p>Hello <a href="https://site.example/x" target="_blank" rel="noopener noreferrer">there</a> <a>bad</a></p><img>`);
    await act(async () => {
      fireEvent.click(screen.getByText("there"));
      fireEvent.click(screen.getByText("bad"));
      await flushPromises();
    });
    expect(core.calls.filter((c) => c.cmd === "open_url_in_browser").map((c) => c.args)).toEqual([{ url: "https://site.example/x" }]);
  });

  it("tells the user when no browser could be started", async () => {
    core.on("open_url_in_browser", () => {
      throw new CoreError("Failed to open URL: xdg-open exited with 3");
    });
    mount(<FeedItemPreview store={store} item={item(1, { summary: `<a href="https://site.example/x">there</a>` })} />);
    await act(async () => {
      fireEvent.click(screen.getByText("there"));
      await flushPromises();
    });
    expect(currentToasts().map((t) => t.message)).toContain("No web browser could open https://site.example/x.");
  });

  it("says when there is no summary, and hides a favicon that fails", () => {
    mount(<FeedItemPreview store={store} item={item(1, { summary: "" })} />);
    expect(screen.getByText("No summary available.")).toBeTruthy();
    const img = screen.getByTitle("Open example.com").querySelector("img")!;
    fireEvent.error(img);
    expect(screen.getByTitle("Open example.com").querySelector("img")).toBeNull();
  });

  it("shows an audio player for an audio item", () => {
    mount(<FeedItemPreview store={store} item={item(1, { mediaUrl: "https://cdn.example/e.mp3", mediaType: "audio/mpeg" })} />);
    expect(screen.getByTestId("audio-player").getAttribute("src")).toBe("https://cdn.example/e.mp3");
  });

  it("saves on R, and shows Fetching... while a save of the item runs anywhere", async () => {
    core.on("fetch_webpage", () => new Promise(() => {}));
    mount(<FeedItemPreview store={store} item={item(4)} />);
    act(() => store.setFetching(4, true));
    const button = screen.getByRole("button", { name: "Fetching..." }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    act(() => store.setFetching(4, false));
    await act(async () => {
      fireEvent.keyDown(window, { key: "r" });
      await flushPromises();
    });
    expect(core.calls.find((c) => c.cmd === "fetch_webpage")?.args).toEqual({ url: "https://example.com/a/4" });
    expect(screen.getByRole("button", { name: "Fetching..." })).toBeTruthy();
  });

  it("a failed save opens the failure dialog state", async () => {
    core.on("fetch_webpage", () => {
      throw new CoreError("CONTENT_FETCH_RESTRICTED: X (Twitter) does not allow direct fetching. Opening the original link is recommended.");
    });
    mount(<FeedItemPreview store={store} item={item(4)} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Read Later/ }));
      await flushPromises(20);
    });
    expect(store.get().saveFailure?.url).toBe("https://example.com/a/4");
    expect(console.error).toHaveBeenCalledWith("Failed to fetch and save", expect.anything());
  });

  it("marks the item unread from the menu", async () => {
    core.on("mark_feed_item_unread", () => null);
    mount(<FeedItemPreview store={store} item={item(6, { isRead: true })} />);
    fireEvent.click(screen.getByRole("button", { name: "More actions" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("menuitem", { name: "Mark as unread" }));
      await flushPromises();
    });
    expect(core.calls.find((c) => c.cmd === "mark_feed_item_unread")?.args).toEqual({ itemId: 6 });
    expect(currentToasts().map((t) => t.message)).toEqual(["Marked as unread"]);
  });

  it("an item linked to a clip goes to the clip reader", async () => {
    const controller = new FeedListController(store);
    controller.state.set({ items: [item(1), item(2, { clipId: 40 })] });
    app.set({ selectedFeedItemId: 2 });
    mount(<FeedReaderSlot controller={controller} store={store} empty={<p>none</p>} renderClip={(id) => <p>{`clip ${id}`}</p>} />);
    expect(screen.getByText("clip 40")).toBeTruthy();
    act(() => app.set({ selectedFeedItemId: 1 }));
    expect(screen.getByTestId("feed-item-preview")).toBeTruthy();
  });

  it("an item that left the list stays in the reader, unless its feed was removed", async () => {
    core.on("get_all_feed_items", () => [item(1), item(2, { feedId: 2 })]);
    core.on("get_latest_feed_item_timestamp", () => null);
    core.on("get_feed_item_count", () => 2);
    const controller = new FeedListController(store);
    controller.start();
    controller.setParams({ feedId: 0, folderId: null, unreadOnly: true, searchActive: false, searchText: "", filtersEnabled: false, sort: "time", direction: "desc", grouping: "none", feedOrder: [1, 2], scopeFeedIds: [1, 2] });
    await flushPromises(20);
    app.set({ selectedFeedItemId: 1 });
    mount(<FeedReaderSlot controller={controller} store={store} empty={<p>none</p>} renderClip={(id) => <p>{`clip ${id}`}</p>} />);
    // read in an unread-only list: the item leaves the list, not the reader
    act(() => controller.state.set({ items: [item(2, { feedId: 2 })] }));
    expect(screen.getByTestId("feed-item-preview")).toBeTruthy();
    act(() => app.set({ selectedFeedItemId: 2 }));
    expect(screen.getByTestId("feed-item-preview")).toBeTruthy();
    await act(async () => {
      core.fire("feed-removed", { ids: [2] });
      await flushPromises(20);
    });
    expect(screen.getByText("none")).toBeTruthy();
    controller.stop();
  });
});
