import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../../test/fakeCore";
import type { ClusteringResult } from "../../ipc/types";
import type { AppStore } from "../../main-window/appState";
import { iconFor, loadIconTable } from "../../ui/Icon";
import { libraryStore, clip } from "../testData";
import { APPLY_QUIET_MS, CACHE_KEY, CENTROID_WAIT_MS, ClusteringController, fetchClipsByIdsWithRetry } from "./clustering";
import { buildViewModel, clusterIcon, sameClustering } from "./model";

const result = (over: Partial<ClusteringResult> = {}): ClusteringResult => ({
  clusters: [
    { id: "a", label: "Energy", emoji: "Zap", description: "power", itemIds: [1, 2] },
    { id: "b", label: "Space", emoji: "🚀", description: "", itemIds: [3] },
  ],
  others: [4],
  ...over,
});

describe("cluster rules", () => {
  it("results that differ only in order, scores and usage are the same", () => {
    const a = result({ itemScores: { 1: 50 } });
    const b: ClusteringResult = {
      clusters: [
        { id: "b", label: "Space", emoji: "🚀", description: "", itemIds: [3, 3], others: [] },
        { id: "a", label: "Energy", emoji: "Zap", description: "power", itemIds: [2, 1] },
      ],
      others: [4, 4],
      usage: { promptTokens: 9 },
    };
    expect(sameClustering(a, b)).toBe(true);
    expect(sameClustering(a, result({ others: [4, 5] }))).toBe(false);
    expect(sameClustering(a, result({ clusters: [{ id: "a", label: "Power", emoji: "Zap", description: "power", itemIds: [1, 2] }] }))).toBe(false);
  });

  it("a parent with children shows its children (with its description when theirs is blank); its loose members go to Others", () => {
    const r: ClusteringResult = {
      clusters: [
        {
          id: "p",
          label: "Parent",
          description: "about science",
          itemIds: [1, 2, 3, 9],
          children: [
            { id: "c1", label: "Physics", description: " ", itemIds: [1], others: [7] },
            { id: "c2", label: "Biology", description: "cells", itemIds: [2] },
          ],
        },
      ],
      others: [5],
    };
    const vm = buildViewModel(r, [1, 2, 3, 5, 7, 8], [8], [9]);
    expect(vm.clusters.map((c) => [c.label, c.description, c.members])).toEqual([
      ["Physics", "about science", [1]],
      ["Biology", "cells", [2]],
    ]);
    expect(vm.others).toEqual([7, 3, 5]);
    expect(vm.newArrivals).toEqual([8]);
    expect(vm.index.map((e) => [e.id, e.count])).toEqual([
      ["new-arrivals", 1],
      ["cluster-c1", 1],
      ["cluster-c2", 1],
      ["others", 3],
    ]);
  });

  it.each([
    // no result yet: everything not removed is new, the removed ones go to Others
    ["no result", null, [1, 2, 3], [], [2], { clusters: [], others: [2], newArrivals: [1, 3], index: ["new-arrivals:2", "others:1"] }],
    // a removed id the result never mentions, still among the Read Later ids, sits in Others
    ["removed, unmentioned", { clusters: [{ id: "a", label: "A", itemIds: [1] }], others: [] }, [1, 5], [], [5], { clusters: [[1]], others: [5], newArrivals: [], index: ["cluster-a:1", "others:1"] }],
    // a new clip the result already names (saved again) stays in its cluster
    ["new and named", { clusters: [{ id: "a", label: "A", itemIds: [1, 6] }] }, [1, 6], [6], [], { clusters: [[1, 6]], others: [], newArrivals: [], index: ["cluster-a:2"] }],
    // a new clip the result does not name is a new arrival, also before get_read_later_ids lists it
    ["new", { clusters: [{ id: "a", label: "A", itemIds: [1] }] }, [1], [7], [], { clusters: [[1]], others: [], newArrivals: [7], index: ["new-arrivals:1", "cluster-a:1"] }],
  ] as const)("view model: %s", (_name, r, readLater, newIds, removed, want) => {
    const vm = buildViewModel(r as ClusteringResult | null, readLater, newIds, removed);
    expect({
      clusters: vm.clusters.map((c) => c.members),
      others: vm.others,
      newArrivals: vm.newArrivals,
      index: vm.index.map((e) => `${e.id}:${e.count}`),
    }).toEqual(want);
  });

  it.each([
    ["Article", { kind: "icon", name: "FileText" }],
    ["Zap", { kind: "icon", name: "Zap" }],
    ["🧠", { kind: "text", text: "🧠" }],
    ["NoSuchIcon", { kind: "default" }],
    // names an object inherits are no icons
    ["constructor", { kind: "default" }],
    ["Constructor", { kind: "default" }],
    ["valueOf", { kind: "default" }],
    ["toString", { kind: "default" }],
    ["__proto__", { kind: "default" }],
    ["  ", { kind: "none" }],
  ])("cluster icon %j", async (emoji, expected) => {
    await loadIconTable();
    expect(clusterIcon(emoji, (n) => Boolean(iconFor(n)))).toEqual(expected);
  });
});

