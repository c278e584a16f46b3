// The main window's shared state: what the frame knows and the views mount
// against. A small external store so start-up work can run outside React.

import { createContext, useContext, useSyncExternalStore } from "react";
import { defaultAppSettings, type AppSettings } from "../settings/appConfig";
import { defaultUiSettings, type UiSettings } from "../settings/uiConfig";
import type { LibrarySearchIndexStatus, SearchMode, SearchSortOrder } from "../ipc/types";

export type AppMode = "library" | "feeds";
export type LibraryFilter = "readLater" | "starred" | "archived" | "highlighted" | "all";

/** The tag the library is narrowed to: shown by name, asked for by id. */
export interface SelectedTag {
  id: number;
  name: string;
}

/** Search scopes chosen while nothing else is picked. */
export const DEFAULT_SEARCH_TARGETS = ["read_later", "starred", "archived"];

export interface AppState {
  appConfig: AppSettings;
  appConfigLoaded: boolean;
  uiConfig: UiSettings;
  mode: AppMode;
  libraryFilter: LibraryFilter;
  selectedTag: SelectedTag | null;
  zen: boolean;
  isSidebarOpen: boolean;
  sidebarWidth: number;
  listWidth: number;
  searchOpen: boolean;
  searchQuery: string;
  /** Bumped whenever a view should put focus in its search field. */
  searchFocusToken: number;
  /** The search mode the user chose (the list may still fall back to keyword). */
  searchMode: SearchMode;
  searchTargets: string[];
  searchSortOrder: SearchSortOrder;
  selectedClipId: number | null;
  selectedFeedItemId: number | null;
  multiSelection: number[];
  embeddingReady: boolean;
  /** The start-up embedding gate has let the application open (model loaded or not). */
  startupGateOpen: boolean;
  aiQueue: unknown;
  librarySearchIndex: LibrarySearchIndexStatus | null;
  /** Statuses of runs up to this one are stale (the index was invalidated since). */
  searchIndexFloor: number;
  summaryLoading: number[];
  commandPaletteOpen: boolean;
  themePaletteOpen: boolean;
  shortcutsOpen: boolean;
}

export function initialAppState(): AppState {
  const ui = defaultUiSettings();
  return {
    appConfig: defaultAppSettings(),
    appConfigLoaded: false,
    uiConfig: ui,
    mode: "library",
    libraryFilter: "readLater",
    selectedTag: null,
    zen: false,
    isSidebarOpen: ui.isSidebarOpen,
    sidebarWidth: ui.sidebarWidth,
    listWidth: ui.listWidth,
    searchOpen: false,
    searchQuery: "",
    searchFocusToken: 0,
    searchMode: "hybrid",
    searchTargets: [...DEFAULT_SEARCH_TARGETS],
    searchSortOrder: "relevance",
    selectedClipId: null,
    selectedFeedItemId: null,
    multiSelection: [],
    embeddingReady: false,
    startupGateOpen: false,
    aiQueue: null,
    librarySearchIndex: null,
    searchIndexFloor: -1,
    summaryLoading: [],
    commandPaletteOpen: false,
    themePaletteOpen: false,
    shortcutsOpen: false,
  };
}

export interface AppStore {
  get(): AppState;
  set(patch: Partial<AppState> | ((s: AppState) => Partial<AppState>)): void;
  subscribe(fn: () => void): () => void;
}

export function createAppStore(initial: AppState = initialAppState()): AppStore {
  let state = initial;
  const subs = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const p = typeof patch === "function" ? patch(state) : patch;
      state = { ...state, ...p };
      for (const s of subs) s();
    },
    subscribe(fn) {
      subs.add(fn);
      return () => {
        subs.delete(fn);
      };
    },
  };
}

/** The page's store. */
export const appStore = createAppStore();

/** The store a window's React tree works against (tests give their own). */
export const AppStoreContext = createContext<AppStore>(appStore);

export function useAppStore(): AppStore {
  return useContext(AppStoreContext);
}

export function useAppState<T>(select: (s: AppState) => T, explicit?: AppStore): T {
  const fromContext = useContext(AppStoreContext);
  const store = explicit ?? fromContext;
  return useSyncExternalStore(
    store.subscribe,
    () => select(store.get()),
    () => select(store.get()),
  );
}

// Actions the frame and the palette share.

/** A search from a deep link or the palette: library mode, search open, query set. */
export function runLibrarySearch(store: AppStore, query: string): void {
  store.set((s) => ({ mode: "library", searchOpen: true, searchQuery: query, searchFocusToken: s.searchFocusToken + 1 }));
}

export function selectLibraryFilter(store: AppStore, filter: LibraryFilter): void {
  store.set({ mode: "library", libraryFilter: filter, selectedTag: null, multiSelection: [] });
}

export function selectLibraryTag(store: AppStore, tag: SelectedTag | null): void {
  store.set({ mode: "library", selectedTag: tag, multiSelection: [] });
}

export function switchMode(store: AppStore, mode: AppMode): void {
  if (mode === "feeds") store.set({ mode, selectedFeedItemId: null });
  else store.set({ mode });
}
