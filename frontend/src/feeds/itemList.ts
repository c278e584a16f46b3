// The item list's data: pages of one feed, one folder or all feeds, flat or
// grouped, the counts behind them, read marks made while scrolling, and the
// banner that announces new items instead of inserting them under the
// reader's eyes. The view feeds it the scope and renders its state.

import { commands, safeListen, type Unlisten } from "../ipc/bridge";
import type { ClipInfo, FeedItem, FeedItemCountByFeed, GetAllFeedItemsArgs } from "../ipc/types";
import type { FeedStore } from "./feedStore";
import { createSmallStore, type SmallStore } from "./smallStore";

export const PAGE_SIZE = 30;
export const MARK_BATCH_MS = 250;
export const NEW_COUNT_DELAY_MS = 120;

export interface ListParams {
  feedId: number;
  folderId: number | null;
  unreadOnly: boolean;
  searchActive: boolean;
  searchText: string;
  filtersEnabled: boolean;
  sort: "time" | "score";
  direction: "desc" | "asc";
  /** As stored; anything but "none" groups. */
  grouping: string;
  /** The sidebar's feed order for the scope. */
  feedOrder: number[];
  /** Ids of the feeds in scope, for the per-feed counts. */
  scopeFeedIds: number[];
}

export interface Banner {
  newCount: number;
  scorePending: boolean;
}

export interface ListState {
  items: FeedItem[];
  loading: boolean;
  loadingMore: boolean;
  hasMore: boolean;
  count: number | null;
  countWithoutRules: number | null;
  perFeedCounts: FeedItemCountByFeed[] | null;
  snapshotTs: number | null;
  banner: Banner | null;
  pendingCount: number;
  analysing: boolean;
  progress: { processed: number; total: number } | null;
  /** Wall time at which the items were last replaced (scroll marks wait after it). */
  replacedAt: number;
  error: string | null;
}

export type GroupTarget = { kind: "feed"; feedId: number } | { kind: "folder"; folderId: number } | { kind: "root"; feedIds: number[] };

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

export function effectiveGrouping(p: Pick<ListParams, "feedId" | "grouping">): "none" | "category" {
  return p.feedId === 0 && p.grouping !== "none" ? "category" : "none";
}

function searchQuery(p: ListParams): string | null {
  return p.searchActive && p.searchText.trim() ? p.searchText.trim() : null;
}

/** The rules count as off while a search text is active. */
function rulesOn(p: ListParams): boolean {
  return p.filtersEnabled && searchQuery(p) === null;
}

function itemTime(i: FeedItem): number {
  return i.publishedAt ?? i.fetchedAt;
}

function paramsKey(p: ListParams): string {
  return JSON.stringify([p.feedId, p.folderId, p.unreadOnly, p.searchActive, searchQuery(p), rulesOn(p), p.sort, p.direction, effectiveGrouping(p), effectiveGrouping(p) === "category" ? p.feedOrder : null]);
}

export class FeedListController {
  readonly state: SmallStore<ListState>;
  private params: ListParams | null = null;
  private key = "";
  private seq = 0;
  private queue = new Map<number, FeedItem>();
  private markTimer: ReturnType<typeof setTimeout> | null = null;
  private newCountTimer: ReturnType<typeof setTimeout> | null = null;
  private offs: Unlisten[] = [];
  private emptyAtStart = false;
  private markedDuringRefresh = false;
  private busyOutside = false;
  private lastApplied: number;
  private removedItemIds = new Set<number>();

  constructor(
    private readonly store: FeedStore,
    private readonly now: () => number = Date.now,
  ) {
    this.state = createSmallStore<ListState>(this.cleared());
    this.lastApplied = store.get().applied;
  }

  private cleared(): ListState {
    return {
      items: [],
      loading: false,
      loadingMore: false,
      hasMore: false,
      count: null,
      countWithoutRules: null,
      perFeedCounts: null,
      snapshotTs: null,
      banner: null,
      pendingCount: 0,
      analysing: false,
      progress: null,
      replacedAt: this.now(),
      error: null,
    };
  }

