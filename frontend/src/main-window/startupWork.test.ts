import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore } from "./appState";
import { createNotificationOpener, pollDeepLink } from "./startupWork";
import { flushPromises } from "../test/fakeCore";
import type { Clip } from "../ipc/types";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("deep-link polling", () => {
  it("without a link calls exactly six times, 500 ms apart", async () => {
    const times: number[] = [];
    const t0 = Date.now();
    const consume = vi.fn(async () => {
      times.push(Date.now() - t0);
      return null;
    });
    const onText = vi.fn();
    pollDeepLink(onText, consume);
    await vi.advanceTimersByTimeAsync(10000);
    expect(times).toEqual([0, 500, 1000, 1500, 2000, 2500]);
    expect(onText).not.toHaveBeenCalled();
  });

  it.each([1, 3, 6])("stops at the first text (found by call %i) and searches once", async (n) => {
    let calls = 0;
    const consume = vi.fn(async () => (++calls === n ? "rust async" : null));
    const onText = vi.fn();
    pollDeepLink(onText, consume);
    await vi.advanceTimersByTimeAsync(10000);
    expect(consume).toHaveBeenCalledTimes(n);
    expect(onText).toHaveBeenCalledTimes(1);
    expect(onText).toHaveBeenCalledWith("rust async");
  });

  it("an event stops the polling, also while a call is under way", async () => {
    let resolve!: (v: string | null) => void;
    const consume = vi.fn(() => new Promise<string | null>((r) => (resolve = r)));
    const onText = vi.fn();
    const poll = pollDeepLink(onText, consume);
    poll.eventArrived();
    resolve("late text");
    await vi.advanceTimersByTimeAsync(5000);
    expect(consume).toHaveBeenCalledTimes(1);
    expect(onText).not.toHaveBeenCalled();
  });

  it("a tear-down during a call still hands over the text that call took, and polls no more", async () => {
    let resolve!: (v: string | null) => void;
    const consume = vi.fn(() => new Promise<string | null>((r) => (resolve = r)));
    const onText = vi.fn();
    const poll = pollDeepLink(onText, consume);
    poll.stop();
    resolve("taken");
    await vi.advanceTimersByTimeAsync(5000);
    expect(onText).toHaveBeenCalledWith("taken");
    expect(consume).toHaveBeenCalledTimes(1);
  });

  it("a failing call is logged and polling goes on", async () => {
    let calls = 0;
    const consume = vi.fn(async () => {
      if (++calls === 1) throw "boom";
      return calls === 2 ? "q" : null;
    });
    const onText = vi.fn();
    pollDeepLink(onText, consume);
    await vi.advanceTimersByTimeAsync(5000);
    expect(consume).toHaveBeenCalledTimes(2);
    expect(onText).toHaveBeenCalledWith("q");
  });
});

describe("notification target", () => {
  it("ignores bad ids and ids already opened; a missing clip logs and may be opened again", async () => {
    const store = createAppStore();
    const present = new Set([7]);
    const getClip = vi.fn(async (id: number) => ({ status: "ok" as const, data: present.has(id) ? ({ id } as unknown as Clip) : null }));
    const open = createNotificationOpener(store, getClip);
    for (const bad of [0, -3, 1.5, "x", null]) await open(bad);
    expect(getClip).not.toHaveBeenCalled();
    await open(7);
    expect(store.get()).toMatchObject({ mode: "library", selectedClipId: 7 });
    store.set({ selectedClipId: null });
    await open(7);
    expect(store.get().selectedClipId).toBeNull();
    await open(9);
    expect(console.error).toHaveBeenCalledWith("[NotificationNavigation] Failed to load notification target:", expect.any(Error));
    present.add(9);
    await open(9);
    expect(store.get().selectedClipId).toBe(9);
    expect(getClip).toHaveBeenCalledTimes(3);
  });

  it("when requests overlap only the latest selects", async () => {
    const store = createAppStore();
    const pending = new Map<number, () => void>();
    const getClip = (id: number) =>
      new Promise<{ status: "ok"; data: Clip }>((r) => pending.set(id, () => r({ status: "ok", data: { id } as unknown as Clip })));
    const open = createNotificationOpener(store, getClip);
    const a = open(1);
    const b = open(2);
    pending.get(2)!();
    await b;
    pending.get(1)!();
    await a;
    await flushPromises();
    expect(store.get().selectedClipId).toBe(2);
  });
});
