// The clip list's data: pages of 30 from `get_clips_timeline`, the newest
// request's reply only, a 250 ms pause while a query is being typed, and
// the clip events applied to the rows in place.

import { commands, safeListen, type Unlisten } from "../ipc/bridge";
import type { ClipWithAccessTime, Highlight, Tag } from "../ipc/types";
import type { AppStore } from "../main-window/appState";
import { createSmallStore, type SmallStore } from "../feeds/smallStore";
import { invalidateSearchIndex } from "./searchIndex";
import { isIndexNotReady, isMalformedDatabase, PAGE_SIZE, timelineArgs, type TimelineQuery } from "./searchRules";

export const QUERY_DEBOUNCE_MS = 250;

export type TimelineError = { kind: "malformed" | "refused"; text: string };

export interface TimelineState {
  items: ClipWithAccessTime[];
  loading: boolean;
  loadingMore: boolean;
  hasMore: boolean;
  error: TimelineError | null;
  /** Searching with nothing typed: no request, a hint instead. */
  awaitingQuery: boolean;
  /** Bumped when a fresh first page replaces the list (the view scrolls to the top). */
  replacedAt: number;
  /** Each shown clip's highlights, when the list shows them. */
  highlights: Record<number, Highlight[]>;
}

function initialState(): TimelineState {
  return { items: [], loading: false, loadingMore: false, hasMore: false, error: null, awaitingQuery: false, replacedAt: 0, highlights: {} };
}

/** The query fields that, when they alone change, wait for the typing to pause. */
function typedKey(q: TimelineQuery): string {
  return q.query;
}

function otherKey(q: TimelineQuery): string {
  const { query: _query, indexReady: _ready, ...rest } = q;
  return JSON.stringify(rest);
}

interface ClipUpdated {
  id?: number;
  isStarred?: boolean;
  isReadLater?: boolean;
  isArchived?: boolean;
  starredAt?: number | null;
  readLaterAt?: number | null;
  archivedAt?: number | null;
  title?: string;
  hasHighlight?: boolean;
  publishedAt?: number | null;
  contentUpdated?: boolean;
  pendingDeletionUndone?: boolean;
  summary?: string;
}

function deletedIds(p: unknown): number[] {
  if (typeof p !== "object" || p === null) return typeof p === "number" ? [p] : [];
  const o = p as { clipId?: unknown; id?: unknown; ids?: unknown };
  if (Array.isArray(o.ids)) return o.ids.filter((x): x is number => typeof x === "number");
  const id = typeof o.clipId === "number" ? o.clipId : o.id;
  return typeof id === "number" ? [id] : [];
}

/** Whether a clip still belongs in the view the query describes. */
export function belongsInView(c: ClipWithAccessTime, q: TimelineQuery): boolean {
  if (q.searching) {
    const t = new Set(q.targets.map((x) => (x === "read_later" ? "inbox" : x)));
    if (t.has("all")) return true;
    return (
      (t.has("inbox") && c.readLaterAt != null) ||
      (t.has("starred") && c.starredAt != null) ||
      (t.has("archived") && c.readLaterAt == null) ||
      (t.has("highlighted") && c.hasHighlight)
    );
  }
  if (q.tag) return true;
  switch (q.filter) {
    case "starred":
      return c.starredAt != null;
    case "archived":
      return c.readLaterAt == null;
    case "highlighted":
      return c.hasHighlight;
    case "all":
      return true;
    default:
      return c.readLaterAt != null;
  }
}

export interface TimelineDeps {
  /** Whether the list shows highlights (asked per page). */
  wantsHighlights?: () => boolean;
}

export class ClipTimeline {
  readonly state: SmallStore<TimelineState> = createSmallStore(initialState());
  private query: TimelineQuery | null = null;
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private offs: Unlisten[] = [];
  private started = false;

  constructor(
    private readonly app: AppStore,
    private readonly deps: TimelineDeps = {},
  ) {}

  get(): TimelineState {
    return this.state.get();
  }

  currentQuery(): TimelineQuery | null {
    return this.query;
  }