  get(): ListState {
    return this.state.get();
  }

  /** A refresh of this scope or of all feeds runs (no page loads meanwhile). */
  setRefreshing(on: boolean): void {
    this.busyOutside = on;
    if (on) this.noteRefreshStart();
  }

  private blocked(): boolean {
    const s = this.get();
    return this.busyOutside || this.store.get().refreshingAll || s.analysing || s.banner !== null || this.store.hasPendingUpdates();
  }

  setParams(p: ListParams): void {
    this.params = p;
    const key = paramsKey(p);
    if (key === this.key) return;
    this.key = key;
    void this.loadFirstPage();
  }

  private inScope(feedId: number): boolean {
    const p = this.params;
    if (!p) return false;
    if (p.folderId !== null) return p.scopeFeedIds.includes(feedId);
    if (p.feedId === 0) return true;
    return p.feedId === feedId;
  }

  start(): void {
    if (this.offs.length > 0) return;
    this.offs.push(
      safeListen<{ feedItemId?: number } | null>("feed-item-unread", (p) => {
        const id = p?.feedItemId;
        if (typeof id !== "number") return;
        const it = this.get().items.find((i) => i.id === id);
        if (!it || !it.isRead) return;
        this.state.set((s) => ({
          items: s.items.map((i) => (i.id === id ? { ...i, isRead: false } : i)),
          count: s.count !== null && this.params?.unreadOnly ? s.count + 1 : s.count,
        }));
      }),
      safeListen<{ id?: number; insertedCount?: number; isClear?: boolean } | null>("feed-fetched", (p) => {
        const id = Number(p?.id ?? -1);
        if (p?.isClear || !this.inScope(id)) return;
        this.noteRefreshStart();
        this.state.set((s) => ({ analysing: true, pendingCount: s.pendingCount + Number(p?.insertedCount ?? 0) }));
      }),
      safeListen<{ id?: number; totalInserted?: number } | null>("feed-refresh-complete", (p) => {
        const id = Number(p?.id ?? 0);
        if (id !== 0 && !this.inScope(id)) return;
        this.onRefreshComplete();
      }),
      safeListen<{ updatedIds?: unknown[] } | null>("user-signals-changed", (p) => {
        if (!Array.isArray(p?.updatedIds) || p.updatedIds.length === 0 || this.params?.sort !== "score") return;
        this.state.set((s) => ({
          analysing: true,
          banner: s.items.length > 0 ? { newCount: s.banner?.newCount ?? 0, scorePending: true } : s.banner,
        }));
      }),
      safeListen<{ processed?: number; total?: number } | null>("feed-items-scored", (p) => {
        const processed = Number(p?.processed ?? 0);
        const total = Number(p?.total ?? 0);
        this.state.set((s) => ({
          progress: { processed, total },
          // a rescoring without a refresh ends with its last batch
          analysing: s.analysing && !(total > 0 && processed >= total && s.pendingCount === 0 && !this.busyOutside && !this.store.get().refreshingAll),
        }));
      }),
      // The list's key does not change when a feed of a flat list goes:
      // its items leave at once, and the counts are asked again.
      safeListen<{ ids?: unknown } | null>("feed-removed", (p) => this.dropFeeds(Array.isArray(p?.ids) ? p.ids : [])),
      safeListen("filter-rules-changed", () => {
        if (!this.blocked()) void this.loadFirstPage();
      }),
      safeListen("feed-items-cleared", () => {
        if (!this.blocked()) void this.loadFirstPage();
      }),
      safeListen<Record<string, unknown> | null>("clip-added", (p) => this.attachClip(p)),
      safeListen<Record<string, unknown> | null>("clip-updated", (p) => this.updateClip(p)),
      safeListen<Record<string, unknown> | null>("clip-delete-pending", (p) => this.detachClip(p)),
      safeListen<Record<string, unknown> | null>("clip-deleted", (p) => this.detachClip(p)),
      safeListen<Record<string, unknown> | number | null>("clip-summary-generated", (p) => this.summaryGenerated(p)),
    );
    this.offs.push(
      this.store.state.subscribe(() => {
        const applied = this.store.get().applied;
        if (applied !== this.lastApplied) {
          this.lastApplied = applied;
          void this.loadFirstPage();
        }
      }),
    );
  }

