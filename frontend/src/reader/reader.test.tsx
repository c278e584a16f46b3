import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { AppStoreContext } from "../main-window/appState";
import { FetchFailureDialog } from "../feeds/FeedDialogs";
import { feedStore } from "../feeds/feedStore";
import { clipMenuItems } from "../library/ClipMenu";
import { libraryRuntime } from "../library/runtime";
import { CoreError, flushPromises, removeFakeCore } from "../test/fakeCore";
import { resetToastsForTests, currentToasts } from "../ui/toast";
import { readerMenuItems } from "./ClipReader";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

function press(key: string, opts: KeyboardEventInit = {}) {
  fireEvent.keyDown(window, { key, ...opts });
}

describe("the reader", () => {
  let f: ReaderFixture;
  beforeEach(() => {
    f = readerFixture();
    resetToastsForTests();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    addClip(f, 5, "# Heading\n\nFirst paragraph with a **word**.\n\nSecond paragraph, word again.", { title: "Tides", url: "https://www.example.org/tides", publishedAt: 1_700_000_000 });
    addClip(f, 9, "Other clip.", { title: "Wind" });
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    feedStore().clearSaveFailure();
    vi.restoreAllMocks();
  });

  it("switching from clip 5 to 9 makes a new reader, which tells the queue null and then 9", async () => {
    const r = renderReader(f, 5);
    await act(() => flushPromises());
    const focus = () => f.core.calls.filter((c) => c.cmd === "set_ai_queue_focus_clip").map((c) => c.args);
    expect(focus()).toEqual([{ clipId: 5, focusSequence: expect.any(Number) }]);
    const first = screen.getByTestId("clip-reader");
    const before = focus().length;
    r.show(9);
    await act(() => flushPromises());
    const after = focus().slice(before);
    expect(after.map((a) => a.clipId)).toEqual([null, 9]);
    expect(after[1].focusSequence).toBe((after[0].focusSequence as number) + 1);
    expect(screen.getByTestId("clip-reader")).not.toBe(first);
    expect(screen.getByTestId("reader-title").textContent).toBe("Wind");
  });

  it("loads the clip's parts; replies that come after the reader moved on are dropped", async () => {
    let release: (v: unknown) => void = () => {};
    f.core.on("get_clip_content", (a) => (a.clipId === 5 ? new Promise((res) => (release = res)) : "Other clip."));
    const r = renderReader(f, 5);
    await act(() => flushPromises());
    for (const cmd of ["get_clip", "get_clip_content", "get_clip_tags", "get_highlights_for_clip", "get_reading_progress", "get_article_perspectives"]) {
      expect(f.core.calls.find((c) => c.cmd === cmd)?.args, cmd).toEqual({ clipId: 5 });
    }
    r.show(9);
    await act(() => flushPromises());
    await act(async () => release("Late text of clip 5"));
    await act(() => flushPromises());
    expect(screen.getByTestId("article-body").textContent).toContain("Other clip.");
    expect(screen.getByTestId("article-body").textContent).not.toContain("Late text");
  });

  it("uses the list's row while the clip is in it", async () => {
    const rt = libraryRuntime(f.app);
    rt.timeline.state.set({ items: [{ ...f.clips.get(5)!, title: "From the list", accessedAt: 1, tags: [], snippet: null, similarityScore: null, matchSource: null, keywordRank: null }] });
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(f.core.count("get_clip")).toBe(0);
    expect(screen.getByTestId("reader-title").textContent).toBe("From the list");
  });

  it("a missing clip says so, a failed read offers Retry; neither keeps a spinner", async () => {
    const r = renderReader(f, 77);
    await act(() => flushPromises());
    expect(screen.getByText("This clip is no longer in your library.")).toBeTruthy();
    f.core.on("get_clip", () => {
      throw new CoreError("database is locked");
    });
    r.show(5);
    await act(() => flushPromises());
    expect(screen.getByText("Couldn't load this clip")).toBeTruthy();
    f.core.on("get_clip", (a) => f.clips.get(a.clipId as number) ?? null);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(() => flushPromises());
    expect(screen.getByTestId("reader-title").textContent).toBe("Tides");
  });

  it("shows the header: site without www, dates, flags; the font settings reach the body", async () => {
    f.app.set((s) => ({ appConfig: { ...s.appConfig, readerFontSizePx: 19, readerFontFamily: "Georgia, serif" } }));
    renderReader(f, 5);
    await act(() => flushPromises());
    const head = screen.getByTestId("clip-reader").querySelector(".fl-reader-meta")!;
    expect(head.textContent).toContain("example.org");
    expect(head.textContent).not.toContain("www.");
    expect(head.textContent).toContain("Published");
    expect(head.textContent).toContain("Read Later");
    const body = screen.getByTestId("article-body");
    expect(body.style.fontSize).toBe("19px");
    expect(body.style.fontFamily).toBe("Georgia, serif");
    act(() => f.app.set((s) => ({ appConfig: { ...s.appConfig, readerFontFamily: "inherit" } })));
    expect(screen.getByTestId("article-body").style.fontFamily).toBe("inherit");
  });

  describe("title", () => {
    beforeEach(() => f.core.on("update_clip_title", () => null));

    async function edit() {
      renderReader(f, 5);
      await act(() => flushPromises());
      fireEvent.click(screen.getByRole("button", { name: "Edit title" }));
      return screen.getByRole("textbox", { name: "Edit title" });
    }

    it("is saved trimmed on Enter", async () => {
      const input = await edit();
      fireEvent.change(input, { target: { value: "  Spring tides  " } });
      fireEvent.keyDown(input, { key: "Enter" });
      await act(() => flushPromises());
      expect(f.core.calls.find((c) => c.cmd === "update_clip_title")?.args).toEqual({ clipId: 5, title: "Spring tides" });
      expect(screen.getByTestId("reader-title").textContent).toBe("Spring tides");
    });

    it("blank is refused without asking the core; Enter while composing and Escape save nothing", async () => {
      const input = await edit();
      fireEvent.change(input, { target: { value: "   " } });
      fireEvent.keyDown(input, { key: "Enter" });
      expect(screen.getByRole("alert").textContent).toBe("Title cannot be empty");
      fireEvent.change(input, { target: { value: "潮" } });
      fireEvent.keyDown(input, { key: "Enter", isComposing: true });
      fireEvent.keyDown(input, { key: "Escape" });
      await act(() => flushPromises());
      expect(f.core.count("update_clip_title")).toBe(0);
      expect(screen.getByTestId("reader-title").textContent).toBe("Tides");
    });

    it("a refusal keeps the editor open with the core's words", async () => {
      f.core.on("update_clip_title", () => {
        throw new CoreError("database is locked");
      });
      const input = await edit();
      fireEvent.change(input, { target: { value: "New" } });
      fireEvent.keyDown(input, { key: "Enter" });
      await act(() => flushPromises());
      expect(screen.getByRole("alert").textContent).toBe("database is locked");
      expect(screen.getByRole("textbox", { name: "Edit title" })).toBeTruthy();
    });

    it("follows another window's edit", async () => {
      renderReader(f, 5);
      await act(() => flushPromises());
      act(() => f.core.fire("clip-updated", { id: 5, title: "Renamed elsewhere" }));
      expect(screen.getByTestId("reader-title").textContent).toBe("Renamed elsewhere");
    });
  });

  describe("keys", () => {
    it("a toggles the article (kept in memory only), n/p and Space scroll, Cmd/Ctrl Shift F finds", async () => {
      f.core.on("patch_ui_config", () => null);
      renderReader(f, 5);
      await act(() => flushPromises());
      const body = screen.getByTestId("article-body");
      press("a");
      expect(body.hidden).toBe(true);
      expect(f.app.get().uiConfig.isArticleCollapsed).toBe(true);
      press("a");
      expect(body.hidden).toBe(false);
      expect(f.core.count("patch_ui_config")).toBe(0);
      // G A is the frame's way to the archive, not the article's toggle
      press("g");
      press("a");
      expect(body.hidden).toBe(false);

      const scroller = screen.getByTestId("reader-scroll");
      Object.defineProperty(scroller, "clientHeight", { configurable: true, value: 500 });
      press("n");
      expect(scroller.scrollTop).toBe(120);
      press(" ");
      expect(scroller.scrollTop).toBe(570);
      press(" ", { shiftKey: true });
      press("p");
      expect(scroller.scrollTop).toBe(0);

      press("F", { ctrlKey: true, shiftKey: true });
      const find = screen.getByRole("textbox", { name: "Find in article" });
      fireEvent.change(find, { target: { value: "WORD" } });
      expect(screen.getByTestId("find-count").textContent).toBe("1 of 2");
      expect(body.querySelectorAll("mark.fl-find-hit")).toHaveLength(2);
      fireEvent.keyDown(find, { key: "Enter" });
      expect(screen.getByTestId("find-count").textContent).toBe("2 of 2");
      expect(body.querySelector("mark.fl-find-hit.is-current")?.closest("p")?.textContent).toContain("Second");
      fireEvent.keyDown(find, { key: "Enter", shiftKey: true });
      expect(screen.getByTestId("find-count").textContent).toBe("1 of 2");
      fireEvent.change(find, { target: { value: "nowhere" } });
      expect(screen.getByTestId("find-count").textContent).toBe("No matches");
      fireEvent.keyDown(find, { key: "Escape" });
      expect(screen.queryByTestId("find-bar")).toBeNull();
      expect(body.querySelector("mark")).toBeNull();
    });

    it("in the feed view a linked clip takes t and o itself; in the library the list has them", async () => {
      f.core.on("get_all_tags", () => []);
      f.core.on("open_clip", () => null);
      f.app.set({ mode: "feeds" });
      renderReader(f, 5);
      await act(() => flushPromises());
      press("t");
      expect(screen.getByTestId("tag-picker")).toBeTruthy();
      fireEvent.keyDown(screen.getByRole("textbox", { name: "Add tag" }), { key: "Escape" });
      press("o");
      await act(() => flushPromises());
      expect(f.core.calls.find((c) => c.cmd === "open_clip")?.args).toEqual({ clipId: 5 });
      act(() => f.app.set({ mode: "library" }));
      press("t");
      press("o");
      await act(() => flushPromises());
      expect(screen.queryByTestId("tag-picker")).toBeNull();
      expect(f.core.count("open_clip")).toBe(1);
    });
  });

  it("in Zen mode the text width follows the grip, stays within 400–2000 and is written when the drag ends", async () => {
    f.core.on("patch_ui_config", () => null);
    f.app.set((s) => ({ zen: true, uiConfig: { ...s.uiConfig, zenMaxWidth: 800 } }));
    renderReader(f, 5);
    await act(() => flushPromises());
    const column = () => screen.getByTestId("clip-reader").querySelector<HTMLElement>(".fl-reader-column")!;
    expect(column().style.maxWidth).toBe("800px");
    const grip = screen.getByTestId("zen-grip");
    fireEvent.pointerDown(grip, { clientX: 1000, pointerId: 1 });
    fireEvent.pointerMove(grip, { clientX: 1100, pointerId: 1 });
    expect(column().style.maxWidth).toBe("1000px");
    fireEvent.pointerMove(grip, { clientX: 2000, pointerId: 1 });
    expect(column().style.maxWidth).toBe("2000px");
    await act(() => flushPromises());
    expect(f.core.count("patch_ui_config")).toBe(0);
    fireEvent.pointerUp(grip, { clientX: 600, pointerId: 1 });
    await act(() => flushPromises());
    const patches = f.core.calls.filter((c) => c.cmd === "patch_ui_config").map((c) => JSON.parse(c.args.patchJson as string).entries);
    expect(patches).toEqual([{ zenMaxWidth: expect.objectContaining({ value: 400 }) }]);
    expect(column().style.maxWidth).toBe("400px");
    expect(f.app.get().uiConfig.zenMaxWidth).toBe(400);
  });

  describe("summary", () => {
    beforeEach(() => {
      f.core.memory.llmConfig = { providers: [{ id: "p1", name: "P", type: "openai", endpoint: "", model: "gpt", apiKey: "k" }], activeProviderId: "p1" };
    });

    it("Cmd/Ctrl Shift S asks for one and shows it; a failure offers Retry Generation", async () => {
      let reply: () => unknown = () => {
        throw new CoreError("LLM error: 500");
      };
      f.core.on("generate_summary", () => reply());
      renderReader(f, 5);
      await act(() => flushPromises());
      press("S", { ctrlKey: true, shiftKey: true });
      await act(() => flushPromises(30));
      expect(f.core.calls.find((c) => c.cmd === "generate_summary")?.args).toMatchObject({ clipId: 5, model: "gpt", providerType: "openai" });
      const section = screen.getByTestId("summary-section");
      expect(section.textContent).toContain("AI Summary Failed");
      reply = () => "  Tides follow the Moon.  ";
      fireEvent.click(within(section).getByRole("button", { name: "Retry Generation" }));
      await act(() => flushPromises(30));
      expect(screen.getByTestId("summary-section").textContent).toContain("Tides follow the Moon.");
    });

    it("follows the queue and the summary events", async () => {
      renderReader(f, 5);
      await act(() => flushPromises());
      const section = () => screen.getByTestId("summary-section");
      expect(within(section()).getByRole("button", { name: /Generate AI Summary/ })).toBeTruthy();
      act(() => f.app.set({ aiQueue: { jobs: [{ id: "1", kind: "summary", priority: "background", status: "queued", clipId: 5 }] } }));
      expect(section().textContent).toContain("Queued...");
      act(() => f.app.set({ aiQueue: { jobs: [{ id: "1", kind: "summary", priority: "background", status: "running", clipId: 5 }] } }));
      expect(within(section()).getByTestId("summary-placeholder")).toBeTruthy();
      act(() => {
        f.app.set({ aiQueue: { jobs: [] } });
        f.core.fire("clip-summary-generated", { id: 5, summary: '{"core":" The short of it. "}' });
      });
      expect(section().textContent).toContain("The short of it.");
      expect(section().textContent).not.toContain("core");
    });

    it("is hidden with the feature off, and the key does nothing", async () => {
      f.app.set((s) => ({ appConfig: { ...s.appConfig, enableSummaryFeature: false } }));
      renderReader(f, 5);
      await act(() => flushPromises());
      press("S", { ctrlKey: true, shiftKey: true });
      await act(() => flushPromises());
      expect(screen.queryByTestId("summary-section")).toBeNull();
      expect(f.core.count("generate_summary")).toBe(0);
    });
  });

  describe("re-fetch and the clip menu", () => {
    const page = '<html><head><title>Tides</title><meta property="article:published_time" content="2024-03-01T00:00:00Z"></head><body><article><h1>Tides</h1><p>' + "The new text of the article about tides and the Moon. ".repeat(12) + "</p></article></body></html>";

    it("Re-fetch stores the extracted article, and the reader shows it", async () => {
      f.core.on("fetch_webpage", () => ({ html: page, finalUrl: "https://www.example.org/tides", oembedUrl: null }));
      f.core.on("update_clip_content", (a) => {
        f.contents.set(5, a.content as string);
        window.setTimeout(() => f.core.fire("clip-updated", { id: 5, contentUpdated: true, publishedAt: 1_709_251_200 }), 0);
        return null;
      });
      renderReader(f, 5);
      await act(() => flushPromises());
      const item = readerMenuItems(f.app, f.clips.get(5)!).find((i) => i.id === "refetch")!;
      await act(async () => item.run());
      await act(() => new Promise((r) => setTimeout(r, 5)));
      await act(() => flushPromises());
      const call = f.core.calls.find((c) => c.cmd === "update_clip_content")!;
      expect(call.args).toMatchObject({ clipId: 5, oembedUrl: null, publishedAt: 1_709_251_200 });
      expect(call.args.content).toContain("The new text of the article");
      expect(screen.getByTestId("article-body").textContent).toContain("The new text of the article");
      expect(currentToasts().map((t) => t.message)).toContain("Article updated");
    });

    it("a page that cannot be fetched opens the fetch-failure dialog", async () => {
      f.core.on("fetch_webpage", () => {
        throw new CoreError("HTTP status client error (403 Forbidden) for url (https://www.example.org/tides)");
      });
      render(
        <AppStoreContext.Provider value={f.app}>
          <FetchFailureDialog />
        </AppStoreContext.Provider>,
      );
      const item = readerMenuItems(f.app, f.clips.get(5)!).find((i) => i.id === "refetch")!;
      await act(async () => item.run());
      await act(() => flushPromises());
      expect(f.core.count("update_clip_content")).toBe(0);
      expect(screen.getByRole("dialog").textContent).toContain("403 Forbidden");
    });

    it("adds its entries in their places; Tags… and Edit title reach the reader of that clip", async () => {
      f.core.on("get_all_tags", () => []);
      f.core.on("reset_reading_progress", () => null);
      const clip = f.clips.get(5)!;
      const ids = clipMenuItems(clip, { app: f.app, runtime: libraryRuntime(f.app) }, [(c) => readerMenuItems(f.app, c)]).map((i) => `${i.order}:${i.id}`);
      expect(ids).toEqual(["10:open", "20:copy-link", "30:star", "40:reading-list", "50:tags", "60:summary", "65:comments", "70:edit-title", "80:refetch", "85:reset-progress", "100:delete"]);

      f.app.set({ selectedClipId: 9 });
      const items = readerMenuItems(f.app, clip);
      items.find((i) => i.id === "tags")!.run();
      expect(f.app.get().selectedClipId).toBe(5);
      renderReader(f, 5);
      await act(() => flushPromises());
      expect(screen.getByTestId("tag-picker")).toBeTruthy();
      act(() => items.find((i) => i.id === "edit-title")!.run());
      expect(screen.getByRole("textbox", { name: "Edit title" })).toBeTruthy();
      await act(async () => items.find((i) => i.id === "reset-progress")!.run());
      await act(() => flushPromises());
      expect(f.core.calls.find((c) => c.cmd === "reset_reading_progress")?.args).toEqual({ clipId: 5 });

      f.app.set((s) => ({ appConfig: { ...s.appConfig, enablePerspectivesFeature: false, enableReadingProgress: false } }));
      expect(readerMenuItems(f.app, clip).map((i) => i.id)).toEqual(["tags", "edit-title", "refetch"]);
    });
  });
});
