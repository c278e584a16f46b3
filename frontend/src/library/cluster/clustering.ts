// The Read Later list's clusters: the last applied result (kept in local
// storage and shown at once on start-up), a newer one waiting for "Apply
// Updates", the clips that came and went since, and the profile's
// recalculation state. Clustering runs in the core; without it the view
// shows its error with Retry and everything else keeps working.

import { commands, safeListen, storageGet, storageSet, type Unlisten } from "../../ipc/bridge";
import type { Clip, ClusteringResult } from "../../ipc/types";
import type { AppStore } from "../../main-window/appState";
import { createSmallStore, type SmallStore } from "../../feeds/smallStore";
import { clusterViewEnabled } from "../viewState";
import { mentionedIds, sameClustering } from "./model";

export const CACHE_KEY = "farrowlune_clustering_cache_read_later";
export const CENTROID_WAIT_MS = 300;
export const APPLY_QUIET_MS = 1000;
export const CLIP_PAGE = 1000;
const RETRY_MS = [80, 160, 320];
export const SCORE_WAIT_MS = 50;

export type ScoreState = "loading" | "scored" | "notFound" | "failed";

/**
 * Reads clips by id, asking again after 80, 160 and 320 ms while some are
 * missing or the call fails; raises the last error only when no call brought
 * every clip and one failed.
 */
export async function fetchClipsByIdsWithRetry(ids: number[], sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))): Promise<Clip[]> {
  let best: Clip[] = [];
  let lastError: unknown = null;
  for (let attempt = 0; attempt <= RETRY_MS.length; attempt++) {
    if (attempt > 0) await sleep(RETRY_MS[attempt - 1]);
    try {
      const r = await commands.getClipsByIds(ids);
      if (r.status === "error") throw new Error(r.error);
      if (r.data.length >= best.length) best = r.data;
      const have = new Set(r.data.map((c) => c.id));
      if (ids.every((id) => have.has(id))) return r.data;
    } catch (e) {
      lastError = e;
    }
  }
  if (lastError !== null && best.length === 0) throw lastError;
  console.warn(`[fetchClipsByIdsWithRetry] ${ids.length - best.length}/${ids.length} IDs missing after 3 retries`);
  return best;
}

export interface ClusteringState {
  applied: ClusteringResult | null;
  pending: ClusteringResult | null;
  removedIds: number[];
  newClipIds: number[];
  itemScores: Record<string, number>;
  readLaterIds: number[];
  isLoading: boolean;
  isAnalyzing: boolean;
  isQueued: boolean;
  error: string | null;
  lastUpdatedAt: number | null;
  /** Clips loaded for the view, by id. */
  clips: Record<number, Clip>;
  loadingClips: boolean;
}

function readCache(): ClusteringResult | null {
  const text = storageGet(CACHE_KEY);
  if (!text) return null;
  try {
    const r = JSON.parse(text) as ClusteringResult;
    return r && Array.isArray(r.clusters) ? r : null;
  } catch (e) {
    console.error("Failed to load clustering cache:", e);
    return null;
  }
}

function removeStorage(key: string) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // storage unavailable: nothing to clean
  }
}

function isResult(v: unknown): v is ClusteringResult {
  return typeof v === "object" && v !== null && Array.isArray((v as ClusteringResult).clusters);
}

const add = (list: number[], ids: number[]) => [...new Set([...list, ...ids])];
const drop = (list: number[], ids: number[]) => list.filter((x) => !ids.includes(x));

export class ClusteringController {
  readonly state: SmallStore<ClusteringState>;
  private fetching = false;
  private backgroundFetching = false;
  private appliedOnce = false;
  private newestEpoch = -1;
  private lastApplyAt = 0;
  private lastArrivalKey: string | null = null;
  private started = false;
  private wasEnabled = false;
  private wasReadLater = false;
  private offs: Unlisten[] = [];
  private timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(private readonly app: AppStore) {
    this.state = createSmallStore<ClusteringState>({
      applied: null,
      pending: null,
      removedIds: [],
      newClipIds: [],
      itemScores: {},
      readLaterIds: [],
      isLoading: false,
      isAnalyzing: false,
      isQueued: false,
      error: null,
      lastUpdatedAt: null,
      clips: {},
      loadingClips: false,
    });
  }

  get(): ClusteringState {
    return this.state.get();
  }