  stop(): void {
    for (const off of this.offs) off();
    this.offs = [];
    if (this.markTimer) clearTimeout(this.markTimer);
    if (this.newCountTimer) clearTimeout(this.newCountTimer);
    this.markTimer = null;
    this.newCountTimer = null;
  }

  private noteRefreshStart(): void {
    const s = this.get();
    if (s.analysing) return;
    this.emptyAtStart = s.items.length === 0;
    this.markedDuringRefresh = false;
  }

  private onRefreshComplete(): void {
    const s = this.get();
    const pending = s.pendingCount;
    this.state.set({ analysing: false, progress: null, pendingCount: 0 });
    if (pending > 0) {
      if (this.get().items.length === 0 && this.emptyAtStart && !this.markedDuringRefresh) {
        this.state.set({ banner: null });
        void this.loadFirstPage();
      } else {
        this.state.set((x) => ({ banner: { newCount: (x.banner?.newCount ?? 0) + pending, scorePending: this.params?.sort === "score" || (x.banner?.scorePending ?? false) } }));
      }
      return;
    }
    const p = this.params;
    if (!p) return;
    if (p.folderId !== null) {
      this.state.set({ banner: null });
      return;
    }
    if (this.newCountTimer) clearTimeout(this.newCountTimer);
    const seq = this.seq;
    this.newCountTimer = setTimeout(() => {
      this.newCountTimer = null;
      void this.askNewCount(seq);
    }, NEW_COUNT_DELAY_MS);
  }

  private async askNewCount(seq: number): Promise<void> {
    const p = this.params;
    if (!p) return;
    try {
      const r = await commands.getNewFeedItemsCount(p.feedId === 0 ? null : p.feedId, p.unreadOnly, this.get().snapshotTs ?? 0, searchQuery(p), rulesOn(p));
      if (r.status === "error") throw r.error;
      if (seq !== this.seq) return;
      const n = r.data;
      this.state.set((s) => ({ banner: n > 0 ? { newCount: n, scorePending: s.banner?.scorePending ?? false } : s.banner?.scorePending ? { newCount: 0, scorePending: true } : null }));
    } catch (e) {
      console.error("Failed to get new feed items count:", e);
    }
  }

  /** Applying the banner: the first page again. */
  applyBanner(): void {
    this.state.set({ banner: null });
    void this.loadFirstPage();
  }

  // ---- loading ----

  private listArgs(p: ListParams, extra: Partial<GetAllFeedItemsArgs>): GetAllFeedItemsArgs {
    return {
      unreadOnly: p.unreadOnly,
      limit: PAGE_SIZE,
      query: searchQuery(p),
      sort: p.sort,
      sortDirection: p.direction,
      filtersEnabled: rulesOn(p),
      grouping: effectiveGrouping(p),
      ...extra,
    };
  }

  private async fetchPage(p: ListParams, extra: Partial<GetAllFeedItemsArgs>): Promise<FeedItem[]> {
    const args = this.listArgs(p, extra);
    let r;
    if (p.folderId !== null) r = await commands.getFolderFeedItems({ ...args, folderId: p.folderId });
    else if (p.feedId === 0) r = await commands.getAllFeedItems(args);
    else {
      const { feedOrderIds: _ignored, ...rest } = args;
      r = await commands.getFeedItems({ ...rest, feedId: p.feedId, grouping: "none" });
    }
    if (r.status === "error") throw r.error;
    const optimistic = this.store.optimisticRead;
    return r.data.map((i) => (optimistic.has(i.id) && !i.isRead ? { ...i, isRead: true } : i));
  }

