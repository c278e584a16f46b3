// Ties the library's page-wide parts to the window's state: what the list,
// the counts and the tag list ask for follows the filter, tag, search and
// view mode; numbers held back are shown once the list reloads.

import { useEffect, useMemo } from "react";
import "./library.css";
import { useAppState, useAppStore, type AppState } from "../main-window/appState";
import { useSmallStore } from "../feeds/smallStore";
import { libraryRuntime, startLibrary } from "./runtime";
import { filterCountsConfig, tagSearchArgs, type TimelineQuery } from "./searchRules";
import type { TimelineSortOrder } from "../ipc/types";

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

/** The query as a stable value: a new object only when a field changed. */
export function useTimelineQuery(): TimelineQuery {
  const key = useAppState((s) => JSON.stringify(timelineQueryOf(s)));
  return useMemo(() => JSON.parse(key) as TimelineQuery, [key]);
}

export function LibraryRuntime() {
  const app = useAppStore();
  const runtime = libraryRuntime(app);
  const query = useTimelineQuery();
  const appConfigLoaded = useAppState((s) => s.appConfigLoaded);
  const highlightsOn = useAppState((s) => s.uiConfig.showLibraryHighlights === true);
  const replacedAt = useSmallStore(runtime.timeline.state, (s) => s.replacedAt);

  useEffect(() => startLibrary(runtime), [runtime]);

  useEffect(() => {
    // the first request waits for the settings (threshold, semantic switch)
    if (!appConfigLoaded) return;
    runtime.timeline.setQuery(query);
    runtime.counts.setConfig(filterCountsConfig(query));
    runtime.tags.setArgs(tagSearchArgs(query));
  }, [runtime, query, appConfigLoaded]);

  useEffect(() => {
    if (replacedAt) runtime.counts.applyPending();
  }, [runtime, replacedAt]);

  useEffect(() => {
    if (highlightsOn) runtime.timeline.loadMissingHighlights();
  }, [runtime, highlightsOn]);

  return null;
}
