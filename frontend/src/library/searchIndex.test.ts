import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { AppStoreContext, type AppStore } from "../main-window/appState";
import type { LibrarySearchIndexStatus } from "../ipc/types";
import { acceptsStatus, buildPercent, invalidateSearchIndex, prepareSearchIndex, startSearchIndexWork } from "./searchIndex";
import { SearchIndexCard } from "./SearchIndexCard";
import { libraryStore } from "./testData";

const st = (runId: number, phase: LibrarySearchIndexStatus["phase"], processed = 0, total = 10, error: string | null = null): LibrarySearchIndexStatus => ({
  runId,
  phase,
  processed,
  total,
  error,
});

describe("acceptsStatus", () => {
  it.each<[string, LibrarySearchIndexStatus | null, number, LibrarySearchIndexStatus, boolean]>([
    ["nothing kept", null, -1, st(0, "building"), true],
    ["run id at the floor", null, 4, st(4, "ready"), false],
    ["run id above the floor", null, 4, st(5, "building"), true],
    ["older run", st(5, "building", 3), -1, st(4, "building", 9), false],
    ["newer run", st(5, "ready", 10), -1, st(6, "building", 2), true],
    ["same run, ready then building", st(5, "ready", 10), -1, st(5, "building", 9), false],
    ["same run, failed then ready", st(5, "failed", 3), -1, st(5, "ready", 10), false],
    ["same run, ready again", st(5, "ready", 10), -1, st(5, "ready", 10), true],
    ["building, fewer processed", st(5, "building", 6), -1, st(5, "building", 4), false],
    ["building, more processed", st(5, "building", 6), -1, st(5, "building", 8), true],
    ["building then ready", st(5, "building", 6), -1, st(5, "ready", 10), true],
    ["building then failed", st(5, "building", 6), -1, st(5, "failed", 6, 10, "boom"), true],
  ])("%s", (_name, kept, floor, incoming, accepted) => {
    expect(acceptsStatus(kept, floor, incoming)).toBe(accepted);
  });
});

describe("buildPercent", () => {
  it.each([
    [3, 8, 38],
    [1, 3, 33],
    [0, 0, 0],
    [-2, 10, 0],
    [15, 10, 100],
  ])("%i of %i → %i%%", (processed, total, percent) => {
    expect(buildPercent({ processed, total })).toBe(percent);
  });
});