  async loadFirstPage(): Promise<void> {
    const p = this.params;
    if (!p) return;
    const seq = ++this.seq;
    this.flushMarks();
    this.removedItemIds.clear();
    this.state.set({ ...this.cleared(), analysing: this.get().analysing, progress: this.get().progress, loading: true });
    if (p.searchActive && !searchQuery(p)) {
      this.state.set({ loading: false });
      return;
    }
    const grouped = effectiveGrouping(p) === "category";
    let items: FeedItem[];
    let perFeedCounts: FeedItemCountByFeed[] | null = null;
    try {
      const page = this.fetchPage(p, { offset: 0, feedOrderIds: grouped ? p.feedOrder : null });
      const counts =
        grouped && p.folderId === null
          ? commands
              .getFeedItemCountsByFeed([...p.scopeFeedIds].sort((a, b) => a - b), p.unreadOnly, searchQuery(p), rulesOn(p))
              .then((r) => (r.status === "ok" ? r.data : null), () => null)
          : Promise.resolve(null);
      [items, perFeedCounts] = await Promise.all([page, counts]);
    } catch (e) {
      if (seq !== this.seq) return;
      console.error("Failed to load feed items:", e);
      this.state.set({ loading: false, error: errorText(e) });
      return;
    }
    if (seq !== this.seq) return;
    this.state.set({
      items,
      perFeedCounts,
      loading: false,
      hasMore: grouped ? true : items.length === PAGE_SIZE,
      replacedAt: this.now(),
    });
    await this.loadSnapshotAndCounts(seq, p, items);
  }

  private async loadSnapshotAndCounts(seq: number, p: ListParams, items: FeedItem[]): Promise<void> {
    const newestLoaded = items.reduce<number | null>((m, i) => (m === null || i.fetchedAt > m ? i.fetchedAt : m), null);
    let snapshot: number | null = newestLoaded;
    try {
      const r = await commands.getLatestFeedItemTimestamp(p.feedId === 0 ? null : p.feedId, p.unreadOnly, searchQuery(p), rulesOn(p));
      if (r.status === "error") throw r.error;
      const latest = typeof r.data === "number" ? r.data : null;
      snapshot = latest === null ? newestLoaded : newestLoaded === null ? latest : Math.max(latest, newestLoaded);
    } catch (e) {
      console.error("Failed to get latest feed item timestamp:", e);
      snapshot = items[0]?.fetchedAt ?? null;
    }
    if (seq !== this.seq) return;
    this.state.set({ snapshotTs: snapshot });
    await this.loadCounts(seq, p);
  }

  private async loadCounts(seq: number, p: ListParams): Promise<void> {
    const feedId = p.folderId === null && p.feedId !== 0 ? p.feedId : null;
    const get = (filters: boolean) =>
      commands.getFeedItemCount(feedId, p.folderId, p.unreadOnly, searchQuery(p), filters).then(
        (r) => (r.status === "ok" ? r.data : null),
        () => null,
      );
    const on = rulesOn(p);
    const [count, without] = await Promise.all([get(on), on ? get(false) : Promise.resolve(null)]);
    if (seq !== this.seq) return;
    const s = this.get();
    const grouped = effectiveGrouping(p) === "category";
    this.state.set({
      count,
      countWithoutRules: without,
      hasMore: grouped ? (count === null ? s.items.length === PAGE_SIZE : s.items.length < count) : s.hasMore,
    });
  }