describe("clustering requests", () => {
  let core: FakeCore;
  let app: AppStore;
  let ctl: ClusteringController;
  let reply: ClusteringResult | Error;
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    reply = result();
    core.on("cluster_read_later_items", () => {
      if (reply instanceof Error) throw new CoreError(reply.message);
      return reply;
    });
    core.on("get_read_later_ids", () => [1, 2, 3, 4]);
    core.on("get_token_usage", () => null);
    app = libraryStore();
    ctl = new ClusteringController(app);
  });
  afterEach(() => {
    ctl.stop();
    removeFakeCore();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("the first reply is applied and cached; an identical one later changes nothing on screen; a different one waits for Apply Updates", async () => {
    ctl.start();
    await vi.advanceTimersByTimeAsync(0);
    await flushPromises();
    expect(ctl.get().applied).toEqual(result());
    expect(JSON.parse(localStorage.getItem(CACHE_KEY)!)).toEqual(result());
    reply = result({ itemScores: { 1: 77 } });
    await ctl.request();
    expect(ctl.get().pending).toBeNull();
    expect(ctl.get().itemScores).toEqual({ 1: 77 });
    reply = result({ others: [4, 5] });
    await ctl.request();
    expect(ctl.get().pending).toEqual(reply);
    expect(ctl.get().applied).toEqual(result());
    ctl.applyUpdates();
    expect(ctl.get()).toMatchObject({ applied: reply, pending: null });
  });

  it("a cached result shows at once; a failed request keeps it and shows the error", async () => {
    localStorage.setItem(CACHE_KEY, JSON.stringify(result({ others: [9] })));
    reply = new Error("AI Clustering is disabled in settings.");
    ctl.start();
    expect(ctl.get().applied?.others).toEqual([9]);
    await flushPromises();
    expect(ctl.get().error).toBe("AI Clustering is disabled in settings.");
    expect(ctl.get().applied?.others).toEqual([9]);
    expect(ctl.get().isLoading).toBe(false);
  });

  it("new arrivals ask once per set; a centroid update right after applying asks nothing", async () => {
    ctl.start();
    await flushPromises();
    const calls = () => core.count("cluster_read_later_items");
    expect(calls()).toBe(1);
    ctl.noteNewArrivals([8]);
    await flushPromises();
    ctl.noteNewArrivals([8]);
    await flushPromises();
    expect(calls()).toBe(2);
    reply = result({ others: [4, 8] });
    await ctl.request();
    ctl.applyUpdates();
    core.fire("user-profile-centroids-updated", { epoch: 3 });
    await vi.advanceTimersByTimeAsync(CENTROID_WAIT_MS);
    expect(calls()).toBe(3);
    await vi.advanceTimersByTimeAsync(APPLY_QUIET_MS);
    core.fire("user-profile-centroids-updated", { epoch: 4 });
    await vi.advanceTimersByTimeAsync(CENTROID_WAIT_MS);
    expect(calls()).toBe(4);
  });

  it("recalculation events of older epochs are ignored", () => {
    ctl.start();
    core.fire("profile-queued", { epoch: 5 });
    expect(ctl.get().isQueued).toBe(true);
    core.fire("profile-recalc-started", { epoch: 4 });
    expect(ctl.get()).toMatchObject({ isQueued: true, isAnalyzing: false });
    core.fire("profile-recalc-started", { epoch: 5 });
    expect(ctl.get()).toMatchObject({ isQueued: false, isAnalyzing: true });
    core.fire("profile-recalc-complete", { epoch: 5, status: "superseded" });
    expect(ctl.get()).toMatchObject({ isQueued: true, isAnalyzing: false });
  });

  it("an archived clip leaves the view and comes back when restored", () => {
    ctl.start();
    core.fire("clip-updated", { id: 2, isArchived: true, archivedAt: 5, readLaterAt: null, starredAt: null });
    expect(ctl.get().removedIds).toEqual([2]);
    core.fire("clip-updated", { id: 2, isArchived: false, archivedAt: null, readLaterAt: 6, starredAt: null });
    expect(ctl.get().removedIds).toEqual([]);
  });

  it("a clustering result with usage leaves the token totals to the core", async () => {
    reply = { ...result(), usage: { promptTokens: 5, completionTokens: 6, totalTokens: 11 } } as ClusteringResult;
    await ctl.request(true);
    await flushPromises(10);
    expect(core.calls.some((c) => c.cmd === "plugin:store|set" && JSON.stringify(c.args).includes("tokenUsage"))).toBe(false);
  });

  it("the New count follows deletions, pending deletions and their undo", async () => {
    ctl.start();
    await vi.advanceTimersByTimeAsync(0);
    const newCount = () => {
      const s = ctl.get();
      return buildViewModel(s.applied, s.readLaterIds, s.newClipIds, s.removedIds).newArrivals.length;
    };
    core.on("get_read_later_ids", () => [1, 2, 3, 4, 7, 8, 9]);
    for (const id of [7, 8, 9]) core.fire("clip-added", { id, isNew: true });
    await vi.advanceTimersByTimeAsync(300);
    const before = newCount();
    core.on("get_read_later_ids", () => [1, 2, 3, 4, 8, 9]);
    core.fire("clip-delete-pending", { id: 7, clipId: 7, expiresAt: 9 });
    expect(newCount()).toBe(before - 1);
    core.on("get_read_later_ids", () => [1, 2, 3, 4, 7, 8, 9]);
    core.fire("clip-updated", { id: 7, pendingDeletionUndone: true });
    await vi.advanceTimersByTimeAsync(300);
    expect(newCount()).toBe(before);
    core.on("get_read_later_ids", () => [1, 2, 3, 4, 9]);
    core.fire("clip-deleted", { id: 7 });
    core.fire("clips-deleted", { ids: [8], count: 1 });
    await vi.advanceTimersByTimeAsync(300);
    expect(newCount()).toBe(before - 2);
  });

  it("first start without a cache: loading until the first reply, which is applied", async () => {
    let answer!: (r: ClusteringResult) => void;
    core.on("cluster_read_later_items", () => new Promise<ClusteringResult>((r) => (answer = r)));
    ctl.start();
    expect(ctl.get()).toMatchObject({ isLoading: true, applied: null });
    answer(result());
    await flushPromises();
    expect(ctl.get()).toMatchObject({ isLoading: false, applied: result(), pending: null });
    expect(ctl.get().lastUpdatedAt).not.toBeNull();
  });

  it("a new clip is a new arrival at once; the reply that names it waits as pending", async () => {
    ctl.start();
    await flushPromises();
    core.on("get_read_later_ids", () => [1, 2, 3, 4, 8]);
    let answer!: (r: ClusteringResult) => void;
    core.on("cluster_read_later_items", () => new Promise<ClusteringResult>((r) => (answer = r)));
    core.fire("clip-added", { id: 8, isNew: true });
    await vi.advanceTimersByTimeAsync(200);
    const vm = () => {
      const s = ctl.get();
      return buildViewModel(s.applied, s.readLaterIds, s.newClipIds, s.removedIds);
    };
    expect(vm().newArrivals).toEqual([8]);
    ctl.noteNewArrivals(vm().newArrivals);
    await flushPromises();
    expect(vm().newArrivals).toEqual([8]);
    answer(result({ others: [4, 8] }));
    await flushPromises();
    expect(ctl.get().pending).toEqual(result({ others: [4, 8] }));
    expect(ctl.get().applied).toEqual(result());
    ctl.applyUpdates();
    expect(vm().newArrivals).toEqual([]);
    expect(vm().others).toEqual([4, 8]);
    expect(JSON.parse(localStorage.getItem(CACHE_KEY)!).others).toEqual([4, 8]);
  });

  it("a background reply that names no clip is applied at once and keeps lastUpdatedAt", async () => {
    ctl.start();
    await flushPromises();
    const at = ctl.get().lastUpdatedAt;
    await vi.advanceTimersByTimeAsync(5000);
    reply = { clusters: [], others: [] };
    core.fire("user-profile-centroids-updated", { epoch: 1 });
    await vi.advanceTimersByTimeAsync(CENTROID_WAIT_MS);
    await flushPromises();
    expect(ctl.get()).toMatchObject({ applied: { clusters: [], others: [] }, pending: null, itemScores: {}, lastUpdatedAt: at });
    expect(JSON.parse(localStorage.getItem(CACHE_KEY)!)).toEqual({ clusters: [], others: [] });
  });

  it("scores each shown clip once, asks again only when a newer result dropped its score or it was saved again", async () => {
    const asked: number[][] = [];
    core.on("score_clips", (a) => {
      const ids = a.clipIds as number[];
      asked.push(ids);
      if (ids.includes(9)) throw new CoreError("database is locked");
      return ids.filter((id) => id !== 3).map((id) => ({ clip_id: id, score: 40 + id }));
    });
    reply = result({ itemScores: { 1: 90 } });
    ctl.start();
    await flushPromises();
    ctl.scoreMissing([1, 2, 3]);
    ctl.scoreMissing([1, 2, 3]);
    await vi.advanceTimersByTimeAsync(50);
    await flushPromises();
    expect(asked).toEqual([[2, 3]]);
    expect(ctl.get().itemScores).toEqual({ 1: 90, 2: 42 });
    expect(ctl.scoreStates.get(3)).toBe("notFound");
    ctl.scoreMissing([1, 2, 3, 9]);
    await vi.advanceTimersByTimeAsync(50);
    await flushPromises();
    expect(asked.at(-1)).toEqual([9]);
    expect(ctl.scoreStates.get(9)).toBe("failed");
    // a newer applied result without 2's score: 2 is asked again, the failed and missing ones are not
    reply = result({ itemScores: { 1: 91 } });
    await ctl.request(true);
    ctl.scoreMissing([1, 2, 3, 9]);
    await vi.advanceTimersByTimeAsync(50);
    await flushPromises();
    expect(asked.at(-1)).toEqual([2]);
    // saved again: the clip without a score gets another try
    core.fire("clip-added", { id: 3 });
    await vi.advanceTimersByTimeAsync(50);
    await flushPromises();
    expect(asked.at(-1)).toEqual([3]);
    expect(asked).toHaveLength(4);
  });

  it("clips by id: asks again while some are missing, then goes on with what it has", async () => {
    let n = 0;
    core.on("get_clips_by_ids", () => (n++ < 1 ? [clip(1)] : n < 4 ? [] : [clip(1)]));
    const got = await fetchClipsByIdsWithRetry([1, 2], async () => {});
    expect(core.count("get_clips_by_ids")).toBe(4);
    expect(got.map((c) => c.id)).toEqual([1]);
    core.on("get_clips_by_ids", () => {
      throw new CoreError("database is locked");
    });
    await expect(fetchClipsByIdsWithRetry([1], async () => {})).rejects.toThrow("database is locked");
  });
});
