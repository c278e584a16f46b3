import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { AppStoreContext, type AppStore } from "../main-window/appState";
import { DialogHost } from "../main-window/MainWindow";
import { installFrameShortcuts } from "../keyboard/frameShortcuts";
import type { ClipWithAccessTime, GetClipsTimelineArgs } from "../ipc/types";
import { currentToasts, resetToastsForTests } from "../ui/toast";
import { Toaster } from "../ui/Toaster";
import { resetUndoForTests } from "./actions";
import { ClipList } from "./ClipList";
import { LibraryDialogs } from "./LibraryDialogs";
import { LibraryRuntime } from "./LibraryRuntime";
import { LibrarySidebar } from "./LibrarySidebar";
import { matchBadge, scoreLabel } from "./ClipRow";
import { registerClipMenuItems } from "./ClipMenu";
import { libraryRuntime, type LibraryRuntime as Runtime } from "./runtime";
import { clip, clips, libraryStore } from "./testData";

// The virtualiser measures rows and the scroll box; jsdom has no layout.
const heights = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight");
const clientHeights = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.index === undefined ? 0 : 64;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.testid === "clip-scroll" ? 640 : 0;
    },
  });
});
afterAll(() => {
  if (heights) Object.defineProperty(HTMLElement.prototype, "offsetHeight", heights);
  if (clientHeights) Object.defineProperty(HTMLElement.prototype, "clientHeight", clientHeights);
});

