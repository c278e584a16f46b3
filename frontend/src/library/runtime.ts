// The library's page-wide parts: one timeline, one set of counts, the saved
// searches, the tag list and the actions over them. The list, the sidebar,
// the reader and the dialogs all work against these.

import { appStore, type AppStore } from "../main-window/appState";
import { createLibraryActions, type LibraryActions } from "./actions";
import { FilterCountsController } from "./counts";
import { SavedSearchStore } from "./savedSearches";
import { TagListStore } from "./tags";
import { ClipTimeline } from "./timeline";
import { ClusteringController } from "./cluster/clustering";
import { createSmallStore, type SmallStore } from "../feeds/smallStore";
import type { LibrarySavedSearch } from "../ipc/types";
import type { SelectedTag } from "../main-window/appState";

/** The library's dialogs, drawn by the window's dialog host. */
export type LibraryDialog =
  | { kind: "bulkDelete"; ids: number[] }
  | { kind: "bulkTag"; ids: number[] }
  | { kind: "deleteTag"; tag: SelectedTag }
  | { kind: "saveSearch" }
  | { kind: "renameSavedSearch"; saved: LibrarySavedSearch }
  | { kind: "deleteSavedSearch"; saved: LibrarySavedSearch };

export interface LibraryRuntime {
  app: AppStore;
  timeline: ClipTimeline;
  counts: FilterCountsController;
  savedSearches: SavedSearchStore;
  tags: TagListStore;
  actions: LibraryActions;
  clustering: ClusteringController;
  dialog: SmallStore<{ open: LibraryDialog | null }>;
}

const runtimes = new WeakMap<AppStore, LibraryRuntime>();

export function createLibraryRuntime(app: AppStore): LibraryRuntime {
  const timeline = new ClipTimeline(app, { wantsHighlights: () => app.get().uiConfig.showLibraryHighlights === true });
  return {
    app,
    timeline,
    counts: new FilterCountsController(app),
    savedSearches: new SavedSearchStore(),
    tags: new TagListStore(app),
    actions: createLibraryActions(app, timeline),
    clustering: new ClusteringController(app),
    dialog: createSmallStore<{ open: LibraryDialog | null }>({ open: null }),
  };
}

/** The library of a window's store (made on first use). */
export function libraryRuntime(app: AppStore = appStore): LibraryRuntime {
  let r = runtimes.get(app);
  if (!r) {
    r = createLibraryRuntime(app);
    runtimes.set(app, r);
  }
  return r;
}

/** Starts the listeners; returns the tear-down. */
export function startLibrary(r: LibraryRuntime): () => void {
  r.timeline.start();
  r.counts.start();
  r.savedSearches.start();
  r.tags.start();
  r.clustering.start();
  return () => {
    r.clustering.stop();
    r.timeline.stop();
    r.counts.stop();
    r.savedSearches.stop();
    r.tags.stop();
  };
}

export function openLibraryDialog(r: LibraryRuntime, d: LibraryDialog | null): void {
  r.dialog.set({ open: d });
}

/** Shorthand for the page's actions (the reader uses them too). */
export function libraryActions(app: AppStore = appStore): LibraryActions {
  return libraryRuntime(app).actions;
}
