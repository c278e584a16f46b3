// Ties the library's page-wide parts to the window's state: what the list,
// the counts and the tag list ask for follows the filter, tag, search and
// view mode; numbers held back are shown once the list reloads.

import { useEffect, useMemo } from "react";
import "./library.css";
import { useAppState, useAppStore } from "../main-window/appState";
import { useSmallStore } from "../feeds/smallStore";
import { libraryRuntime, startLibrary } from "./runtime";
import { filterCountsConfig, tagSearchArgs, type TimelineQuery } from "./searchRules";
import { timelineQueryOf } from "./viewState";

export { clusterViewEnabled, clusterViewShown, timelineQueryOf, viewModeOf, type ViewMode } from "./viewState";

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