  async loadNextPage(): Promise<void> {
    const p = this.params;
    const s = this.get();
    if (!p || s.loading || s.loadingMore || !s.hasMore || s.items.length === 0 || this.blocked()) return;
    const seq = this.seq;
    const grouped = effectiveGrouping(p) === "category";
    this.state.set({ loadingMore: true });
    let extra: Partial<GetAllFeedItemsArgs>;
    if (grouped) {
      // read items left an unread-only query: they no longer take a place in its offsets
      const offset = p.unreadOnly ? s.items.filter((i) => !i.isRead).length : s.items.length;
      extra = { offset, feedOrderIds: p.feedOrder };
    } else {
      const last = s.items[s.items.length - 1];
      extra = {
        offset: 0,
        cursorTs: p.sort === "score" ? last.fetchedAt : itemTime(last),
        cursorId: last.id,
        cursorScore: last.interestScore ?? null,
      };
    }
    let page: FeedItem[];
    try {
      page = await this.fetchPage(p, extra);
    } catch (e) {
      console.error("Failed to load more feed items:", e);
      if (seq === this.seq) this.state.set({ loadingMore: false });
      return;
    }
    if (seq !== this.seq) return;
    this.state.set((x) => {
      const have = new Set(x.items.map((i) => i.id));
      const items = [...x.items, ...page.filter((i) => !have.has(i.id))];
      const hasMore = grouped ? x.count !== null && items.length < x.count && page.length > 0 : page.length === PAGE_SIZE;
      return { items, loadingMore: false, hasMore };
    });
  }

  // ---- read marks ----

  private countsFor(items: FeedItem[]): Map<number, number> {
    const m = new Map<number, number>();
    for (const i of items) m.set(i.feedId, (m.get(i.feedId) ?? 0) + 1);
    return m;
  }

  /** Marks scrolled-past items read at once; the core hears of them 250 ms after the last mark. */
  markScrolled(ids: number[]): void {
    const wanted = new Set(ids);
    const marked = this.get().items.filter((i) => wanted.has(i.id) && !i.isRead && !this.queue.has(i.id));
    if (marked.length === 0) return;
    this.markedDuringRefresh = true;
    const markedIds = new Set(marked.map((i) => i.id));
    for (const i of marked) {
      this.queue.set(i.id, i);
      this.store.optimisticRead.add(i.id);
    }
    this.store.noteReadMutation();
    this.store.adjustUnread(this.countsFor(marked));
    this.state.set((s) => ({
      items: s.items.map((i) => (markedIds.has(i.id) ? { ...i, isRead: true } : i)),
      count: s.count !== null && this.params?.unreadOnly ? Math.max(0, s.count - marked.length) : s.count,
    }));
    if (this.markTimer) clearTimeout(this.markTimer);
    this.markTimer = setTimeout(() => {
      this.markTimer = null;
      void this.sendMarks();
    }, MARK_BATCH_MS);
  }

  private flushMarks(): void {
    if (!this.markTimer) return;
    clearTimeout(this.markTimer);
    this.markTimer = null;
    void this.sendMarks();
  }

  private async sendMarks(): Promise<void> {
    const batch = [...this.queue.values()];
    this.queue.clear();
    if (batch.length === 0) return;
    const { failed } = await this.store.markItemsRead(batch.map((i) => i.id));
    if (failed.length === 0) return;
    const back = new Set(failed);
    const restored = batch.filter((i) => back.has(i.id));
    for (const id of failed) this.store.optimisticRead.delete(id);
    const deltas = new Map<number, number>();
    for (const [feedId, n] of this.countsFor(restored)) deltas.set(feedId, -n);
    this.store.adjustUnread(deltas);
    this.state.set((s) => ({
      items: s.items.map((i) => (back.has(i.id) ? { ...i, isRead: false } : i)),
      count: s.count !== null && this.params?.unreadOnly ? s.count + restored.length : s.count,
    }));
  }