  private enabled(): boolean {
    return clusterViewEnabled(this.app.get());
  }

  private later(ms: number, fn: () => void) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  private apply(r: ClusteringResult, touchTime = true) {
    this.state.set((s) => ({
      applied: r,
      pending: null,
      itemScores: r.itemScores ?? {},
      lastUpdatedAt: touchTime ? Date.now() : s.lastUpdatedAt,
    }));
    storageSet(CACHE_KEY, JSON.stringify(r));
    this.appliedOnce = true;
  }

  private representsNew(r: ClusteringResult): boolean {
    const m = mentionedIds(r);
    return this.state.get().newClipIds.some((id) => m.has(id));
  }

  /** A normal (or, with `force`, a fresh) clustering request. */
  async request(force = false): Promise<void> {
    if (!this.enabled() || this.fetching || this.backgroundFetching) return;
    this.fetching = true;
    this.state.set({ isLoading: true, error: null, ...(force ? { removedIds: [], newClipIds: [] } : {}) });
    try {
      const reply = await commands.clusterReadLaterItems(force);
      if (reply.status === "error") throw new Error(String(reply.error));
      const r = reply.data;
      if (!isResult(r)) throw new Error("Unknown error");
      const s = this.state.get();
      if (!s.applied || force) this.apply(r);
      else if (!sameClustering(r, s.applied)) {
        if (this.appliedOnce) this.state.set({ pending: r, itemScores: r.itemScores ?? s.itemScores });
        else this.apply(r);
      } else if (this.representsNew(r)) this.state.set({ pending: r, itemScores: r.itemScores ?? s.itemScores });
      else {
        this.state.set({ itemScores: r.itemScores ?? s.itemScores });
        this.appliedOnce = true;
      }
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      console.error("Failed to cluster read_later items:", text);
      this.state.set({ error: text || "Unknown error" });
    } finally {
      this.fetching = false;
      this.state.set({ isLoading: false });
    }
  }

  /** After a profile recalculation: fetch quietly and keep a changed result as pending. */
  private async backgroundRequest(): Promise<void> {
    if (this.backgroundFetching) return;
    this.backgroundFetching = true;
    this.state.set({ isAnalyzing: false, isQueued: false });
    try {
      const reply = await commands.clusterReadLaterItems(false);
      if (reply.status === "error") throw new Error(String(reply.error));
      const r = reply.data;
      if (!isResult(r)) throw new Error("Unknown error");
      const s = this.state.get();
      if (mentionedIds(r).size > 0) {
        if (!s.applied || !sameClustering(r, s.applied) || this.representsNew(r)) this.state.set({ pending: r });
        else this.appliedOnce = true;
      } else {
        this.state.set({ applied: r, pending: null, itemScores: {} });
        storageSet(CACHE_KEY, JSON.stringify(r));
        this.appliedOnce = true;
      }
      if (r.itemScores) this.state.set({ itemScores: r.itemScores });
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      console.error("Failed to fetch clustering after centroid update:", text);
      this.state.set({ error: text });
    } finally {
      this.backgroundFetching = false;
    }
  }

  applyUpdates(): void {
    const p = this.state.get().pending;
    if (!p) return;
    this.apply(p);
    this.lastApplyAt = Date.now();
    this.state.set({ newClipIds: [] });
  }

  async loadReadLaterIds(): Promise<void> {
    try {
      const r = await commands.getReadLaterIds();
      if (r.status === "ok" && Array.isArray(r.data)) this.state.set({ readLaterIds: r.data });
    } catch (e) {
      console.error("Failed to load Read Later ids:", e);
    }
  }

  /** Loads the clips among `ids` not loaded yet (at most one page). */
  async loadClips(ids: number[]): Promise<void> {
    const s = this.state.get();
    if (s.loadingClips) return;
    const missing = ids.filter((id) => !(id in s.clips)).slice(0, CLIP_PAGE);
    if (missing.length === 0) return;
    this.state.set({ loadingClips: true });
    try {
      const got = await fetchClipsByIdsWithRetry(missing);
      this.state.set((st) => {
        const clips = { ...st.clips };
        for (const c of got) clips[c.id] = c;
        return { clips };
      });
    } catch (e) {
      console.error("Failed to load clustered clips:", e);
    } finally {
      this.state.set({ loadingClips: false });
    }
  }

