// Derived library state: the view mode, whether the Read Later list shows as
// clusters, and the query the list sends.

import type { TimelineSortOrder } from "../ipc/types";
import type { AppState } from "../main-window/appState";
import type { TimelineQuery } from "./searchRules";

export type ViewMode = "cluster" | TimelineSortOrder;

export function viewModeOf(s: AppState): ViewMode {
  return s.uiConfig.useClusterView ? "cluster" : s.uiConfig.clipsSortOrder;
}

/** Whether the Read Later list may be drawn as clusters now. */
export function clusterViewEnabled(s: AppState): boolean {
  return (
    s.libraryFilter === "readLater" &&
    s.selectedTag === null &&
    s.uiConfig.useClusterView === true &&
    s.appConfig.enableClusteredInbox !== false &&
    s.searchQuery.trim() === ""
  );
}

export function clusterViewShown(s: AppState): boolean {
  return clusterViewEnabled(s) && !s.searchOpen;
}

function sortOrderOf(s: AppState): TimelineSortOrder {
  const o = s.uiConfig.clipsSortOrder;
  return o === "score" || o === "progress" ? o : "time";
}

export function timelineQueryOf(s: AppState): TimelineQuery {
  return {
    filter: s.libraryFilter,
    tag: s.selectedTag,
    searching: s.searchOpen,
    query: s.searchQuery,
    targets: s.searchTargets,
    chosenMode: s.searchMode,
    searchSortOrder: s.searchSortOrder,
    sortOrder: sortOrderOf(s),
    direction: s.uiConfig.clipsSortDirection === "asc" ? "asc" : "desc",
    threshold: typeof s.appConfig.semanticSearchThreshold === "number" ? s.appConfig.semanticSearchThreshold : null,
    semanticEnabled: s.appConfig.enableSemanticSearch !== false,
    indexReady: s.librarySearchIndex?.phase === "ready",
  };
}

