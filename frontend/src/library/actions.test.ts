import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { AppStore } from "../main-window/appState";
import { currentToasts, resetToastsForTests, runToastAction } from "../ui/toast";
import { timelineQueryOf } from "./LibraryRuntime";
import { createLibraryActions, resetUndoForTests, undoNewest, UNDO_MS, type LibraryActions } from "./actions";
import { ClipTimeline } from "./timeline";
import { clip, clips, libraryStore } from "./testData";

describe("clip actions and undo", () => {
  let core: FakeCore;
  let app: AppStore;
  let timeline: ClipTimeline;
  let actions: LibraryActions;
  const undoToast = () => currentToasts().filter((t) => t.action);

  const mount = async (rows = clips(1, 5)) => {
    core.on("get_clips_timeline", () => rows);
    timeline.setQuery(timelineQueryOf(app.get()));
    await flushPromises(20);
  };

  beforeEach(() => {
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    resetToastsForTests();
    resetUndoForTests();
    app = libraryStore();
    timeline = new ClipTimeline(app);
    actions = createLibraryActions(app, timeline);
  });
  afterEach(() => {
    timeline.stop();
    removeFakeCore();
    resetToastsForTests();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("150 selected clips are deleted in calls of 100 and 50, and one undo brings back both", async () => {
    const rows = clips(1, 150);
    await mount(rows);
    core.on("request_clip_deletions", (a) => (a.clipIds as number[]).length);
    core.on("undo_clip_deletions", (a) => (a.clipIds as number[]).length);
    app.set({ multiSelection: rows.map((c) => c.id) });
    await actions.bulkDelete(rows.map((c) => c.id));
    const batches = core.calls.filter((c) => c.cmd === "request_clip_deletions").map((c) => (c.args.clipIds as number[]).length);
    expect(batches).toEqual([100, 50]);
    expect(timeline.get().items).toHaveLength(0);
    expect(app.get().multiSelection).toEqual([]);
    const toasts = undoToast();
    expect(toasts.map((t) => t.message)).toEqual(["150 clips deleted"]);
    runToastAction(toasts[0].id);
    await flushPromises();
    const undos = core.calls.filter((c) => c.cmd === "undo_clip_deletions");
    expect(undos).toHaveLength(1);
    expect((undos[0].args.clipIds as number[]).length).toBe(150);
    expect(currentToasts().some((t) => t.message === "Too late to undo")).toBe(false);
  });

  it("an undo that restores fewer clips than asked says it is too late", async () => {
    await mount();
    core.on("request_clip_deletion", () => null);
    core.on("undo_clip_deletions", () => 0);
    await actions.deleteClip(3);
    expect(timeline.get().items.map((c) => c.id)).toEqual([1, 2, 4, 5]);
    expect(undoNewest()).toBe(true);
    await flushPromises();
    expect(core.calls.find((c) => c.cmd === "undo_clip_deletions")?.args).toEqual({ clipIds: [3] });
    expect(currentToasts().map((t) => [t.kind, t.message])).toEqual([["error", "Too late to undo"]]);
  });

  it("a bulk archive's undo sends back to Read Later only the clips that were there", async () => {
    const rows = [clip(1), clip(2, { readLaterAt: null, archivedAt: 5 }), clip(3, { readLaterAt: null, archivedAt: null, starredAt: 9 })];
    app.set({ libraryFilter: "all" });
    await mount(rows);
    core.on("archive_clips", () => [1, 3]);
    core.on("toggle_archived", () => false);
    await actions.bulkArchive([1, 2, 3]);
    expect(undoToast().map((t) => t.message)).toEqual(["2 clips archived"]);
    runToastAction(undoToast()[0].id);
    await flushPromises();
    expect(core.calls.filter((c) => c.cmd === "toggle_archived").map((c) => c.args.clipId)).toEqual([1]);
  });

  it("a refused toggle takes the change back and shows the core's words", async () => {
    await mount();
    app.set({ selectedClipId: 2 });
    let answer!: (v: unknown) => void;
    core.on("toggle_archived", () => new Promise((_, reject) => (answer = reject)));
    const done = actions.toggleFlag({ id: 2 }, "archived");
    await flushPromises();
    // shown at once: the clip left Read Later
    expect(timeline.get().items.map((c) => c.id)).toEqual([1, 3, 4, 5]);
    core.on("get_clips_timeline", () => clips(1, 5));
    answer(new CoreError("Query returned no rows"));
    await done;
    await flushPromises(20);
    expect(timeline.get().items.map((c) => c.id)).toEqual([1, 2, 3, 4, 5]);
    expect(currentToasts().map((t) => [t.kind, t.message])).toEqual([["error", "Query returned no rows"]]);
    expect(undoToast()).toHaveLength(0);
  });

  it("two equal undo toasts stay two; z undoes the newest, and nothing after the 5 s window", async () => {
    vi.useFakeTimers();
    await mount();
    const starred = new Set<number>();
    core.on("toggle_starred", (a) => {
      const id = a.clipId as number;
      if (starred.has(id)) starred.delete(id);
      else starred.add(id);
      return starred.has(id);
    });
    await actions.toggleFlag({ id: 1 }, "starred");
    await actions.toggleFlag({ id: 2 }, "starred");
    expect(undoToast().map((t) => t.message)).toEqual(["Starred", "Starred"]);
    expect(undoNewest()).toBe(true);
    await flushPromises();
    expect([...starred]).toEqual([1]);
    expect(undoToast()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(UNDO_MS);
    expect(undoNewest()).toBe(false);
    expect([...starred]).toEqual([1]);
  });

  it("starring, archiving and Read Later record the first-run missions while the guide runs", async () => {
    app.set((s) => ({ appConfig: { ...s.appConfig, isOnboarded: false, onboardingProgress: [] } }));
    await mount([clip(1, { readLaterAt: null, archivedAt: 3 })]);
    core.on("toggle_starred", () => true);
    core.on("toggle_read_later", () => true);
    core.on("toggle_archived", () => true);
    await actions.toggleFlag({ id: 1 }, "starred");
    await actions.toggleReadingList({ id: 1 });
    await actions.toggleFlag({ id: 1 }, "archived");
    expect(app.get().appConfig.onboardingProgress).toEqual(["mission_clip_starred", "mission_read_later", "mission_clip_archived"]);
    expect(core.calls.filter((c) => c.cmd.startsWith("toggle_")).map((c) => c.cmd)).toEqual(["toggle_starred", "toggle_read_later", "toggle_archived"]);
  });

  // A request the core answers when the test says so.
  const slowRequest = () => {
    let answer!: (reply: unknown) => void;
    core.on("request_clip_deletion", () => new Promise((r) => (answer = r)));
    return (reply: unknown) => answer(reply);
  };

  describe.each([
    ["z", () => expect(undoNewest()).toBe(true)],
    ["the toast's Undo", () => runToastAction(currentToasts().find((t) => t.message === "Clip deleted")!.id)],
  ])("a deletion undone by %s", (_how, undo) => {
    it("while its request is still on the way: that deletion comes back once the core has it, no older step is undone", async () => {
      await mount();
      core.on("toggle_starred", () => true);
      await actions.toggleFlag({ id: 1 }, "starred");
      const answer = slowRequest();
      core.on("undo_clip_deletions", (a) => (a.clipIds as number[]).length);
      const deleting = actions.deleteClip(3);
      await flushPromises();
      expect(undoToast().map((t) => t.message)).toEqual(["Starred", "Clip deleted"]);
      undo();
      await flushPromises();
      expect(core.count("undo_clip_deletions")).toBe(0);
      answer(null);
      await deleting;
      await flushPromises();
      expect(core.calls.filter((c) => c.cmd === "undo_clip_deletions").map((c) => c.args)).toEqual([{ clipIds: [3] }]);
      expect(core.count("toggle_starred")).toBe(1);
      expect(currentToasts().filter((t) => t.kind === "error")).toEqual([]);
    });

    it.each([
      ["a refused restore", () => {
        throw new CoreError("database is locked");
      }, "Could not undo: database is locked"],
      ["a finaliser that ran first", () => 0, "Too late to undo"],
    ])("%s says so", async (_what, reply, text) => {
      await mount();
      core.on("request_clip_deletion", () => null);
      core.on("undo_clip_deletions", reply);
      await actions.deleteClip(3);
      undo();
      await flushPromises();
      expect(currentToasts().map((t) => [t.kind, t.message])).toEqual([["error", text]]);
    });
  });

  it("a deletion the core refused takes back its row and its undo", async () => {
    await mount();
    core.on("request_clip_deletion", () => {
      throw new CoreError("disk I/O error");
    });
    await actions.deleteClip(3);
    await flushPromises(20);
    expect(undoToast()).toEqual([]);
    expect(undoNewest()).toBe(false);
    expect(currentToasts().map((t) => [t.kind, t.message])).toEqual([["error", "disk I/O error"]]);
    expect(timeline.get().items.map((c) => c.id)).toEqual([1, 2, 3, 4, 5]);
  });

  it("the undo window counts from the key press, however long the request took", async () => {
    vi.useFakeTimers();
    await mount();
    const answer = slowRequest();
    const deleting = actions.deleteClip(3);
    await vi.advanceTimersByTimeAsync(2000);
    answer(null);
    await deleting;
    await vi.advanceTimersByTimeAsync(UNDO_MS - 2000 - 1);
    expect(undoToast().map((t) => t.message)).toEqual(["Clip deleted"]);
    await vi.advanceTimersByTimeAsync(2);
    expect(undoToast()).toEqual([]);
    expect(undoNewest()).toBe(false);
  });
});