  /** Where each shown clip's own scoring stands; ids without a state were never asked. */
  readonly scoreStates = new Map<number, ScoreState>();
  private scoreQueue = new Set<number>();
  private scoreTimer: ReturnType<typeof setTimeout> | null = null;
  private shownIds: number[] = [];

  /**
   * Scores the shown clips that have no score now, 50 ms after they appear.
   * Only those are sent; a clip whose scoring failed or found nothing waits
   * for its "clip-added", and one whose score a newer result dropped is
   * asked again.
   */
  scoreMissing(ids: number[]): void {
    this.shownIds = ids;
    const scores = this.state.get().itemScores;
    for (const id of ids) {
      if (String(id) in scores || this.scoreQueue.has(id)) continue;
      const st = this.scoreStates.get(id);
      if (st === "loading" || st === "notFound" || st === "failed") continue;
      this.scoreQueue.add(id);
    }
    if (this.scoreQueue.size === 0 || this.scoreTimer) return;
    this.scoreTimer = setTimeout(() => {
      this.scoreTimer = null;
      void this.sendScores();
    }, SCORE_WAIT_MS);
  }

  private async sendScores(): Promise<void> {
    const batch = [...this.scoreQueue];
    this.scoreQueue.clear();
    if (batch.length === 0) return;
    for (const id of batch) this.scoreStates.set(id, "loading");
    try {
      const r = await commands.scoreClips(batch);
      if (r.status === "error") throw new Error(r.error);
      const scores: Record<string, number> = {};
      for (const x of r.data) scores[String(x.clip_id)] = x.score;
      for (const id of batch) this.scoreStates.set(id, String(id) in scores ? "scored" : "notFound");
      this.state.set((st) => ({ itemScores: { ...st.itemScores, ...scores } }));
    } catch (e) {
      for (const id of batch) this.scoreStates.set(id, "failed");
      console.error("[useItemScores] Failed to score clips:", e);
    }
  }

  /** A clip saved again gets another scoring unless it has a score. */
  private rescoreArrival(id: number): void {
    if (String(id) in this.state.get().itemScores || this.scoreStates.get(id) === "loading") return;
    this.scoreStates.delete(id);
    if (this.shownIds.includes(id)) this.scoreMissing(this.shownIds);
  }

  private patchClip(id: number, fields: Partial<Clip>) {
    if (!(id in this.state.get().clips)) return;
    this.state.set((s) => ({ clips: { ...s.clips, [id]: { ...s.clips[id], ...fields } } }));
  }