describe("badges", () => {
  it.each([
    ["keyword", "🔤 Keyword"],
    ["semantic", "🧠 Semantic"],
    ["both", "⚡ Both"],
    [null, null],
    ["fuzzy", null],
  ])("match source %j → %j", (source, badge) => {
    expect(matchBadge(source)).toBe(badge);
  });
  it.each([
    [72.6, "73"],
    [20, "20"],
    [null, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    ["80", null],
  ])("score %j → %j", (score, label) => {
    expect(scoreLabel(score)).toBe(label);
  });
});

describe("library views", () => {
  let core: FakeCore;
  let app: AppStore;
  let runtime: Runtime;
  let rows: ClipWithAccessTime[];

  beforeEach(() => {
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    resetToastsForTests();
    resetUndoForTests();
    rows = clips(1, 5);
    core.on("get_clips_timeline", () => rows);
    core.on("get_filter_counts", () => ({ all: 9, starred: 2, read_later: 5, highlighted: 1, archived: 4 }));
    core.on("get_all_tags", () => [{ id: 3, name: "rust", createdAt: 1, usageCount: 2 }]);
    core.on("get_library_saved_searches", () => []);
    core.on("get_consumption_growth", () => []);
    core.on("patch_ui_config", () => null);
    app = libraryStore();
    app.set((s) => ({ uiConfig: { ...s.uiConfig, useClusterView: false } }));
    runtime = libraryRuntime(app);
  });
  afterEach(() => {
    removeFakeCore();
    resetToastsForTests();
    vi.restoreAllMocks();
  });

  const mount = async () => {
    const view = render(
      <AppStoreContext.Provider value={app}>
        <LibraryRuntime />
        <LibrarySidebar runtime={runtime} />
        <ClipList runtime={runtime} />
        <DialogHost store={app} extra={<LibraryDialogs runtime={runtime} />} />
        <Toaster />
      </AppStoreContext.Provider>,
    );
    await act(() => flushPromises(30));
    return view;
  };
  const key = (k: string, init: KeyboardEventInit = {}) => act(() => void fireEvent.keyDown(document.activeElement ?? document.body, { key: k, bubbles: true, ...init }));

  it("shows the views with their counts and the rows with their badges", async () => {
    rows = [clip(1, { interestScore: 81.4, matchSource: "both", snippet: "…solar…" }), clip(2, { interestScore: null })];
    await mount();
    expect(within(screen.getByTestId("filter-readLater")).getByTestId("badge").textContent).toBe("5");
    expect(within(screen.getByTestId("filter-archived")).getByTestId("badge").textContent).toBe("4");
    const first = screen.getByTestId("clip-1");
    expect(within(first).getByTestId("score-badge").textContent).toBe("81");
    expect(within(screen.getByTestId("clip-2")).queryByTestId("score-badge")).toBeNull();
    // badges and snippets only while searching
    expect(within(first).queryByTestId("match-badge")).toBeNull();
    expect(document.querySelector("[data-tour-target=view-mode]")).not.toBeNull();
  });

  it("summaries are shown as text, the JSON form by its core", async () => {
    app.set((s) => ({ uiConfig: { ...s.uiConfig, showLibrarySummaries: true } }));
    rows = [clip(1, { summary: '<img src=x onerror="window.__pwned=1">' }), clip(2, { summary: '{"core":" The gist. ","points":[]}' })];
    await mount();
    expect(screen.getByTestId("clip-1").querySelector("img[src=x]")).toBeNull();
    expect(within(screen.getByTestId("clip-1")).getByTestId("clip-summary").textContent).toBe('<img src=x onerror="window.__pwned=1">');
    expect(within(screen.getByTestId("clip-2")).getByTestId("clip-summary").textContent).toBe("The gist.");
  });

  it.each<[string, KeyboardEventInit, string, unknown]>([
    ["s", {}, "toggle_starred", { clipId: 2 }],
    ["e", {}, "toggle_archived", { clipId: 2 }],
    ["r", {}, "toggle_read_later", { clipId: 2 }],
    ["#", { shiftKey: true }, "request_clip_deletion", { clipId: 2 }],
    ["o", {}, "open_clip", { clipId: 2 }],
  ])("key %s acts on the selected clip (%s)", async (k, init, cmd, args) => {
    core.on(cmd, () => (cmd.startsWith("toggle") ? true : null));
    await mount();
    act(() => app.set({ selectedClipId: 2 }));
    await key(k, init);
    await act(() => flushPromises());
    expect(core.calls.filter((c) => c.cmd === cmd).map((c) => c.args)).toEqual([args]);
  });

  it("j and k move the selection, Ctrl+A selects every loaded clip, Escape clears it; z undoes", async () => {
    core.on("toggle_starred", () => true);
    // z is the window's binding
    const off = installFrameShortcuts(app, { toggleMode() {} });
    await mount();
    await key("j");
    expect(app.get().selectedClipId).toBe(1);
    await key("j");
    await key("j");
    await key("k");
    expect(app.get().selectedClipId).toBe(2);
    await key("a", { ctrlKey: true });
    expect(app.get().multiSelection).toEqual([1, 2, 3, 4, 5]);
    expect(screen.getByTestId("bulk-bar").textContent).toContain("5 selected");
    act(() => app.set({ multiSelection: [] }));
    await key("s");
    await act(() => flushPromises());
    await key("z");
    await act(() => flushPromises());
    expect(core.count("toggle_starred")).toBe(2);
    off();
  });

  it("G then S goes to Starred even when the list looks at keys first", async () => {
    core.on("toggle_starred", () => true);
    const off = installFrameShortcuts(app, { toggleMode() {} });
    await mount();
    act(() => app.set({ selectedClipId: 2 }));
    await key("g");
    await key("s");
    await act(() => flushPromises());
    expect(app.get().libraryFilter).toBe("starred");
    expect(core.count("toggle_starred")).toBe(0);
    off();
  });

  it("no key acts while typing in the search field", async () => {
    await mount();
    act(() => app.set({ selectedClipId: 2, searchOpen: true, searchQuery: "" }));
    await act(() => flushPromises());
    const input = screen.getByRole("searchbox");
    input.focus();
    for (const k of ["j", "s", "e", "#", "z"]) await act(() => void fireEvent.keyDown(input, { key: k, bubbles: true }));
    await act(() => void fireEvent.keyDown(input, { key: "a", ctrlKey: true, bubbles: true }));
    expect(app.get().selectedClipId).toBe(2);
    expect(app.get().multiSelection).toEqual([]);
    expect(core.calls.filter((c) => c.cmd.startsWith("toggle_") || c.cmd.startsWith("request_"))).toEqual([]);
  });

  it("click, Ctrl-click and Shift-click choose clips; the bulk delete asks first", async () => {
    core.on("request_clip_deletions", (a) => (a.clipIds as number[]).length);
    await mount();
    fireEvent.click(screen.getByTestId("clip-2"));
    expect(app.get()).toMatchObject({ selectedClipId: 2, multiSelection: [] });
    fireEvent.click(screen.getByTestId("clip-4"), { ctrlKey: true });
    expect(app.get().multiSelection).toEqual([2, 4]);
    fireEvent.click(screen.getByTestId("clip-5"), { shiftKey: true });
    expect(app.get().multiSelection).toEqual([4, 5]);
    fireEvent.click(within(screen.getByTestId("bulk-bar")).getByRole("button", { name: /Delete/ }));
    const dialog = await screen.findByRole("dialog", { name: "Delete selected clips?" });
    expect(core.count("request_clip_deletions")).toBe(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await act(() => flushPromises());
    expect(core.calls.find((c) => c.cmd === "request_clip_deletions")?.args).toEqual({ clipIds: [4, 5] });
    expect(currentToasts().map((t) => t.message)).toEqual(["2 clips deleted"]);
  });

  it("the clip menu offers the built-in entries and those other views register", async () => {
    const off = registerClipMenuItems((c) => [{ id: "edit-title", order: 70, label: `Edit title of ${c.id}`, run: () => {} }]);
    app.set({ aiQueue: { jobs: [{ id: "1", kind: "summary", priority: "background", status: "queued", clipId: 1 }] } });
    await mount();
    fireEvent.contextMenu(screen.getByTestId("clip-1"));
    const menu = screen.getByRole("menu");
    expect(within(menu).getAllByRole("menuitem").map((b) => b.textContent)).toEqual([
      "Open in browser",
      "Copy link",
      "Star",
      "Archive",
      "Generating...",
      "Edit title of 1",
      "Delete",
    ]);
    expect((within(menu).getByRole("menuitem", { name: "Generating..." }) as HTMLButtonElement).disabled).toBe(true);
    off();
  });

  it("a search shows how each clip was found and can be saved; a palette-like tag pick narrows by id", async () => {
    core.on("create_library_saved_search", (a) => ({ savedSearch: { id: 8, ...(a.input as object), name: "solar", searchTargets: ["inbox"], createdAt: 1, updatedAt: 1, position: 0 }, created: true }));
    rows = [clip(1, { matchSource: "keyword", snippet: "about solar power" })];
    await mount();
    act(() => app.set({ searchOpen: true, searchQuery: "solar", searchTargets: ["read_later"] }));
    await act(() => flushPromises(30));
    expect(within(screen.getByTestId("clip-1")).getByTestId("match-badge").textContent).toBe("🔤 Keyword");
    fireEvent.click(screen.getByRole("button", { name: /Save search/ }));
    const dialog = await screen.findByRole("dialog", { name: "Save this search" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await act(() => flushPromises());
    expect(core.calls.find((c) => c.cmd === "create_library_saved_search")?.args.input).toMatchObject({ name: "solar", query: "solar", searchMode: "hybrid", searchTargets: ["inbox"], tagId: null });
    expect(currentToasts().map((t) => t.message)).toContain("Search saved");

    fireEvent.click(within(screen.getByTestId("tag-3")).getByRole("button", { name: /^rust/ }));
    await act(() => flushPromises(30));
    expect(app.get().selectedTag).toEqual({ id: 3, name: "rust" });
    expect((core.calls.filter((c) => c.cmd === "get_clips_timeline").at(-1)?.args.args as GetClipsTimelineArgs).tagId).toBe(3);
  });

  it("the Read Later list as clusters, and the plain list when clustering is refused", async () => {
    localStorage.clear();
    app.set((s) => ({ uiConfig: { ...s.uiConfig, useClusterView: true } }));
    core.on("get_read_later_ids", () => [1, 2, 3]);
    core.on("get_clips_by_ids", (a) => (a.ids as number[]).map((id) => clip(id)));
    core.on("score_clips", () => []);
    core.on("cluster_read_later_items", () => ({ clusters: [{ id: "x", label: "Energy", emoji: "Zap", description: "", itemIds: [2] }], others: [1, 3] }));
    const view = await mount();
    await act(() => flushPromises(30));
    const energy = screen.getByTestId("cluster-section-cluster-x");
    expect(within(energy).getByTestId("clip-2")).toBeTruthy();
    expect(within(screen.getByTestId("cluster-section-others")).getAllByRole("option").map((r) => r.dataset.clipId)).toEqual(["1", "3"]);
    expect(within(screen.getByTestId("cluster-index")).getAllByRole("button").map((b) => b.textContent)).toEqual(["Energy1", "Others2"]);
    await key("j");
    expect(app.get().selectedClipId).toBe(2);
    view.unmount();

    localStorage.clear();
    app = libraryStore();
    runtime = libraryRuntime(app);
    core.on("cluster_read_later_items", () => {
      throw new CoreError("Command cluster_read_later_items not found");
    });
    await mount();
    await act(() => flushPromises(30));
    expect(screen.getByTestId("clusters-unavailable")).toBeTruthy();
    expect(screen.getByTestId("clip-1")).toBeTruthy();
  });

  it("the cluster view: model texts stay text, odd icon names draw, a pending result waits for mod+R", async () => {
    localStorage.clear();
    app.set((s) => ({ uiConfig: { ...s.uiConfig, useClusterView: true } }));
    core.on("get_read_later_ids", () => [1, 2, 3]);
    core.on("get_clips_by_ids", (a) => (a.ids as number[]).map((id) => clip(id)));
    core.on("score_clips", () => []);
    const first = { clusters: [{ id: "x", label: "<img src=x onerror=alert(1)>Energy", emoji: "constructor", description: "<b>bold</b>", itemIds: [2] }], others: [1, 3] };
    core.on("cluster_read_later_items", () => first);
    await mount();
    await act(() => flushPromises(30));
    const energy = screen.getByTestId("cluster-section-cluster-x").querySelector(".fl-cluster-section-head")!;
    expect(energy.querySelector("img, b")).toBeNull();
    expect(energy.textContent).toContain("<img src=x onerror=alert(1)>Energy");
    expect(energy.textContent).toContain("<b>bold</b>");
    expect(screen.getByText("3 items")).toBeTruthy();

    const second = { clusters: [{ id: "y", label: "Space", emoji: "Article", description: "", itemIds: [1, 2] }], others: [3] };
    core.on("cluster_read_later_items", () => second);
    await act(() => runtime.clustering.request(false));
    expect(screen.getByTestId("cluster-section-cluster-x")).toBeTruthy();
    expect(screen.getByRole("button", { name: /^Apply Updates/ })).toBeTruthy();
    await key("r", { ctrlKey: true });
    await act(() => flushPromises(30));
    expect(screen.queryByTestId("cluster-section-cluster-x")).toBeNull();
    expect(within(screen.getByTestId("cluster-section-cluster-y")).getAllByRole("option").map((r) => r.dataset.clipId)).toEqual(["1", "2"]);
    expect(JSON.parse(localStorage.getItem("farrowlune_clustering_cache_read_later")!)).toEqual(second);
    expect(screen.queryByRole("button", { name: /^Apply Updates/ })).toBeNull();
  });

  it("renaming a tag in place ignores the Enter that ends an input method's composition", async () => {
    core.on("rename_tag", (a) => ({ id: a.tagId, name: a.newName, createdAt: 1 }));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Rename tag: rust" }));
    const input = screen.getByRole("textbox", { name: "Rename tag" });
    fireEvent.change(input, { target: { value: "ラスト" } });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    expect(core.count("rename_tag")).toBe(0);
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => flushPromises());
    expect(core.calls.find((c) => c.cmd === "rename_tag")?.args).toEqual({ tagId: 3, newName: "ラスト" });
  });
});