  /** Hands over what the view shows; a change of the typed query waits 250 ms. */
  setQuery(q: TimelineQuery): void {
    const prev = this.query;
    this.query = q;
    if (prev && otherKey(prev) === otherKey(q) && typedKey(prev) === typedKey(q)) {
      // only the index readiness moved: a search that can now use meaning asks again
      if (q.indexReady && !prev.indexReady && q.searching && q.query.trim() && q.chosenMode !== "keyword") void this.reload({ keep: true });
      return;
    }
    if (prev && otherKey(prev) === otherKey(q) && q.searching) {
      this.cancelTimer();
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.reload();
      }, QUERY_DEBOUNCE_MS);
      return;
    }
    this.cancelTimer();
    void this.reload();
  }

  private cancelTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  /**
   * A fresh first page. `keep` leaves the rows on screen until it arrives;
   * `depth` asks for at least that many rows (whole pages) and keeps the
   * scroll position, so a list read far down keeps its place.
   */
  async reload(opts: { keep?: boolean; depth?: number } = {}): Promise<void> {
    const q = this.query;
    if (!q) return;
    const mine = ++this.generation;
    const args = timelineArgs(q, 0);
    if (!args) {
      this.state.set({ ...initialState(), awaitingQuery: true, replacedAt: Date.now() });
      return;
    }
    this.state.set(opts.keep ? { loading: true, error: null, awaitingQuery: false } : { loading: true, error: null, awaitingQuery: false, items: [], hasMore: false });
    const pages = Math.max(1, Math.ceil((opts.depth ?? 0) / PAGE_SIZE));
    await this.fetch(mine, args.offset ?? 0, true, 0, pages * PAGE_SIZE, opts.depth !== undefined);
  }

  /** Reloads what is loaded, `extra` rows deeper, without moving the view (undone deletions come back in place). */
  refreshInPlace(extra = 0): Promise<void> {
    return this.reload({ keep: true, depth: this.state.get().items.length + extra });
  }

  async loadMore(): Promise<void> {
    const s = this.state.get();
    if (!this.query || s.loading || s.loadingMore || !s.hasMore) return;
    const mine = this.generation;
    this.state.set({ loadingMore: true });
    await this.fetch(mine, s.items.length, false);
  }

  retry(): Promise<void> {
    return this.reload();
  }

  private async fetch(mine: number, offset: number, first: boolean, round = 0, limit = PAGE_SIZE, keepPlace = false): Promise<void> {
    const q = this.query!;
    const args = { ...timelineArgs(q, offset)!, limit };
    let reply: Awaited<ReturnType<typeof commands.getClipsTimeline>>;
    try {
      reply = await commands.getClipsTimeline(args);
    } catch (e) {
      reply = { status: "error", error: e instanceof Error ? e.message : String(e) };
    }
    if (mine !== this.generation) return;
    if (reply.status === "error") {
      const text = String(reply.error);
      if (isIndexNotReady(text) && round === 0) {
        // the index fell behind: rebuild it and ask again, by keyword meanwhile
        invalidateSearchIndex(this.app);
        this.query = { ...this.query!, indexReady: false };
        return this.fetch(mine, offset, first, round + 1, limit, keepPlace);
      }
      if (isMalformedDatabase(text)) {
        console.error("Library database is corrupted (disk image malformed):", text);
        this.state.set({ loading: false, loadingMore: false, error: { kind: "malformed", text } });
      } else {
        console.error("Failed to load clips:", text);
        this.state.set({ loading: false, loadingMore: false, error: { kind: "refused", text } });
      }
      return;
    }
    const page = Array.isArray(reply.data) ? reply.data : [];
    const hasMore = page.length >= limit;
    if (first) {
      // replacedAt moves the view back to the top: not for a refresh in place
      const replacedAt = keepPlace ? this.state.get().replacedAt : Date.now();
      this.state.set({ items: dedupe(page), loading: false, loadingMore: false, hasMore, error: null, replacedAt, highlights: {} });
    } else {
      const have = new Set(this.state.get().items.map((c) => c.id));
      this.state.set((s) => ({ items: [...s.items, ...page.filter((c) => !have.has(c.id))], loadingMore: false, hasMore }));
    }
    this.keepSelectionValid();
    if (this.deps.wantsHighlights?.()) void this.loadHighlights(page.map((c) => c.id), mine);
  }

  /** Loads the highlights of the given clips (of the shown page) in one call. */
  async loadHighlights(ids: number[], mine = this.generation): Promise<void> {
    if (ids.length === 0) return;
    try {
      const r = await commands.getHighlightsForClips(ids);
      if (mine !== this.generation || r.status === "error") return;
      const grouped: Record<number, Highlight[]> = {};
      for (const id of ids) grouped[id] = [];
      for (const h of r.data) (grouped[h.clipId] ??= []).push(h);
      this.state.set((s) => ({ highlights: { ...s.highlights, ...grouped } }));
    } catch (e) {
      console.error("Failed to load highlights:", e);
    }
  }

  /** Loads highlights for every shown row that has none loaded yet. */
  loadMissingHighlights(): void {
    const s = this.state.get();
    void this.loadHighlights(s.items.filter((c) => !(c.id in s.highlights)).map((c) => c.id));
  }

  private keepSelectionValid() {
    // The selected clip stays selected even when it is not on this page
    // (the reader keeps showing it); only a removed clip moves it on.
    const ids = new Set(this.state.get().items.map((c) => c.id));
    const multi = this.app.get().multiSelection;
    if (multi.some((id) => !ids.has(id))) this.app.set({ multiSelection: multi.filter((id) => ids.has(id)) });
  }

  /** Replaces fields of one row; a row that no longer belongs in the view leaves it. */
  patch(id: number, fields: Partial<ClipWithAccessTime>): void {
    const items = this.state.get().items;
    const at = items.findIndex((c) => c.id === id);
    if (at < 0) return;
    const next = { ...items[at], ...fields };
    if (this.query && !belongsInView(next, this.query)) {
      this.remove([id]);
      return;
    }
    const copy = items.slice();
    copy[at] = next;
    this.state.set({ items: copy });
  }

  /** Takes rows out; a selected clip among them hands the selection to its neighbour. */
  remove(ids: number[]): void {
    if (ids.length === 0) return;
    const gone = new Set(ids);
    const items = this.state.get().items;
    if (!items.some((c) => gone.has(c.id))) return;
    const app = this.app.get();
    const patch: { selectedClipId?: number | null; multiSelection?: number[] } = {};
    if (app.selectedClipId !== null && gone.has(app.selectedClipId)) {
      const at = items.findIndex((c) => c.id === app.selectedClipId);
      let next: number | null = null;
      if (at >= 0) {
        for (let i = at + 1; i < items.length && next === null; i++) if (!gone.has(items[i].id)) next = items[i].id;
        for (let i = at - 1; i >= 0 && next === null; i--) if (!gone.has(items[i].id)) next = items[i].id;
      }
      patch.selectedClipId = next;
    }
    if (app.multiSelection.some((id) => gone.has(id))) patch.multiSelection = app.multiSelection.filter((id) => !gone.has(id));
    this.state.set({ items: items.filter((c) => !gone.has(c.id)) });
    if (Object.keys(patch).length > 0) this.app.set(patch);
  }

  private patchTags(fn: (tags: Tag[], clipId: number) => Tag[] | null) {
    let changed = false;
    const items = this.state.get().items.map((c) => {
      const tags = fn(c.tags ?? [], c.id);
      if (!tags) return c;
      changed = true;
      return { ...c, tags };
    });
    if (changed) this.state.set({ items });
  }

  /** Follows the clip events of every window. */
  start(): void {
    if (this.started) return;
    this.started = true;
    const on = <T>(event: string, fn: (p: T) => void) => this.offs.push(safeListen<T>(event, fn));
    on<ClipUpdated>("clip-updated", (p) => {
      if (typeof p?.id !== "number") return;
      if (p.pendingDeletionUndone === true) {
        // the restored row may lie anywhere in what was loaded
        void this.refreshInPlace(1);
        return;
      }
      const f: Partial<ClipWithAccessTime> = {};
      for (const key of ["starredAt", "readLaterAt", "archivedAt", "title", "hasHighlight", "publishedAt", "summary"] as const) {
        if (key in p) (f as Record<string, unknown>)[key] = p[key];
      }
      if (Object.keys(f).length > 0) this.patch(p.id, f);
      if ("hasHighlight" in p && this.deps.wantsHighlights?.()) void this.loadHighlights([p.id]);
    });
    on<{ id?: number; summary?: unknown }>("clip-summary-generated", (p) => {
      if (typeof p?.id === "number" && typeof p.summary === "string") this.patch(p.id, { summary: p.summary });
    });
    on<{ clipId?: number; currentIndex?: number; maxIndex?: number; total?: number }>("reading-progress-updated", (p) => {
      if (typeof p?.clipId !== "number") return;
      const zero = !p.total;
      this.patch(p.clipId, {
        readingParagraphIndex: zero ? null : p.currentIndex ?? null,
        readingMaxIndex: zero ? null : p.maxIndex ?? null,
        totalParagraphs: zero ? null : p.total ?? null,
      });
    });
    on("clip-added", () => void this.reload({ keep: true }));
    for (const event of ["clip-delete-pending", "clip-deleted", "clips-deleted"]) on(event, (p) => this.remove(deletedIds(p)));
    on<{ clipId?: number; tagId?: number; tag?: Tag | null }>("clip-tag-added", (p) => {
      const tag = p?.tag;
      if (typeof p?.clipId !== "number" || !tag || typeof tag.id !== "number") return;
      this.patchTags((tags, id) => (id !== p.clipId || tags.some((t) => t.id === tag.id) ? null : [...tags, tag].sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }))));
    });
    on<{ clipId?: number; tagId?: number }>("clip-tag-removed", (p) => {
      if (typeof p?.clipId !== "number") return;
      this.patchTags((tags, id) => (id !== p.clipId || !tags.some((t) => t.id === p.tagId) ? null : tags.filter((t) => t.id !== p.tagId)));
    });
    on<Tag>("tag-renamed", (tag) => {
      if (typeof tag?.id !== "number") return;
      this.patchTags((tags) => (tags.some((t) => t.id === tag.id) ? tags.map((t) => (t.id === tag.id ? { ...t, name: tag.name } : t)) : null));
    });
    on<number>("tag-deleted", (tagId) => {
      if (typeof tagId !== "number") return;
      this.patchTags((tags) => (tags.some((t) => t.id === tagId) ? tags.filter((t) => t.id !== tagId) : null));
    });
  }

  stop(): void {
    this.cancelTimer();
    for (const off of this.offs) off();
    this.offs = [];
    this.started = false;
    this.generation++;
  }
}

function dedupe(items: ClipWithAccessTime[]): ClipWithAccessTime[] {
  const seen = new Set<number>();
  return items.filter((c) => (seen.has(c.id) ? false : (seen.add(c.id), true)));
}