  /** "Mark all as read" for the scope, optionally only items older than an age. */
  async markAll(olderThanSecs: number | null = null): Promise<boolean> {
    const p = this.params;
    if (!p) return false;
    const ok = await this.store.markAllRead({
      feedId: p.folderId === null && p.feedId !== 0 ? p.feedId : null,
      folderId: p.folderId,
      query: searchQuery(p),
      filtersEnabled: rulesOn(p),
      olderThanSecs,
    });
    if (!ok) return false;
    this.markedDuringRefresh = true;
    if (olderThanSecs === null) {
      this.state.set((s) => ({
        items: p.unreadOnly ? [] : s.items.map((i) => ({ ...i, isRead: true })),
        count: 0,
        countWithoutRules: s.countWithoutRules === null ? null : 0,
        hasMore: p.unreadOnly ? false : s.hasMore,
        banner: null,
        replacedAt: this.now(),
      }));
    } else {
      const limit = Math.floor(this.now() / 1000) - olderThanSecs;
      const old = (i: FeedItem) => itemTime(i) < limit;
      this.state.set((s) => ({
        items: p.unreadOnly ? s.items.filter((i) => !old(i)) : s.items.map((i) => (old(i) ? { ...i, isRead: true } : i)),
        banner: null,
        replacedAt: this.now(),
      }));
      await this.loadCounts(this.seq, p);
    }
    return true;
  }

  /** Marks one group of a grouped list read. */
  async markGroup(target: GroupTarget, groupItemIds: number[]): Promise<boolean> {
    const p = this.params;
    if (!p) return false;
    const base = { query: searchQuery(p), filtersEnabled: rulesOn(p) };
    let ok: boolean;
    if (target.kind === "feed") ok = await this.store.markAllRead({ ...base, feedId: target.feedId });
    else if (target.kind === "folder") ok = await this.store.markAllRead({ ...base, folderId: target.folderId });
    else ok = (await Promise.all(target.feedIds.map((feedId) => this.store.markAllRead({ ...base, feedId })))).every(Boolean);
    if (!ok) return false;
    this.markedDuringRefresh = true;
    const inGroup = new Set(groupItemIds);
    const before = this.get();
    const removed = p.unreadOnly ? before.items.filter((i) => inGroup.has(i.id) && !i.isRead).length : 0;
    this.state.set((s) => ({
      items: p.unreadOnly ? s.items.filter((i) => !inGroup.has(i.id)) : s.items.map((i) => (inGroup.has(i.id) ? { ...i, isRead: true } : i)),
      count: s.count !== null && p.unreadOnly ? Math.max(0, s.count - removed) : s.count,
    }));
    if (p.unreadOnly && removed > 0) {
      const after = this.get();
      const countLeft = (before.count ?? 0) - removed;
      if (after.items.length === 0 || after.hasMore || countLeft > after.items.length) {
        this.state.set({ hasMore: true });
        await this.loadNextPageAnyway();
      }
    }
    return true;
  }

  private async loadNextPageAnyway(): Promise<void> {
    if (this.get().items.length === 0) {
      await this.loadFirstPage();
      return;
    }
    await this.loadNextPage();
  }

  // ---- removed feeds ----

  private dropFeeds(ids: unknown[]): void {
    const gone = new Set(ids.filter((id): id is number => typeof id === "number"));
    const p = this.params;
    if (gone.size === 0 || !p) return;
    const s = this.get();
    if (s.loading || s.loadingMore) {
      // a page asked for before the removal may still hold its items
      void this.loadFirstPage();
      return;
    }
    const dropped = s.items.filter((i) => gone.has(i.feedId));
    for (const i of dropped) this.removedItemIds.add(i.id);
    for (const i of dropped) this.queue.delete(i.id);
    this.state.set({
      items: dropped.length > 0 ? s.items.filter((i) => !gone.has(i.feedId)) : s.items,
      perFeedCounts: s.perFeedCounts ? s.perFeedCounts.filter((c) => !gone.has(c.feedId)) : null,
    });
    void this.loadCounts(this.seq, p);
  }

  /** Whether the item's feed was removed since it was loaded (a reader showing it lets go). */
  wasRemoved(itemId: number): boolean {
    return this.removedItemIds.has(itemId);
  }

