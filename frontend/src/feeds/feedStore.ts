// The window's feed store: the feed list the sidebar shows (with the list
// held back while the user reads), the sidebar's scope and switches, the
// refreshes of one feed or of all feeds, the read marks and the refresh
// errors. One per window; its event listeners are installed once and shared
// by every view that uses it.

import { commands, emit, safeListen, type Unlisten } from "../ipc/bridge";
import type { Feed, FeedRefreshError, FilteredFeedCount, MarkAllReadArgs, RefreshReport } from "../ipc/types";
import { createSmallStore, type SmallStore } from "./smallStore";

export interface FeedScope {
  /** 0 for all feeds (or a folder). */
  feedId: number;
  folderId: number | null;
}

export interface FeedState {
  feeds: Feed[];
  /** A newer feed list held back until the user applies it. */
  pendingFeeds: Feed[] | null;
  barrier: boolean;
  refreshErrors: FeedRefreshError[];
  /** A refresh of all feeds runs in this window. */
  refreshingAll: boolean;
  /** Bumped when the user applies held-back updates; the item list reloads on it. */
  applied: number;
  scope: FeedScope;
  unreadOnly: boolean;
  filtersEnabled: boolean;
  searchActive: boolean;
  /** The sidebar's search text after the debounce. */
  searchText: string;
  /** Unread counts after the filter rules, by feed id. */
  filteredCounts: Record<number, number>;
  /** Items whose article is being fetched for a save, in any window. */
  fetchingItemIds: number[];
  /** The last save that could not fetch its article, for the failure dialog. */
  saveFailure: { url: string; error: string } | null;
}

export interface FeedStoreDeps {
  /** Whether this window shows the feed view now (the hold-back applies only then). */
  feedViewShown(): boolean;
}

interface RememberedReload {
  seq: number;
  id: number;
  totalInserted: number;
  done: Promise<void>;
}

export interface LoadOptions {
  /** An explicit query (with its unread-only flag) instead of the sidebar's search. */
  query?: string | null;
  queryUnreadOnly?: boolean;
  holdBack?: boolean;
}

export interface MarkResult {
  succeeded: number[];
  failed: number[];
}

export type MarkAllRequest = Partial<MarkAllReadArgs>;

const EMPTY_REPORT = (): RefreshReport => ({ totalInserted: 0, errors: [], truncatedFeeds: [] });