  /** New arrivals while idle ask for clusters once per distinct set. */
  noteNewArrivals(ids: number[]): void {
    const s = this.state.get();
    if (ids.length === 0 || !this.enabled() || s.isAnalyzing || s.isLoading || s.pending) return;
    const key = [...ids].sort((a, b) => a - b).join(",");
    if (key === this.lastArrivalKey) return;
    this.lastArrivalKey = key;
    void this.request(false);
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    removeStorage(`${CACHE_KEY}_removed_ids`);
    removeStorage(`${CACHE_KEY}_new_clip_ids`);
    const cached = readCache();
    if (cached) this.state.set({ applied: cached, itemScores: cached.itemScores ?? {} });

    const on = <T>(event: string, fn: (p: T) => void) => this.offs.push(safeListen<T>(event, fn));
    on<{ id?: number }>("clip-added", (p) => {
      if (typeof p?.id === "number") {
        this.state.set((s) => ({ newClipIds: add(s.newClipIds, [p.id!]) }));
        this.rescoreArrival(p.id);
      }
      this.later(200, () => void this.loadReadLaterIds());
    });
    on<{ ids?: number[] }>("clips-deleted", (p) => {
      const ids = Array.isArray(p?.ids) ? p.ids : [];
      this.lastArrivalKey = null;
      this.state.set((s) => ({ removedIds: add(s.removedIds, ids), newClipIds: drop(s.newClipIds, ids), readLaterIds: drop(s.readLaterIds, ids) }));
    });
    on<{ id?: number; clipId?: number }>("clip-delete-pending", (p) => {
      const id = p?.clipId ?? p?.id;
      this.lastArrivalKey = null;
      // a new arrival counts no more while its deletion is pending (undo reloads the ids)
      if (typeof id === "number") this.state.set((s) => ({ readLaterIds: drop(s.readLaterIds, [id]), newClipIds: drop(s.newClipIds, [id]) }));
    });
    on<{ id?: number; clipId?: number }>("clip-deleted", (p) => {
      const id = p?.clipId ?? p?.id;
      this.lastArrivalKey = null;
      if (typeof id === "number") this.state.set((s) => ({ readLaterIds: drop(s.readLaterIds, [id]), newClipIds: drop(s.newClipIds, [id]) }));
      void this.loadReadLaterIds();
    });
    on("user-signals-changed", () => void this.loadReadLaterIds());
    on<Record<string, unknown>>("clip-updated", (p) => {
      const id = p?.id;
      if (typeof id !== "number") return;
      const has = (k: string) => Object.prototype.hasOwnProperty.call(p, k);
      const archivedKey = has("archivedAt") ? "archivedAt" : has("archived_at") ? "archived_at" : null;
      const readLaterKey = has("readLaterAt") ? "readLaterAt" : has("read_later_at") ? "read_later_at" : null;
      const restored = p.pendingDeletionUndone === true || (archivedKey !== null && p[archivedKey] === null) || (archivedKey === null && readLaterKey !== null && p[readLaterKey] != null);
      if (restored) this.state.set((s) => ({ removedIds: drop(s.removedIds, [id]) }));
      else if (archivedKey !== null || (readLaterKey !== null && p[readLaterKey] === null)) {
        this.state.set((s) => ({ removedIds: add(s.removedIds, [id]), newClipIds: drop(s.newClipIds, [id]) }));
      }
      if (restored || archivedKey !== null || readLaterKey !== null) this.later(100, () => void this.loadReadLaterIds());
      const fields: Partial<Clip> = {};
      for (const k of ["starredAt", "readLaterAt", "archivedAt", "title", "hasHighlight", "publishedAt"] as const) if (has(k)) (fields as Record<string, unknown>)[k] = p[k];
      if (Object.keys(fields).length > 0) this.patchClip(id, fields);
    });
    on<{ epoch?: number }>("profile-queued", (p) => {
      this.newestEpoch = Math.max(this.newestEpoch, Number(p?.epoch ?? -1));
      this.state.set({ isQueued: true });
    });
    on<{ epoch?: number }>("profile-recalc-started", (p) => {
      const epoch = Number(p?.epoch ?? -1);
      if (epoch < this.newestEpoch) return;
      this.newestEpoch = epoch;
      this.state.set({ isQueued: false, isAnalyzing: true });
    });
    on<{ epoch?: number; status?: string }>("profile-recalc-complete", (p) => {
      const epoch = Number(p?.epoch ?? -1);
      const stale = p?.status === "superseded" || epoch < this.newestEpoch;
      this.newestEpoch = Math.max(this.newestEpoch, epoch);
      this.state.set(stale ? { isAnalyzing: false, isQueued: true } : { isAnalyzing: false, isQueued: false });
    });
    on<{ epoch?: number }>("user-profile-centroids-updated", (p) => {
      const epoch = Number(p?.epoch ?? -1);
      if (this.app.get().appConfig.enableClusteredInbox === false || epoch < this.newestEpoch) return;
      this.newestEpoch = epoch;
      this.later(CENTROID_WAIT_MS, () => {
        if (this.app.get().appConfig.enableClusteredInbox === false) return;
        if (Date.now() - this.lastApplyAt < APPLY_QUIET_MS) return;
        void this.backgroundRequest();
      });
    });

    const follow = () => {
      const s = this.app.get();
      const enabled = this.enabled();
      if (enabled && !this.wasEnabled) {
        if (!this.state.get().applied) this.state.set({ isLoading: true });
        void this.request(false);
      }
      this.wasEnabled = enabled;
      const readLater = s.mode === "library" && s.libraryFilter === "readLater";
      if (readLater && !this.wasReadLater) void this.loadReadLaterIds();
      this.wasReadLater = readLater;
    };
    this.offs.push(this.app.subscribe(follow));
    follow();
  }

  stop(): void {
    for (const off of this.offs) off();
    this.offs = [];
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    if (this.scoreTimer) clearTimeout(this.scoreTimer);
    this.scoreTimer = null;
    this.scoreQueue.clear();
    this.started = false;
    this.wasEnabled = false;
    this.wasReadLater = false;
  }
}
