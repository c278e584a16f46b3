import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { FilterCounts } from "../ipc/types";
import { timelineQueryOf } from "./LibraryRuntime";
import { COUNTS_DEBOUNCE_MS, FilterCountsController, holdsBack } from "./counts";
import { filterCountsConfig } from "./searchRules";
import { libraryStore } from "./testData";

const numbers = (n: number): FilterCounts => ({ all: n, starred: n, read_later: n, highlighted: n, archived: n });

describe("filter counts", () => {
  let core: FakeCore;
  let counts: FilterCountsController;
  let reply: FilterCounts | Error;
  beforeEach(async () => {
    vi.useFakeTimers();
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    reply = numbers(1);
    core.on("get_filter_counts", () => {
      if (reply instanceof Error) throw new CoreError(reply.message);
      return reply;
    });
    const app = libraryStore();
    counts = new FilterCountsController(app);
    counts.start();
    expect(counts.get().counts).toEqual(numbers(0));
    counts.setConfig(filterCountsConfig(timelineQueryOf(app.get())));
    await flushPromises();
  });
  afterEach(() => {
    counts.stop();
    removeFakeCore();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("sends the search fields only with a query, the scopes sorted", () => {
    const app = libraryStore();
    app.set({ searchOpen: true, searchQuery: "solar", searchTargets: ["starred", "archived", "read_later"], librarySearchIndex: { runId: 1, phase: "ready", processed: 1, total: 1, error: null } });
    expect(filterCountsConfig(timelineQueryOf(app.get()))).toEqual({
      searchQuery: "solar",
      tagId: null,
      semanticSearchThreshold: 0.8,
      searchMode: "hybrid",
      searchSortOrder: "relevance",
      searchTargets: ["archived", "read_later", "starred"],
    });
    expect(core.calls.at(-1)?.args.config).toMatchObject({ searchQuery: null, searchMode: null, searchSortOrder: null, searchTargets: null, tagId: null });
  });

  it("ten events within 50 ms make one call 80 ms after the last", async () => {
    expect(core.count("get_filter_counts")).toBe(1);
    for (let i = 0; i < 10; i++) {
      core.fire(i % 2 ? "clip-updated" : "clip-tag-added", { id: i });
      await vi.advanceTimersByTimeAsync(5);
    }
    await vi.advanceTimersByTimeAsync(COUNTS_DEBOUNCE_MS - 6);
    expect(core.count("get_filter_counts")).toBe(1);
    reply = numbers(7);
    await vi.advanceTimersByTimeAsync(1);
    await flushPromises();
    expect(core.count("get_filter_counts")).toBe(2);
    expect(counts.get().counts).toEqual(numbers(7));
  });

  it("a failed call keeps the numbers", async () => {
    reply = new Error("database is locked");
    core.fire("clip-added", { id: 1 });
    await vi.advanceTimersByTimeAsync(COUNTS_DEBOUNCE_MS);
    await flushPromises();
    expect(counts.get().counts).toEqual(numbers(1));
    expect(console.error).toHaveBeenCalledWith("Failed to fetch filter counts:", "database is locked");
  });

  it('numbers after "feed-fetched" wait for the list to reload', async () => {
    reply = numbers(4);
    core.fire("feed-fetched", { feedId: 1, insertedCount: 3 });
    await vi.advanceTimersByTimeAsync(COUNTS_DEBOUNCE_MS);
    await flushPromises();
    expect(counts.get()).toEqual({ counts: numbers(1), pending: numbers(4) });
    counts.applyPending();
    expect(counts.get()).toEqual({ counts: numbers(4), pending: null });
    // an ordinary event shows its numbers at once
    reply = numbers(5);
    core.fire("clip-deleted", { id: 2 });
    await vi.advanceTimersByTimeAsync(COUNTS_DEBOUNCE_MS);
    await flushPromises();
    expect(counts.get().counts).toEqual(numbers(5));
  });

  // What the user's own actions send, and what a refresh or the profile
  // scheduler sends without them.
  it.each([
    ["a save from a feed item", ["clip-updated", "clip-added", "user-signals-changed"], false],
    ["a star or an archive", ["clip-updated", "user-signals-changed"], false],
    ["a delete request", ["clip-delete-pending"], false],
    ["a finalised deletion", ["clip-deleted", "user-signals-changed"], false],
    ["a tag added", ["clip-tag-added"], false],
    ["a refresh that found items", ["feed-fetched"], true],
    ["a refresh and the rescoring after it", ["feed-fetched", "user-signals-changed", "feed-fetched"], true],
    ["a profile change alone", ["user-signals-changed"], true],
    ["a refresh while the feed's items were cleared", ["feed-fetched", "feed-items-cleared"], false],
  ])("%s %j: held back %s", async (_what, burst, held) => {
    expect(holdsBack(burst as string[])).toBe(held);
    reply = numbers(6);
    for (const event of burst as string[]) {
      core.fire(event, { id: 1 });
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(COUNTS_DEBOUNCE_MS);
    await flushPromises();
    expect(counts.get()).toEqual(held ? { counts: numbers(1), pending: numbers(6) } : { counts: numbers(6), pending: null });
  });
});
