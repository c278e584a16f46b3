import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { CoreError, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { extractArticle } from "../article/extractor";
import { currentToasts, resetToastsForTests, runToastAction } from "../ui/toast";
import { FeedStore } from "./feedStore";
import { FetchFailureDialog } from "./FeedDialogs";
import { buildsLocally, isAudioItem, localAudioArticle, saveFeedItem, SaveFailure } from "./saveItem";
import { item } from "./testData";

describe("the audio test", () => {
  it.each([
    [{ url: "https://pod.example/ep1.MP3" }, true],
    [{ url: "https://pod.example/ep1", mediaUrl: "https://cdn.example/ep1.opus?x=1" }, true],
    [{ url: "https://pod.example/ep1", mediaType: "Audio/mpeg" }, true],
    [{ url: "https://pod.example/ep1.mp3.html" }, false],
    [{ url: "https://pod.example/ep1", mediaUrl: "https://cdn.example/v.mp4", mediaType: "video/mp4" }, false],
  ])("%j is audio: %s", (fields, want) => {
    expect(isAudioItem(fields)).toBe(want);
  });
  it("builds locally only when the page is the audio file", () => {
    expect(buildsLocally({ url: "https://p.example/e.mp3", mediaUrl: "https://cdn.example/e.mp3" })).toBe(true);
    expect(buildsLocally({ url: "https://p.example/e", mediaUrl: "https://p.example/e", mediaType: "audio/mpeg" })).toBe(true);
    expect(buildsLocally({ url: "https://p.example/episode", mediaUrl: "https://cdn.example/e.mp3" })).toBe(false);
  });
});

describe("the local audio article", () => {
  const base = { title: "Episode 1", url: "https://pod.example/e1.mp3", mediaUrl: undefined as string | undefined };
  it.each([
    ["line breaks", "One<br>Two<br/>Three<BR />Four", "One\nTwo\nThree\nFour"],
    ["paragraphs", "<p>First</p><p>Second</p>", "First\n\nSecond"],
    ["long runs of breaks", "A<br><br><br><br>B", "A\n\nB"],
    ["entities", "Tom &amp; Jerry &quot;live&quot; &#8211; &#x263A;", 'Tom & Jerry "live" – ☺'],
    ["an escaped tag never becomes markup", "Say &lt;script&gt;alert(1)&lt;/script&gt; hi", "Say alert(1) hi"],
    ["nested markup", "<div><b>bold <i>both</i></b></div>", "bold both"],
    ["no summary: the title", "", "Episode 1"],
  ])("%s", (_name, summary, body) => {
    expect(localAudioArticle({ ...base, summary })).toBe(`${body}\n\n[Audio](https://pod.example/e1.mp3)`);
  });
  it("links the media address when there is one", () => {
    expect(localAudioArticle({ ...base, summary: null, mediaUrl: "https://cdn.example/x.m4a" })).toBe("Episode 1\n\n[Audio](https://cdn.example/x.m4a)");
  });
});

describe("the article extractor", () => {
  it("reads an article, resolving relative links against the final address", () => {
    const para = "This paragraph is long enough to count as the body of a real article for the extractor. ".repeat(4);
    const html = `<html><head><title>Big News - Site</title><meta property="og:image" content="/img/cover.jpg">
      <meta property="article:published_time" content="2024-03-01T10:00:00Z"></head>
      <body><nav>menu</nav><article><h1>Big News</h1><p>${para}</p><p>${para} <a href="/more">more</a></p></article></body></html>`;
    const a = extractArticle({ html, finalUrl: "https://news.example/2024/story", oembedUrl: null });
    expect(a.title).toBe("Big News - Site");
    expect(a.markdown).toContain("[more](https://news.example/more)");
    expect(a.markdown).not.toContain("menu");
    expect(a.ogImage).toBe("https://news.example/img/cover.jpg");
    expect(a.publishedAt).toBe(Date.parse("2024-03-01T10:00:00Z") / 1000);
  });

  it("turns the synthetic video page into a channel line, the title and a link", () => {
    const html = `<!doctype html><html><head><title>Talk</title></head><body><article
      data-farrowlune-youtube-video="true" data-youtube-url="https://video.example/watch?v=abcdefghijk"
      data-youtube-author="Chan" data-youtube-thumbnail="https://i.example/t.jpg"><h1>Talk &amp; demo</h1></article></body></html>`;
    const a = extractArticle({ html, finalUrl: "https://video.example/watch?v=abcdefghijk", oembedUrl: "https://video.example/oembed?x" });
    expect(a).toEqual({
      title: "Talk & demo",
      markdown: "Chan\n\n**Talk & demo**\n\n[https://video.example/watch?v=abcdefghijk](https://video.example/watch?v=abcdefghijk)",
      ogImage: "https://i.example/t.jpg",
      publishedAt: null,
      oembedUrl: "https://video.example/oembed?x",
    });
  });

  it("turns the synthetic X page into its text, author and media", () => {
    const html = `<!doctype html><html><head><title>ignored</title></head><body>
  <article data-farrowlune-x-post="true" data-x-post-source="graphql" data-x-post-id="1">
    <blockquote class="twitter-tweet">
      <p>Line one<br>
line *two*</p>
      &mdash; Jane Doe (@jane)
      <a href="https://x.example/jane/status/1">Mar 1</a>
    </blockquote>
    <figure class="tweet-media"><a href="https://x.example/photo"><img src="https://pbs.example/a.jpg" alt="A cat"></a></figure>
  </article></body></html>`;
    const a = extractArticle({ html, finalUrl: "https://x.example/jane/status/1", oembedUrl: null });
    expect(a.title).toBe("Line one line *two*");
    expect(a.markdown).toBe(
      "Line one  \nline \\*two\\*\n\n— Jane Doe\n\n[![A cat](https://pbs.example/a.jpg)](https://x.example/photo)\n\n" +
        "[https://x.example/jane/status/1](https://x.example/jane/status/1)",
    );
    expect(a.ogImage).toBe("https://pbs.example/a.jpg");
  });

  it("refuses a page with nothing to read", () => {
    expect(() => extractArticle({ html: "<html><body></body></html>", finalUrl: "https://e.example/", oembedUrl: null })).toThrow();
  });
});

describe("saving a feed item", () => {
  let core: FakeCore;
  let store: FeedStore;
  beforeEach(() => {
    core = installFakeCore();
    store = new FeedStore({ feedViewShown: () => true });
    resetToastsForTests();
  });
  afterEach(() => {
    removeFakeCore();
    resetToastsForTests();
    vi.restoreAllMocks();
  });

  it("saves a podcast whose link is its mp3 without fetching a page, announcing the fetch around it", async () => {
    core.on("save_feed_item_as_clip", () => ({ clipId: 3, isNew: true, title: "Ep", ogImage: null, publishedAt: null, interestScore: null }));
    await saveFeedItem(store, item(8, { url: "https://pod.example/e.mp3", summary: "Hi", title: "Ep" }), { readLater: true, starred: false });
    expect(core.count("fetch_webpage")).toBe(0);
    const args = core.calls.find((c) => c.cmd === "save_feed_item_as_clip")!.args.args as Record<string, unknown>;
    expect(args.content).toBe("Hi\n\n[Audio](https://pod.example/e.mp3)");
    expect(args).toMatchObject({ itemId: 8, isReadLater: true, isStarred: false, title: "Ep", oembedUrl: null });
    expect(core.emitted).toEqual([
      { event: "feed-item-fetching", payload: { id: 8, isFetching: true } },
      { event: "feed-item-fetching", payload: { id: 8, isFetching: false } },
    ]);
  });

  it.each([
    [true, ["Undo"]],
    [false, []],
  ])("a save with isNew %s offers undo: %j", async (isNew, actions) => {
    core.on("fetch_webpage", () => ({
      html: `<html><body><article><h1>T</h1><p>${"Words of the article body. ".repeat(20)}</p></article></body></html>`,
      finalUrl: "https://e.example/a",
      oembedUrl: null,
    }));
    core.on("save_feed_item_as_clip", () => ({ clipId: 11, isNew, title: "T", ogImage: null, publishedAt: null, interestScore: null }));
    core.on("request_clip_deletion", () => null);
    await saveFeedItem(store, item(1), { readLater: true, starred: false });
    const t = currentToasts().find((x) => x.message === "Saved to Library")!;
    expect(t.action ? [t.action.label] : []).toEqual(actions);
    if (t.action) {
      runToastAction(t.id);
      expect(core.calls.find((c) => c.cmd === "request_clip_deletion")?.args).toEqual({ clipId: 11 });
    }
  });

  it("falls back to the local article for an audio item whose page fails, and reports other failures", async () => {
    core.on("fetch_webpage", () => {
      throw new CoreError("HTTP status client error (404 Not Found) for url (https://e.example/a)");
    });
    core.on("save_feed_item_as_clip", () => ({ clipId: 1, isNew: true, title: "T", ogImage: null, publishedAt: null, interestScore: null }));
    await saveFeedItem(store, item(2, { mediaUrl: "https://cdn.example/e.mp3" }), { readLater: false, starred: true });
    expect((core.calls.at(-1)!.args.args as { content: string }).content).toMatch(/\[Audio\]\(https:\/\/cdn\.example\/e\.mp3\)$/);

    await expect(saveFeedItem(store, item(3), { readLater: true, starred: false })).rejects.toBeInstanceOf(SaveFailure);
    expect(store.get().fetchingItemIds).toEqual([]);
  });

  it("the failure dialog opens the item's page in the browser and closes", async () => {
    core.on("open_url_in_browser", () => null);
    store.showSaveFailure("https://e.example/a", "boom");
    render(<FetchFailureDialog store={store} />);
    expect(screen.getByRole("dialog", { name: "📡 Couldn't fetch article content" })).toBeTruthy();
    expect(screen.getByText("boom")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Open in Browser" }));
    });
    expect(core.calls.find((c) => c.cmd === "open_url_in_browser")?.args).toEqual({ url: "https://e.example/a" });
    expect(store.get().saveFailure).toBeNull();
  });
});