describe("the index status store", () => {
  let core: FakeCore;
  let app: AppStore;
  let stop: (() => void) | null = null;
  // The pending prepare calls, answered by the test.
  let pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[];

  beforeEach(() => {
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    app = libraryStore();
    pending = [];
    core.on("get_library_search_index_status", () => st(0, "building", 0, 4));
    core.on(
      "prepare_library_search_index",
      () =>
        new Promise((resolve, reject) => {
          pending.push({ resolve, reject });
        }),
    );
  });
  afterEach(() => {
    stop?.();
    stop = null;
    removeFakeCore();
    vi.restoreAllMocks();
  });
  const answer = async (v: unknown) => {
    pending.shift()!.resolve(v);
    await flushPromises(20);
  };
  const refuse = async (text: string) => {
    pending.shift()!.reject(new CoreError(text));
    await flushPromises(20);
  };

  it("prepares once the start-up gate opens, even without the model, and only while semantic search is on", async () => {
    stop = startSearchIndexWork(app);
    await flushPromises(20);
    expect(core.count("prepare_library_search_index")).toBe(0);
    expect(app.get().librarySearchIndex).toEqual(st(0, "building", 0, 4));

    app.set({ startupGateOpen: true, embeddingReady: false });
    await flushPromises(20);
    expect(core.count("prepare_library_search_index")).toBe(1);
    await answer(st(1, "ready", 4, 4));
    expect(app.get().librarySearchIndex).toEqual(st(1, "ready", 4, 4));
    // Ready: another request asks nothing.
    await prepareSearchIndex(app);
    expect(core.count("prepare_library_search_index")).toBe(1);
  });

  it("sends nothing while semantic search is disabled", async () => {
    app.set((s) => ({ startupGateOpen: true, appConfig: { ...s.appConfig, enableSemanticSearch: false } }));
    stop = startSearchIndexWork(app);
    await flushPromises(20);
    core.fire("clip-added", { id: 1 });
    await flushPromises(20);
    expect(core.count("prepare_library_search_index")).toBe(0);
  });

  it("keeps one call in flight, and a refused call keeps a made-up failed status until Retry", async () => {
    app.set({ startupGateOpen: true, searchIndexFloor: 6, librarySearchIndex: st(4, "building", 3, 9) });
    const a = prepareSearchIndex(app);
    const b = prepareSearchIndex(app);
    await flushPromises(5);
    expect(core.count("prepare_library_search_index")).toBe(1);
    await refuse("Embedding model is unavailable; background search maintenance will not download it");
    await Promise.all([a, b]);
    expect(app.get().librarySearchIndex).toEqual(
      st(7, "failed", 3, 9, "Embedding model is unavailable; background search maintenance will not download it"),
    );

    // A failed status stays on events and asks nothing by itself.
    stop = startSearchIndexWork(app);
    core.fire("clip-added", { id: 2 });
    await prepareSearchIndex(app);
    await flushPromises(20);
    expect(core.count("prepare_library_search_index")).toBe(1);
    expect(app.get().librarySearchIndex?.phase).toBe("failed");

    // Without the model the card says what is missing; Retry fetches it first and says it is trying.
    let download: (v: null) => void = () => {};
    core.on("check_embedding_model_ready", () => false);
    core.on("initialize_embedding_model", () => new Promise<null>((r) => (download = r)));
    render(createElement(AppStoreContext.Provider, { value: app }, createElement(SearchIndexCard)));
    expect(screen.getByTestId("search-index-card").textContent).toContain(
      "The on-device search model is not downloaded yet; it needs a network connection.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(() => flushPromises(5));
    expect(screen.getByRole("button", { name: "Retrying…" })).toHaveProperty("disabled", true);
    await act(async () => {
      download(null);
      await flushPromises(5);
    });
    expect(core.count("prepare_library_search_index")).toBe(2);
    await act(() => answer(st(8, "building", 5, 9)));
    // The reply said building, and it is kept: the card shows the progress.
    expect(screen.getByTestId("search-index-card").textContent).toContain("Preparing semantic search");
    expect(screen.getByTestId("search-index-card").textContent).toContain("56%");
    expect(screen.getByRole("progressbar").getAttribute("aria-label")).toBe("5 of 9 items");
    act(() => app.set({ librarySearchIndex: st(8, "ready", 9, 9) }));
    expect(screen.queryByTestId("search-index-card")).toBeNull();
  });

  it("a Retry that fails again says so, and the button comes back", async () => {
    app.set({ startupGateOpen: true, embeddingReady: false, librarySearchIndex: st(4, "failed", 0, 3, "Embedding model is unavailable; background search maintenance will not download it") });
    core.on("check_embedding_model_ready", () => false);
    core.on("initialize_embedding_model", () => {
      throw new CoreError("Failed to download https://models.example/model.onnx: Could not resolve host");
    });
    render(createElement(AppStoreContext.Provider, { value: app }, createElement(SearchIndexCard)));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(() => flushPromises(10));
    expect(screen.getByTestId("search-index-outcome").textContent).toBe("Still unavailable: the model could not be downloaded.");
    expect(screen.getByRole("button", { name: "Retry" })).toHaveProperty("disabled", false);
    expect(core.count("prepare_library_search_index")).toBe(0);
  });

  it("a made-up failure without a kept status counts from the floor", async () => {
    app.set({ startupGateOpen: true });
    const run = prepareSearchIndex(app);
    await flushPromises(5);
    await refuse("disk I/O error");
    await run;
    expect(app.get().librarySearchIndex).toEqual(st(0, "failed", 0, 0, "disk I/O error"));
  });

  it("forgets the kept status on edits that change the searchable text, raises the floor and prepares again", async () => {
    app.set({ startupGateOpen: true, librarySearchIndex: st(5, "ready", 4, 4) });
    stop = startSearchIndexWork(app);
    await flushPromises(20);
    expect(core.count("prepare_library_search_index")).toBe(0);

    for (const payload of [{ id: 1, starredAt: 5 }, { id: 1, contentUpdated: false }, { id: 1, title: null }]) {
      core.fire("clip-updated", payload);
      await flushPromises(5);
    }
    expect(core.count("prepare_library_search_index")).toBe(0);

    core.fire("clip-updated", { id: 1, title: "New title" });
    await flushPromises(5);
    expect(app.get().librarySearchIndex).toBeNull();
    expect(app.get().searchIndexFloor).toBe(5);
    expect(core.count("prepare_library_search_index")).toBe(1);
    // A status of the run that was invalidated is stale; the new run's counts.
    core.fire("library-search-index-status", st(5, "ready", 4, 4));
    expect(app.get().librarySearchIndex).toBeNull();
    core.fire("library-search-index-status", st(6, "building", 4, 5));
    expect(app.get().librarySearchIndex).toEqual(st(6, "building", 4, 5));
    await answer(st(6, "ready", 5, 5));

    for (const payload of [{ id: 2, contentUpdated: true }, { id: 2, pendingDeletionUndone: true }]) {
      core.fire("clip-updated", payload);
      await flushPromises(5);
      await answer(st(app.get().searchIndexFloor + 1, "ready", 5, 5));
    }
    expect(core.count("prepare_library_search_index")).toBe(3);
    expect(app.get().searchIndexFloor).toBe(7);
  });

  it("prepares again when a call ends with no status kept", async () => {
    app.set({ startupGateOpen: true });
    stop = startSearchIndexWork(app);
    const run = prepareSearchIndex(app);
    await flushPromises(5);
    expect(core.count("prepare_library_search_index")).toBe(1);
    // The index went stale while the call ran: its reply is below the floor.
    core.fire("library-search-index-status", st(3, "building", 1, 4));
    invalidateSearchIndex(app);
    expect(app.get().searchIndexFloor).toBe(3);
    await answer(st(3, "ready", 4, 4));
    expect(core.count("prepare_library_search_index")).toBe(2);
    await answer(st(4, "ready", 5, 5));
    await run;
    expect(app.get().librarySearchIndex).toEqual(st(4, "ready", 5, 5));
  });
});
