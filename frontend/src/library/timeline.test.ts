import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { AppState, AppStore } from "../main-window/appState";
import type { GetClipsTimelineArgs } from "../ipc/types";
import { timelineQueryOf } from "./LibraryRuntime";
import { ClipTimeline, QUERY_DEBOUNCE_MS } from "./timeline";
import { clip, clips, libraryStore } from "./testData";
import { isSemanticQueryEligible } from "./searchRules";
import eligibilityTable from "../../../tests/shared/semantic_query_eligibility.json";

const READY = { runId: 3, phase: "ready" as const, processed: 5, total: 5, error: null };
const timelineCalls = (core: FakeCore) => core.calls.filter((c) => c.cmd === "get_clips_timeline").map((c) => c.args.args as GetClipsTimelineArgs);

describe("timeline requests", () => {
  let core: FakeCore;
  let app: AppStore;
  let timeline: ClipTimeline;
  beforeEach(() => {
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    app = libraryStore();
    app.set({ librarySearchIndex: READY, embeddingReady: true, startupGateOpen: true });
    timeline = new ClipTimeline(app);
    let run = READY.runId;
    core.on("prepare_library_search_index", () => ({ ...READY, runId: ++run }));
  });
  afterEach(() => {
    timeline.stop();
    removeFakeCore();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const show = async (patch: Partial<AppState> | ((s: AppState) => Partial<AppState>) = {}) => {
    app.set(patch);
    timeline.setQuery(timelineQueryOf(app.get()));
    await flushPromises(20);
  };

  it.each<[string, (s: AppState) => Partial<AppState>, Partial<GetClipsTimelineArgs> | null]>([
    ["Read Later by time", () => ({}), { filter: "read_later", tagId: null, searchQuery: null, searchTargets: null, searchMode: null, searchSortOrder: null, sortOrder: "time", sortDirection: "desc", limit: 30, offset: 0 }],
    ["starred by score, ascending", (s) => ({ libraryFilter: "starred", uiConfig: { ...s.uiConfig, clipsSortOrder: "score", clipsSortDirection: "asc", useClusterView: false } }), { filter: "starred", sortOrder: "score", sortDirection: "asc" }],
    ["highlighted", () => ({ libraryFilter: "highlighted" }), { filter: "highlighted" }],
    ["a tag by its id", () => ({ selectedTag: { id: 7, name: "rust" } }), { tagId: 7 }],
    ["a search: default scopes, threshold, mode and order", () => ({ searchOpen: true, searchQuery: "solar panels" }), { searchQuery: "solar panels", searchTargets: ["read_later", "starred", "archived"], semanticSearchThreshold: 0.8, searchMode: "hybrid", searchSortOrder: "relevance" }],
    ["semantic switched off: keyword", (s) => ({ searchOpen: true, searchQuery: "solar panels", searchMode: "semantic", appConfig: { ...s.appConfig, enableSemanticSearch: false } }), { searchMode: "keyword" }],
    ["a web address: keyword", () => ({ searchOpen: true, searchQuery: "https://example.com/a" }), { searchMode: "keyword" }],
    ["index not ready: keyword", () => ({ searchOpen: true, searchQuery: "solar", librarySearchIndex: { ...READY, phase: "building", processed: 2 } }), { searchMode: "keyword" }],
    ["searching with nothing typed: no call", () => ({ searchOpen: true, searchQuery: "   " }), null],
  ])("%s", async (_name, patch, expected) => {
    core.on("get_clips_timeline", () => clips(1, 3));
    await show(patch);
    const calls = timelineCalls(core);
    if (expected === null) {
      expect(calls).toHaveLength(0);
      expect(timeline.get().awaitingQuery).toBe(true);
      return;
    }
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject(expected);
  });

  it("pages by the number shown; a page of 29 ends the list", async () => {
    core.on("get_clips_timeline", (a) => ((a.args as GetClipsTimelineArgs).offset === 0 ? clips(1, 30) : clips(31, 29)));
    await show();
    expect(timeline.get().hasMore).toBe(true);
    await timeline.loadMore();
    expect(timelineCalls(core)[1]).toMatchObject({ offset: 30, limit: 30 });
    expect(timeline.get().items).toHaveLength(59);
    expect(timeline.get().hasMore).toBe(false);
    await timeline.loadMore();
    expect(timelineCalls(core)).toHaveLength(2);
  });

  it('typing "a" then "ab": one request per pause, and the list shows "ab" even when "a" answers last', async () => {
    vi.useFakeTimers();
    const pending = new Map<string, (v: unknown) => void>();
    core.on("get_clips_timeline", (a) => new Promise((r) => pending.set(String((a.args as GetClipsTimelineArgs).searchQuery), r)));
    await show({ searchOpen: true, searchQuery: "" });
    for (const q of ["a", "ab"]) {
      app.set({ searchQuery: q });
      timeline.setQuery(timelineQueryOf(app.get()));
      await vi.advanceTimersByTimeAsync(QUERY_DEBOUNCE_MS - 1);
      expect(pending.has(q)).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await flushPromises();
      expect(pending.has(q)).toBe(true);
    }
    pending.get("ab")!(clips(2, 1, { title: "answer ab" }));
    await flushPromises();
    pending.get("a")!(clips(1, 1, { title: "answer a" }));
    await flushPromises();
    expect(timeline.get().items.map((c) => c.title)).toEqual(["answer ab"]);
  });

  it("an index that fell behind is rebuilt and the search asked again by keyword, without an error", async () => {
    let n = 0;
    core.on("get_clips_timeline", () => {
      if (n++ === 0) throw new CoreError("LIBRARY_SEARCH_INDEX_NOT_READY: 3/10");
      return clips(1, 2);
    });
    await show({ searchOpen: true, searchQuery: "solar" });
    const calls = timelineCalls(core);
    expect(calls.map((c) => c.searchMode)).toEqual(["hybrid", "keyword"]);
    expect(core.count("prepare_library_search_index")).toBe(1);
    expect(timeline.get().error).toBeNull();
    expect(timeline.get().items).toHaveLength(2);
  });

  it.each([
    ["DATABASE DISK IMAGE IS MALFORMED while reading tags", "malformed"],
    ["Database is corrupted (disk image malformed). Please restart the app; it will auto-recover by recreating the DB file.", "malformed"],
    ["no such column: c.og_image", "refused"],
  ])("a refusal %j shows as %s; Retry asks again", async (text, kind) => {
    let fail = true;
    core.on("get_clips_timeline", () => {
      if (fail) throw new CoreError(text);
      return clips(1, 1);
    });
    await show();
    expect(timeline.get().error).toEqual({ kind, text });
    fail = false;
    await timeline.retry();
    expect(timeline.get().error).toBeNull();
    expect(timeline.get().items).toHaveLength(1);
  });
});

describe("timeline events", () => {
  let core: FakeCore;
  let app: AppStore;
  let timeline: ClipTimeline;
  beforeEach(async () => {
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    app = libraryStore();
    timeline = new ClipTimeline(app);
    timeline.start();
    core.on("get_clips_timeline", () => clips(1, 5));
    timeline.setQuery(timelineQueryOf(app.get()));
    await flushPromises(20);
  });
  afterEach(() => {
    timeline.stop();
    removeFakeCore();
    vi.restoreAllMocks();
  });
  const ids = () => timeline.get().items.map((c) => c.id);

  it("patches rows by id and drops those that leave the view, the selection moving on", async () => {
    app.set({ selectedClipId: 2, multiSelection: [2, 3] });
    core.fire("clip-updated", { id: 1, title: "Renamed", hasHighlight: true });
    expect(timeline.get().items[0]).toMatchObject({ title: "Renamed", hasHighlight: true });
    core.fire("clip-updated", { id: 2, isArchived: true, starredAt: null, readLaterAt: null, archivedAt: 5 });
    expect(ids()).toEqual([1, 3, 4, 5]);
    expect(app.get().selectedClipId).toBe(3);
    expect(app.get().multiSelection).toEqual([3]);
    core.fire("reading-progress-updated", { clipId: 4, currentIndex: 2, maxIndex: 3, total: 7 });
    expect(timeline.get().items[2]).toMatchObject({ readingMaxIndex: 3, totalParagraphs: 7 });
    core.fire("clip-summary-generated", { id: 5, summary: "short" });
    expect(timeline.get().items[3].summary).toBe("short");
  });

  it("deletion events remove rows (clipId, else id; ids); the last selected row hands over to the one before", async () => {
    app.set({ selectedClipId: 5 });
    core.fire("clip-delete-pending", { id: 1, clipId: 1, expiresAt: 9 });
    core.fire("clip-deleted", { id: 2 });
    core.fire("clips-deleted", { ids: [5, 3], count: 2 });
    expect(ids()).toEqual([4]);
    expect(app.get().selectedClipId).toBe(4);
  });

  it("an undone deletion and a new clip reload the list and keep the selection, also when not on the page", async () => {
    app.set({ selectedClipId: 42 });
    core.on("get_clips_timeline", () => [clip(9), ...clips(1, 5)]);
    core.fire("clip-updated", { id: 9, pendingDeletionUndone: true });
    await flushPromises(20);
    expect(ids()).toEqual([9, 1, 2, 3, 4, 5]);
    core.fire("clip-added", { id: 10, isNew: true });
    await flushPromises(20);
    expect(core.count("get_clips_timeline")).toBe(3);
    expect(app.get().selectedClipId).toBe(42);
  });

  it("an undone deletion deep in a long list reloads the depth that was loaded, so the row is back in place", async () => {
    // the fake library: 70 clips, paged by offset and limit
    const library = clips(1, 70);
    core.on("get_clips_timeline", (a) => {
      const args = a.args as GetClipsTimelineArgs;
      return library.slice(args.offset ?? 0, (args.offset ?? 0) + (args.limit ?? 30));
    });
    await timeline.reload();
    await timeline.loadMore();
    expect(ids()).toHaveLength(60);
    core.fire("clip-delete-pending", { id: 45, clipId: 45, expiresAt: 9 });
    expect(ids()).toHaveLength(59);
    core.fire("clip-updated", { id: 45, pendingDeletionUndone: true });
    await flushPromises(20);
    expect(ids()).toEqual(library.slice(0, 60).map((c) => c.id));
    expect(timeline.get().hasMore).toBe(true);
    expect(timelineCalls(core).at(-1)).toMatchObject({ offset: 0, limit: 60 });
  });

  it("tag events follow the rows' tags", () => {
    core.fire("clip-tag-added", { clipId: 1, tagId: 4, tag: { id: 4, name: "b", createdAt: 1 } });
    core.fire("clip-tag-added", { clipId: 1, tagId: 3, tag: { id: 3, name: "A", createdAt: 1 } });
    expect(timeline.get().items[0].tags.map((t) => t.name)).toEqual(["A", "b"]);
    core.fire("tag-renamed", { id: 4, name: "bee", createdAt: 1 });
    core.fire("clip-tag-removed", { clipId: 1, tagId: 3 });
    expect(timeline.get().items[0].tags.map((t) => t.name)).toEqual(["bee"]);
    core.fire("tag-deleted", 4);
    expect(timeline.get().items[0].tags).toEqual([]);
  });
});

// The same table the core's tests read: one set of cases for both copies of the rules.
const ELIGIBILITY: { cases: { query: string; eligible: boolean; eligibleInFrontEnd?: boolean }[] } = eligibilityTable;

describe("semantic eligibility", () => {
  it.each(ELIGIBILITY.cases.map((c) => [c.query, c.eligibleInFrontEnd ?? c.eligible] as const))("%j → %s", (q, ok) => {
    expect(isSemanticQueryEligible(q)).toBe(ok);
  });
});