  // ---- linked clips ----

  private attachClip(p: Record<string, unknown> | null): void {
    const itemId = Number(p?.feedItemId);
    const clipId = Number(p?.id);
    if (!Number.isFinite(itemId) || !Number.isFinite(clipId)) return;
    const clip: ClipInfo = {
      id: clipId,
      interestScore: (p?.interestScore as number | null) ?? null,
      starredAt: (p?.starredAt as number | null) ?? null,
      readLaterAt: (p?.readLaterAt as number | null) ?? null,
      archivedAt: (p?.archivedAt as number | null) ?? null,
      publishedAt: (p?.publishedAt as number | null) ?? null,
      aiSummary: null,
      ogImage: (p?.ogImage as string | null) ?? null,
      hasChat: null,
      hasHighlight: null,
      readingParagraphIndex: null,
      readingMaxIndex: null,
      totalParagraphs: null,
    };
    this.state.set((s) => ({ items: s.items.map((i) => (i.id === itemId ? { ...i, clipId, clip: { ...i.clip, ...clip, aiSummary: i.clip?.aiSummary ?? null } } : i)) }));
  }

  private updateClip(p: Record<string, unknown> | null): void {
    const clipId = Number(p?.id ?? p?.clipId);
    const url = typeof p?.url === "string" ? p.url : null;
    if (!Number.isFinite(clipId)) return;
    const flags: Partial<ClipInfo> = {};
    for (const k of ["starredAt", "readLaterAt", "archivedAt", "interestScore", "publishedAt"] as const) {
      if (p && k in p) (flags as Record<string, unknown>)[k] = p[k] ?? null;
    }
    this.state.set((s) => ({
      items: s.items.map((i) => {
        if (i.clipId !== clipId && !(url !== null && i.url === url)) return i;
        const clip: ClipInfo = {
          ...(i.clip ?? { id: clipId, interestScore: null, starredAt: null, readLaterAt: null, archivedAt: null, publishedAt: null, aiSummary: null, ogImage: null, hasChat: null, hasHighlight: null, readingParagraphIndex: null, readingMaxIndex: null, totalParagraphs: null }),
          ...flags,
          id: clipId,
        };
        return { ...i, clipId, clip };
      }),
    }));
  }

  private detachClip(p: Record<string, unknown> | null): void {
    const clipId = Number(p?.clipId ?? p?.id);
    if (!Number.isFinite(clipId)) return;
    this.state.set((s) => ({
      items: s.items.map((i) => {
        if (i.clipId !== clipId) return i;
        const { clip: _gone, ...rest } = i;
        return { ...rest, clipId: null };
      }),
    }));
  }

  private summaryGenerated(p: Record<string, unknown> | number | null): void {
    const clipId = typeof p === "number" ? p : Number(p?.clipId ?? p?.id);
    const summary = typeof p === "object" && p !== null ? (p.summary ?? p.aiSummary) : undefined;
    if (!Number.isFinite(clipId) || typeof summary !== "string") return;
    this.state.set((s) => ({ items: s.items.map((i) => (i.clipId === clipId && i.clip ? { ...i, clip: { ...i.clip, aiSummary: summary } } : i)) }));
  }
}

/**
 * Which unread items a scroll marks: those whose top edge has reached the
 * list's top edge (below the sticky group header), the first item only once
 * the list is 10 px or more from its start.
 */
export function scrolledPast(
  rows: { id: number; start: number; isRead: boolean; first: boolean }[],
  scrollTop: number,
  topInset: number,
): number[] {
  const out: number[] = [];
  for (const r of rows) {
    if (r.isRead) continue;
    if (r.first && scrollTop < SCROLL_START_PX) continue;
    if (r.start - scrollTop <= topInset) out.push(r.id);
  }
  return out;
}

export const SCROLL_START_PX = 10;
export const QUIET_AFTER_PROGRAMMATIC_MS = 450;
