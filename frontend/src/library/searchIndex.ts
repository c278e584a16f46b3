// The library search index as the front end keeps it: one status with a
// run-id floor below which statuses are stale, one prepare call at a time,
// and a made-up failed status when a call is refused. Semantic and hybrid
// searches only go out while the kept status is ready.

import { commands, safeListen, type Unlisten } from "../ipc/bridge";
import type { LibrarySearchIndexStatus } from "../ipc/types";
import type { AppStore } from "../main-window/appState";

export const INDEX_NOT_READY = "LIBRARY_SEARCH_INDEX_NOT_READY";

function isStatus(v: unknown): v is LibrarySearchIndexStatus {
  if (typeof v !== "object" || v === null) return false;
  const s = v as Record<string, unknown>;
  return typeof s.runId === "number" && (s.phase === "building" || s.phase === "ready" || s.phase === "failed");
}

/** Whether an incoming status replaces the kept one. */
export function acceptsStatus(kept: LibrarySearchIndexStatus | null, floor: number, incoming: LibrarySearchIndexStatus): boolean {
  if (incoming.runId <= floor) return false;
  if (!kept) return true;
  if (incoming.runId < kept.runId) return false;
  if (incoming.runId === kept.runId && (kept.phase === "ready" || kept.phase === "failed") && incoming.phase !== kept.phase) return false;
  if (kept.phase === "building" && incoming.phase === "building" && incoming.processed < kept.processed) return false;
  return true;
}

export function offerStatus(store: AppStore, incoming: unknown): boolean {
  if (!isStatus(incoming)) return false;
  const s = store.get();
  if (!acceptsStatus(s.librarySearchIndex, s.searchIndexFloor, incoming)) return false;
  store.set({ librarySearchIndex: incoming });
  return true;
}

export function searchIndexReady(store: AppStore): boolean {
  return store.get().librarySearchIndex?.phase === "ready";
}

function semanticAllowed(store: AppStore): boolean {
  const s = store.get();
  return s.startupGateOpen && s.appConfigLoaded && s.appConfig.enableSemanticSearch !== false;
}

// The page's one prepare call (a second request joins it).
const running = new WeakMap<AppStore, Promise<void>>();
const MAX_EMPTY_ROUNDS = 3;

/**
 * Asks the core to bring the index up to date, unless the kept status says
 * there is nothing to do (ready) or the user has to ask (failed; `retry`).
 */
export function prepareSearchIndex(store: AppStore, opts: { retry?: boolean } = {}): Promise<void> {
  const current = running.get(store);
  if (current) return current;
  if (!semanticAllowed(store)) return Promise.resolve();
  const kept = store.get().librarySearchIndex;
  if (kept?.phase === "ready") return Promise.resolve();
  if (kept?.phase === "failed") {
    if (!opts.retry) return Promise.resolve();
    store.set({ librarySearchIndex: null });
  }
  const run = (async () => {
    for (let round = 0; round < MAX_EMPTY_ROUNDS; round++) {
      try {
        const r = await commands.prepareLibrarySearchIndex();
        if (r.status === "error") fail(store, String(r.error));
        else if (!offerStatus(store, r.data) && isStatus(r.data) && !store.get().librarySearchIndex) continue;
      } catch (e) {
        fail(store, e instanceof Error ? e.message : String(e));
      }
      // only a reply that the floor made stale (nothing kept) asks again
      return;
    }
  })().finally(() => running.delete(store));
  running.set(store, run);
  return run;
}

function fail(store: AppStore, error: string) {
  console.error("Failed to prepare library search index:", error);
  const s = store.get();
  const kept = s.librarySearchIndex;
  if (kept?.phase === "failed") return;
  store.set({
    librarySearchIndex: {
      runId: Math.max(kept?.runId ?? -1, s.searchIndexFloor) + 1,
      phase: "failed",
      processed: kept?.processed ?? 0,
      total: kept?.total ?? 0,
      error,
    },
  });
}

/**
 * The index went stale (a clip was added, retitled, rewritten or restored,
 * or a search said so): forget what is kept and prepare again. A failed
 * status stays until the user retries.
 */
export function invalidateSearchIndex(store: AppStore): void {
  const s = store.get();
  const kept = s.librarySearchIndex;
  if (kept?.phase === "failed") return;
  store.set({ librarySearchIndex: null, searchIndexFloor: Math.max(s.searchIndexFloor, kept?.runId ?? 0) });
  void prepareSearchIndex(store);
}

interface ClipUpdatedPayload {
  title?: unknown;
  contentUpdated?: unknown;
  pendingDeletionUndone?: unknown;
}

/** Progress of a build for the card: percent 0-100 (0 of nothing). */
export function buildPercent(status: Pick<LibrarySearchIndexStatus, "processed" | "total">): number {
  if (!status.total || status.total <= 0) return 0;
  const done = Math.min(status.total, Math.max(0, status.processed));
  return Math.min(100, Math.max(0, Math.round((done / status.total) * 100)));
}

/** Listens to the index's events and prepares it once the window may; returns the tear-down. */
export function startSearchIndexWork(store: AppStore): Unlisten {
  const offs: Unlisten[] = [
    safeListen("library-search-index-status", (status) => void offerStatus(store, status)),
    safeListen("clip-added", () => invalidateSearchIndex(store)),
    safeListen<ClipUpdatedPayload>("clip-updated", (p) => {
      if (typeof p?.title === "string" || p?.contentUpdated === true || p?.pendingDeletionUndone === true) invalidateSearchIndex(store);
    }),
  ];
  commands.getLibrarySearchIndexStatus().then(
    (r) => {
      if (r.status === "ok") offerStatus(store, r.data);
    },
    () => {},
  );
  let asked = false;
  const maybePrepare = () => {
    if (asked || !semanticAllowed(store)) return;
    asked = true;
    void prepareSearchIndex(store);
  };
  offs.push(store.subscribe(maybePrepare));
  maybePrepare();
  return () => {
    for (const off of offs) off();
  };
}
