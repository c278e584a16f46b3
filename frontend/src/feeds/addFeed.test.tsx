import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { AddFeedDialog, RESET_AFTER_CLOSE_MS, selectedOpmlFeeds } from "./AddFeedDialog";
import { FeedStore } from "./feedStore";
import { isAddress, keywordFeedUrl, localeForTag } from "./keywordFeed";
import { feed } from "./testData";

describe("keyword feeds", () => {
  it.each([
    ["de-AT", "https://news.google.com/rss/search?q=AI%20news&hl=de&gl=DE&ceid=DE:de"],
    ["sv", "https://news.google.com/rss/search?q=AI%20news&hl=en&gl=US&ceid=US:en"],
    ["zh-TW", "https://news.google.com/rss/search?q=AI%20news&hl=zh-TW&gl=TW&ceid=TW:zh-TW"],
    ["pt", "https://news.google.com/rss/search?q=AI%20news&hl=pt-BR&gl=BR&ceid=BR:pt-BR"],
    [null, "https://news.google.com/rss/search?q=AI%20news&hl=en&gl=US&ceid=US:en"],
  ])("system language %s", (tag, url) => {
    expect(keywordFeedUrl("  AI news ", localeForTag(tag))).toBe(url);
  });
  it("encodes the keyword as one query value", () => {
    expect(keywordFeedUrl("a&b=c #1", localeForTag("en"))).toContain("q=a%26b%3Dc%20%231&");
  });
  it.each([
    ["  HTTPS://Example.com/feed ", true],
    ["http://x", true],
    ["example.com/feed", false],
    ["ftp://example.com", false],
  ])("%j is an address: %s", (text, want) => {
    expect(isAddress(text)).toBe(want);
  });
  it("imports each selected address once", () => {
    const f = (url: string, title: string) => ({ url, title, folderPath: [] });
    const feeds = [f("a", "1"), f("b", "2"), f("a", "3"), f("c", "4")];
    expect(selectedOpmlFeeds(feeds, [true, false, true, true]).map((x) => x.title)).toEqual(["1", "4"]);
  });
});