/** The report with every part present, whatever the reply held. */
function asReport(v: unknown): RefreshReport {
  const r = (typeof v === "object" && v !== null ? v : {}) as Partial<RefreshReport>;
  return {
    totalInserted: Number.isFinite(r.totalInserted) ? Number(r.totalInserted) : 0,
    errors: Array.isArray(r.errors) ? r.errors : [],
    truncatedFeeds: Array.isArray(r.truncatedFeeds) ? r.truncatedFeeds : [],
  };
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

export class FeedStore {
  readonly state: SmallStore<FeedState>;
  private requestSeq = 0;
  private readMutations = 0;
  private refreshAllCall: Promise<RefreshReport> | null = null;
  private completeSeq = 0;
  private reloads: RememberedReload[] = [];
  private offs: Unlisten[] = [];
  private started = false;
  /** Ids marked read here before the core confirmed them; shown read by the item lists. */
  readonly optimisticRead = new Set<number>();

  constructor(private readonly deps: FeedStoreDeps) {
    this.state = createSmallStore<FeedState>({
      feeds: [],
      pendingFeeds: null,
      barrier: false,
      refreshErrors: [],
      refreshingAll: false,
      applied: 0,
      scope: { feedId: 0, folderId: null },
      unreadOnly: true,
      filtersEnabled: false,
      searchActive: false,
      searchText: "",
      filteredCounts: {},
      fetchingItemIds: [],
      saveFailure: null,
    });
  }

  get(): FeedState {
    return this.state.get();
  }

  /** Installs the listeners; later calls do nothing. */
  start(): void {
    if (this.started) return;
    this.started = true;
    const quietHeld = () => {
      const s = this.get();
      void this.loadFeeds({ holdBack: s.barrier || s.pendingFeeds !== null });
    };
    for (const name of ["feed-added", "feed-item-read", "feed-item-unread", "feed-items-read", "feed-all-read"]) {
      this.offs.push(safeListen(name, quietHeld));
    }
    this.offs.push(
      safeListen<{ ids?: number[] } | null>("feed-removed", (p) => {
        // a removal in another window shows here at once too
        if (Array.isArray(p?.ids) && p.ids.length > 0) this.dropRemoved(p.ids);
        quietHeld();
      }),
      safeListen<{ feedItemId?: number } | null>("feed-item-unread", (p) => {
        if (typeof p?.feedItemId === "number") this.optimisticRead.delete(p.feedItemId);
      }),
      safeListen<{ query?: unknown; unreadOnly?: unknown } | null>("feed-updated", (p) => {
        const q = typeof p?.query === "string" ? p.query.trim() : "";
        if (q) void this.loadFeeds({ query: q, queryUnreadOnly: p?.unreadOnly === true });
        else void this.loadFeeds();
      }),
      safeListen<{ insertedCount?: number; isClear?: boolean } | null>("feed-fetched", (p) => {
        if (p?.isClear === true) void this.loadFeeds();
        else if (Number(p?.insertedCount ?? 0) > 0) this.state.set({ barrier: true });
      }),
      safeListen<{ id?: number; totalInserted?: number; errors?: FeedRefreshError[] } | null>("feed-refresh-complete", (p) => {
        const id = Number(p?.id ?? 0);
        const totalInserted = Number(p?.totalInserted ?? 0);
        if (Array.isArray(p?.errors) && p.errors.length > 0) this.state.set({ refreshErrors: p.errors });
        const seq = ++this.completeSeq;
        const done = this.loadFeeds({ holdBack: totalInserted > 0 });
        this.reloads.push({ seq, id, totalInserted, done });
        if (this.reloads.length > 20) this.reloads.shift();
      }),
      safeListen<{ id?: number; isFetching?: boolean } | null>("feed-item-fetching", (p) => {
        if (typeof p?.id === "number") this.setFetching(p.id, p.isFetching === true);
      }),
    );
  }

  /** For tests and tear-down: removes the listeners. */
  stop(): void {
    for (const off of this.offs) off();
    this.offs = [];
    this.started = false;
  }

  // ---- the feed list ----

  async loadFeeds(opts: LoadOptions = {}): Promise<void> {
    const req = ++this.requestSeq;
    const mutationsAtStart = this.readMutations;
    const s = this.get();
    let query: string | null = null;
    let unreadOnly: boolean | null = null;
    if (opts.query !== undefined && opts.query !== null && opts.query.trim()) {
      query = opts.query.trim();
      unreadOnly = opts.queryUnreadOnly ?? false;
    } else if (opts.query === undefined && s.searchActive && s.searchText.trim()) {
      query = s.searchText.trim();
      unreadOnly = s.unreadOnly;
    }
    const holdBack = (opts.holdBack === true || this.get().barrier) && this.deps.feedViewShown();
    let feeds: Feed[];
    try {
      const r = await commands.getAllFeeds(query, unreadOnly);
      if (r.status === "error") throw r.error;
      feeds = r.data;
    } catch (e) {
      console.error("Failed to load feeds:", e);
      if (holdBack && this.get().pendingFeeds === null) this.state.set({ barrier: false });
      return;
    }
    if (req !== this.requestSeq || mutationsAtStart !== this.readMutations) return;
    const holdNow = (opts.holdBack === true || this.get().barrier) && this.deps.feedViewShown();
    if (holdNow) this.state.set({ pendingFeeds: feeds });
    else this.state.set({ feeds, pendingFeeds: null });
    if (this.get().filtersEnabled) void this.loadFilteredCounts();
  }

  async loadFilteredCounts(): Promise<void> {
    try {
      const r = await commands.getFilteredFeedCounts();
      if (r.status === "error") throw r.error;
      const map: Record<number, number> = {};
      for (const c of r.data as FilteredFeedCount[]) map[c.feedId] = c.count;
      this.state.set({ filteredCounts: map });
    } catch (e) {
      console.error("Failed to load filtered feed counts:", e);
    }
  }

  /** Shows the held-back list and lifts the barrier. */
  applyPendingUpdates(): void {
    this.state.set((s) => ({
      feeds: s.pendingFeeds ?? s.feeds,
      pendingFeeds: null,
      barrier: false,
      applied: s.applied + 1,
    }));
  }

  hasPendingUpdates(): boolean {
    const s = this.get();
    return s.pendingFeeds !== null;
  }

  // ---- scope and switches ----

  selectScope(scope: FeedScope): void {
    this.state.set({ scope });
  }

  setUnreadOnly(on: boolean): void {
    this.state.set({ unreadOnly: on });
  }

  setFiltersEnabled(on: boolean): void {
    this.state.set({ filtersEnabled: on });
    if (on) void this.loadFilteredCounts();
  }

  setSearch(active: boolean, text: string): void {
    this.state.set({ searchActive: active, searchText: active ? text : "" });
  }

  // ---- subscriptions ----

  async addFeed(url: string): Promise<Feed | null> {
    try {
      const r = await commands.addFeed(url.trim(), null);
      if (r.status === "error") throw r.error;
      const feed = r.data;
      this.state.set((s) => (s.feeds.some((f) => f.id === feed.id) ? {} : { feeds: [...s.feeds, feed] }));
      return feed;
    } catch (e) {
      console.error("Failed to add feed:", e);
      return null;
    }
  }

  async removeFeed(feedId: number): Promise<boolean> {
    try {
      const r = await commands.removeFeed(feedId);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Failed to remove feed:", e);
      return false;
    }
    this.dropRemoved([feedId]);
    await this.loadFeeds();
    return true;
  }

  async removeFeeds(feedIds: number[]): Promise<boolean> {
    try {
      const r = await commands.removeFeedsBatch(feedIds);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Failed to remove feeds:", e);
      return false;
    }
    this.dropRemoved(feedIds);
    await this.loadFeeds();
    return true;
  }

  // A removal the user asked for shows at once, also while a refresh's
  // numbers wait behind the barrier.
  private dropRemoved(ids: number[]) {
    const gone = new Set(ids);
    this.state.set((s) => ({
      refreshErrors: s.refreshErrors.filter((e) => !gone.has(e.feedId)),
      feeds: s.feeds.filter((f) => !gone.has(f.id)),
      pendingFeeds: s.pendingFeeds ? s.pendingFeeds.filter((f) => !gone.has(f.id)) : null,
    }));
  }

  // ---- refreshing ----

  /** Awaits the reload of the matching "feed-refresh-complete" since `since`, or reloads itself. */
  private async settleAfterRefresh(since: number, id: number, totalInserted: number): Promise<void> {
    const match = this.reloads.find((r) => r.seq > since && r.id === id && r.totalInserted === totalInserted);
    if (match) {
      this.reloads = this.reloads.filter((r) => r !== match);
      await match.done;
      return;
    }
    await this.loadFeeds({ holdBack: totalInserted > 0 });
  }

  /** Refreshes one feed; the report carries its failure, if any. */
  async refreshFeedReport(feedId: number): Promise<RefreshReport> {
    const since = this.completeSeq;
    let report = EMPTY_REPORT();
    try {
      const r = await commands.fetchFeed(feedId);
      if (r.status === "error") report.errors = [{ feedId, error: errorText(r.error) }];
      else report = { ...report, totalInserted: r.data };
    } catch (e) {
      report.errors = [{ feedId, error: errorText(e) }];
    }
    if (report.errors.length > 0) console.error("Failed to refresh feed:", report.errors[0].error);
    await this.settleAfterRefresh(since, feedId, report.totalInserted);
    return report;
  }

  /** The inserted count, or 0 after a rejection. */
  async refreshFeed(feedId: number): Promise<number> {
    return (await this.refreshFeedReport(feedId)).totalInserted;
  }

  /** One shared call per window: a caller during a refresh gets the same report. */
  refreshAll(): Promise<RefreshReport> {
    if (this.refreshAllCall) return this.refreshAllCall;
    this.state.set({ refreshingAll: true });
    const since = this.completeSeq;
    this.refreshAllCall = (async () => {
      let report = EMPTY_REPORT();
      try {
        const r = await commands.refreshAllFeeds();
        if (r.status === "error") throw r.error;
        report = asReport(r.data);
      } catch (e) {
        console.error("Failed to refresh feeds:", e);
      }
      await this.settleAfterRefresh(since, 0, report.totalInserted);
      this.state.set({ refreshErrors: report.errors });
      return report;
    })().finally(() => {
      this.refreshAllCall = null;
      this.state.set({ refreshingAll: false });
    });
    return this.refreshAllCall;
  }

  /** Keeps the failures of a refresh of some feeds: theirs replace what was kept for those feeds. */
  noteScopeErrors(feedIds: number[], errors: FeedRefreshError[]): void {
    const touched = new Set(feedIds);
    this.state.set((s) => ({ refreshErrors: [...s.refreshErrors.filter((e) => !touched.has(e.feedId)), ...errors] }));
  }

  // ---- read state ----

  /** A read mark made by the user: replies to loads begun before it are stale. */
  noteReadMutation(): void {
    this.readMutations++;
  }

  /** Lowers (or, with a negative delta, restores) the shown unread counts. */
  adjustUnread(deltas: Map<number, number>): void {
    if (deltas.size === 0) return;
    const apply = (list: Feed[]) =>
      list.map((f) => {
        const d = deltas.get(f.id);
        return d ? { ...f, unreadCount: Math.max(0, f.unreadCount - d) } : f;
      });
    this.state.set((s) => ({ feeds: apply(s.feeds), pendingFeeds: s.pendingFeeds ? apply(s.pendingFeeds) : null }));
  }

  async markItemRead(itemId: number): Promise<boolean> {
    this.noteReadMutation();
    try {
      const r = await commands.markFeedItemRead(itemId);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Failed to mark feed item read:", e);
      return false;
    }
    void emit("feed-updated").catch(() => {});
    return true;
  }

  /** One `mark_feed_items_read`; when it fails, one `mark_feed_item_read` per id, all at once. */
  async markItemsRead(ids: number[]): Promise<MarkResult> {
    const distinct = [...new Set(ids.filter((id) => Number.isFinite(id)))];
    if (distinct.length === 0) return { succeeded: [], failed: [] };
    this.noteReadMutation();
    try {
      const r = await commands.markFeedItemsRead(distinct);
      if (r.status === "ok") return { succeeded: distinct, failed: [] };
      console.error("Failed to mark feed items read, marking one by one:", r.error);
    } catch (e) {
      console.error("Failed to mark feed items read, marking one by one:", e);
    }
    const outcomes = await Promise.all(
      distinct.map((id) =>
        commands.markFeedItemRead(id).then(
          (r) => r.status === "ok",
          () => false,
        ),
      ),
    );
    const result: MarkResult = { succeeded: [], failed: [] };
    distinct.forEach((id, i) => (outcomes[i] ? result.succeeded : result.failed).push(id));
    return result;
  }

  async markAllRead(req: MarkAllRequest): Promise<boolean> {
    const query = req.query?.trim() ? req.query.trim() : null;
    const args: MarkAllReadArgs = {
      feedId: req.feedId && req.feedId !== 0 ? req.feedId : null,
      folderId: req.folderId ?? null,
      query,
      filtersEnabled: req.filtersEnabled ?? null,
      olderThanSecs: req.olderThanSecs ?? null,
    };
    this.noteReadMutation();
    if (query === null && args.olderThanSecs === null) {
      const hit = (f: Feed) =>
        args.folderId !== null ? f.folderId === args.folderId : args.feedId !== null ? f.id === args.feedId : true;
      const zero = (list: Feed[]) => list.map((f) => (hit(f) ? { ...f, unreadCount: 0 } : f));
      this.state.set((s) => ({ feeds: zero(s.feeds), pendingFeeds: s.pendingFeeds ? zero(s.pendingFeeds) : null }));
    }
    try {
      const r = await commands.markAllFeedItemsRead(args);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Failed to mark all as read:", e);
      void this.loadFeeds();
      return false;
    }
    await emit("feed-all-read", args).catch(() => {});
    await emit("feed-updated").catch(() => {});
    return true;
  }

  // ---- saving ----

  showSaveFailure(url: string, error: string): void {
    this.state.set({ saveFailure: { url, error } });
  }

  clearSaveFailure(): void {
    this.state.set({ saveFailure: null });
  }

  setFetching(itemId: number, on: boolean): void {
    this.state.set((s) => {
      const has = s.fetchingItemIds.includes(itemId);
      if (on === has) return {};
      return { fetchingItemIds: on ? [...s.fetchingItemIds, itemId] : s.fetchingItemIds.filter((x) => x !== itemId) };
    });
  }
}

let shared: FeedStore | null = null;
let sharedDeps: FeedStoreDeps = { feedViewShown: () => false };

/** Tells the page's store how to know whether the feed view is on screen. */
export function configureFeedStore(deps: FeedStoreDeps): void {
  sharedDeps = deps;
}

/** The page's feed store. */
export function feedStore(): FeedStore {
  if (!shared) shared = new FeedStore({ feedViewShown: () => sharedDeps.feedViewShown() });
  return shared;
}

/** For tests: forget the page's store. */
export function resetFeedStoreForTests(): void {
  shared?.stop();
  shared = null;
}