describe("add-feed dialog", () => {
  let core: FakeCore;
  let store: FeedStore;
  let onClose: ReturnType<typeof vi.fn<() => void>>;
  const preview = { title: "Example", description: "Things", siteUrl: null, iconUrl: null, items: [{ title: "First", url: null, publishedAt: null }] };

  beforeEach(() => {
    core = installFakeCore();
    store = new FeedStore({ feedViewShown: () => true });
    onClose = vi.fn<() => void>();
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(navigator, "languages", "get").mockReturnValue(["de-AT"]);
  });
  afterEach(() => {
    removeFakeCore();
    vi.restoreAllMocks();
  });

  const mount = (open = true) => render(<AddFeedDialog open={open} onClose={onClose} store={store} />);
  const submit = async (text: string) => {
    fireEvent.change(screen.getByLabelText("URL or Keyword"), { target: { value: text } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Preview" }));
      await flushPromises(20);
    });
  };

  it("previews a keyword feed in the system locale; a failed keyword preview runs no discovery", async () => {
    core.on("preview_feed", () => {
      throw new CoreError("HTTP 503");
    });
    mount();
    await submit("AI news");
    expect(core.calls.find((c) => c.cmd === "preview_feed")?.args).toEqual({
      url: "https://news.google.com/rss/search?q=AI%20news&hl=de&gl=DE&ceid=DE:de",
    });
    expect(screen.getByText("HTTP 503")).toBeTruthy();
    expect(core.count("discover_feed")).toBe(0);
  });

  it("previews an address trimmed; a failed preview falls back to discovery", async () => {
    core.on("preview_feed", () => {
      throw new CoreError("not a feed");
    });
    core.on("discover_feed", () => []);
    mount();
    await submit("  HTTPS://Example.com/Page ");
    expect(core.calls.filter((c) => c.cmd !== "get_all_feeds").map((c) => [c.cmd, c.args.url])).toEqual([
      ["preview_feed", "HTTPS://Example.com/Page"],
      ["discover_feed", "HTTPS://Example.com/Page"],
    ]);
    expect(screen.getByText("No feeds found on this page")).toBeTruthy();
    expect(screen.queryByText("not a feed")).toBeNull();
  });

  it("previews a discovered feed when chosen", async () => {
    core.on("preview_feed", (a) => {
      if (a.url === "https://example.com/feed.xml") return preview;
      throw new CoreError("not a feed");
    });
    core.on("discover_feed", () => [{ url: "https://example.com/feed.xml", title: null, feedType: "atom" }]);
    mount();
    await submit("https://example.com/");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Untitled Feed/ }));
      await flushPromises(20);
    });
    expect(screen.getByRole("dialog", { name: "Preview" })).toBeTruthy();
    expect(screen.getByText("First")).toBeTruthy();
  });

  it("keeps the dialog open with its text when the add is rejected, and closes when it succeeds", async () => {
    core.on("preview_feed", () => preview);
    let reject = true;
    core.on("add_feed", () => {
      if (reject) throw new CoreError("UNIQUE constraint failed: feeds.url");
      return feed(5, { url: "https://example.com/feed.xml" });
    });
    mount();
    await submit("https://example.com/feed.xml");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Add Feed" }));
      await flushPromises(20);
    });
    expect(screen.getByText("Failed to add feed. It may already be registered.")).toBeTruthy();
    expect(screen.getByRole("dialog", { name: "Preview" })).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    expect(core.calls.find((c) => c.cmd === "add_feed")?.args).toEqual({ url: "https://example.com/feed.xml", autoFetch: null });

    reject = false;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Add Feed" }));
      await flushPromises(20);
    });
    expect(onClose).toHaveBeenCalled();
    expect(store.get().feeds.map((f) => f.id)).toEqual([5]);
  });

  it("starts empty again 200 ms after it closed", async () => {
    vi.useFakeTimers();
    try {
      core.on("preview_feed", () => preview);
      const view = mount();
      await submit("https://example.com/feed.xml");
      view.rerender(<AddFeedDialog open={false} onClose={onClose} store={store} />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(RESET_AFTER_CLOSE_MS);
      });
      view.rerender(<AddFeedDialog open onClose={onClose} store={store} />);
      expect(screen.getByRole("dialog", { name: "Add Feed" })).toBeTruthy();
      expect((screen.getByLabelText("URL or Keyword") as HTMLInputElement).value).toBe("");
    } finally {
      vi.useRealTimers();
    }
  });

  it("lists an OPML file's feeds and imports the selected ones, then refreshes", async () => {
    core.on("plugin:dialog|open", () => ["/tmp/subs.opml"]);
    core.on("parse_opml", () => ({
      title: "My feeds",
      folderCount: 1,
      feeds: [
        { url: "https://a.example/rss", title: "A", folderPath: ["Tech", "AI"] },
        { url: "https://b.example/rss", title: "", folderPath: [] },
      ],
    }));
    core.on("import_opml_feeds", () => ({ feedsAdded: 1, feedsSkipped: 0, foldersCreated: 1 }));
    core.on("refresh_all_feeds", () => ({ totalInserted: 0, errors: [], truncatedFeeds: [] }));
    mount();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Import OPML" }));
      await flushPromises(20);
    });
    expect(core.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({
      filters: [{ name: "OPML", extensions: ["opml", "xml"] }],
      multiple: false,
    });
    expect(screen.getByRole("dialog", { name: "Select Feeds" })).toBeTruthy();
    expect(screen.getByText("From: My feeds")).toBeTruthy();
    expect(screen.getByText("2 feeds found, 1 folders")).toBeTruthy();
    expect(screen.getByText("Tech / AI")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("checkbox")[1]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Import 1 Feeds" }));
      await flushPromises(20);
    });
    expect(core.calls.find((c) => c.cmd === "import_opml_feeds")?.args).toEqual({
      feeds: [{ url: "https://a.example/rss", title: "A", folderPath: ["Tech", "AI"] }],
    });
    expect(core.count("refresh_all_feeds")).toBe(1);
    expect(onClose).toHaveBeenCalled();
  });
});
