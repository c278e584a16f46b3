// The library's list column: header with the view-mode switch, the search
// bar, the virtualised clip rows, the bulk action bar, and the list's keys.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "../i18n/i18n";
import type { Clip, SearchMode, SearchSortOrder } from "../ipc/types";
import { isMod, noModifiers } from "../keyboard/keyboard";
import { G_CHORD_MS } from "../keyboard/frameShortcuts";
import { useKeyHandler } from "../keyboard/useKeyHandler";
import { useAppState, useAppStore, type AppStore } from "../main-window/appState";
import { persistUiSetting } from "../settings/uiConfig";
import { tourTarget } from "../tour/steps";
import { Icon } from "../ui/Icon";
import { useSmallStore } from "../feeds/smallStore";
import { ClipMenu, pointAnchor, type MenuAnchor } from "./ClipMenu";
import { ClipRow } from "./ClipRow";
import { clusterViewShown, viewModeOf, type ViewMode } from "./LibraryRuntime";
import { libraryRuntime, openLibraryDialog, type LibraryRuntime } from "./runtime";
import { matchesCurrent } from "./savedSearches";
import { toast } from "../ui/toast";
import { effectiveSearchMode } from "./searchRules";
import { actionTargets, applyClick, stepSelection } from "./selection";
import { ClusteredClipList, displayOrder, useClusterViewModel } from "./cluster/ClusteredClipList";

const ROW_ESTIMATE_PX = 64;

export const VIEW_MODES: { id: ViewMode; label: string; icon: string }[] = [
  { id: "cluster", label: "libraryList.viewCluster", icon: "layers" },
  { id: "score", label: "libraryList.viewScore", icon: "sparkles" },
  { id: "time", label: "libraryList.viewTime", icon: "clock" },
  { id: "progress", label: "libraryList.viewProgress", icon: "book-open" },
];

const SEARCH_MODES: { id: SearchMode; label: string }[] = [
  { id: "hybrid", label: "libraryList.modeHybrid" },
  { id: "semantic", label: "libraryList.modeSemantic" },
  { id: "keyword", label: "libraryList.modeKeyword" },
];

const SCOPES: { id: string; label: string }[] = [
  { id: "all", label: "libraryList.all" },
  { id: "read_later", label: "libraryList.readLater" },
  { id: "starred", label: "libraryList.starred" },
  { id: "archived", label: "libraryList.archived" },
  { id: "highlighted", label: "libraryList.highlighted" },
];

const ORDERS: { id: SearchSortOrder; label: string }[] = [
  { id: "relevance", label: "libraryList.orderRelevance" },
  { id: "recency", label: "libraryList.orderRecency" },
  { id: "score", label: "libraryList.orderScore" },
  { id: "progress", label: "libraryList.orderProgress" },
];

export function chooseViewMode(app: AppStore, mode: ViewMode): void {
  if (mode === "cluster") {
    app.set((s) => ({ uiConfig: { ...s.uiConfig, useClusterView: true } }));
    persistUiSetting("useClusterView", true);
    return;
  }
  app.set((s) => ({ uiConfig: { ...s.uiConfig, clipsSortOrder: mode, clipsSortDirection: "desc", useClusterView: false } }));
  persistUiSetting("clipsSortOrder", mode);
}

export function toggleSortDirection(app: AppStore): void {
  const next = app.get().uiConfig.clipsSortDirection === "asc" ? "desc" : "asc";
  app.set((s) => ({ uiConfig: { ...s.uiConfig, clipsSortDirection: next } }));
  persistUiSetting("clipsSortDirection", next);
}

function toggleUiFlag(app: AppStore, key: "showLibrarySummaries" | "showLibraryHighlights") {
  const next = !app.get().uiConfig[key];
  app.set((s) => ({ uiConfig: { ...s.uiConfig, [key]: next } }));
  persistUiSetting(key, next);
}

/** Scope chips: "All" stands alone; the others combine; at least one stays. */
export function toggleScope(targets: readonly string[], id: string): string[] {
  if (id === "all") return ["all"];
  const rest = targets.filter((x) => x !== "all");
  const next = rest.includes(id) ? rest.filter((x) => x !== id) : [...rest, id];
  return next.length === 0 ? [...targets] : next;
}

function SearchBar({ runtime }: { runtime: LibraryRuntime }) {
  const { t } = useTranslation();
  const app = runtime.app;
  const query = useAppState((s) => s.searchQuery);
  const mode = useAppState((s) => s.searchMode);
  const targets = useAppState((s) => s.searchTargets);
  const order = useAppState((s) => s.searchSortOrder);
  const focusToken = useAppState((s) => s.searchFocusToken);
  const tag = useAppState((s) => s.selectedTag);
  const semanticOn = useAppState((s) => s.appConfig.enableSemanticSearch !== false);
  const indexReady = useAppState((s) => s.librarySearchIndex?.phase === "ready");
  const saved = useSmallStore(runtime.savedSearches.state, (s) => s.list);
  const input = useRef<HTMLInputElement>(null);
  const [activeSavedId, setActiveSavedId] = useState<number | null>(null);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, [focusToken]);

  const current = { query, mode, targets, tagId: tag?.id ?? null };
  const match = saved.find((s) => matchesCurrent(s, current)) ?? null;
  const source = activeSavedId !== null ? saved.find((s) => s.id === activeSavedId) ?? null : null;
  const fallback = query.trim() !== "" && mode !== "keyword" && effectiveSearchMode(mode, query, semanticOn, indexReady) === "keyword";

  useEffect(() => {
    const onOpened = (e: Event) => setActiveSavedId((e as CustomEvent<number>).detail);
    window.addEventListener("farrowlune:saved-search-opened", onOpened);
    return () => window.removeEventListener("farrowlune:saved-search-opened", onOpened);
  }, []);

  return (
    <div className="fl-search" role="search">
      <div className="fl-search-row">
        <Icon name="search" size={14} />
        <input
          ref={input}
          className="fl-search-input"
          type="search"
          aria-label={t("libraryList.searchPlaceholder")}
          placeholder={t("libraryList.searchPlaceholder")}
          value={query}
          onChange={(e) => app.set({ searchQuery: e.target.value })}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing || e.keyCode === 229) return;
            if (e.key === "Escape") {
              e.preventDefault();
              if (query) app.set({ searchQuery: "" });
              else {
                app.set({ searchOpen: false });
                input.current?.blur();
              }
            }
          }}
        />
        <button type="button" className="fl-icon-button" aria-label={t("libraryList.closeSearch")} onClick={() => app.set({ searchOpen: false, searchQuery: "" })}>
          <Icon name="x" size={14} />
        </button>
      </div>
      <div className="fl-search-row fl-search-options">
        <div className="fl-segmented" role="radiogroup" aria-label="Search mode">
          {SEARCH_MODES.map((m) => (
            <button key={m.id} type="button" role="radio" aria-checked={mode === m.id} className={mode === m.id ? "is-active" : ""} onClick={() => app.set({ searchMode: m.id })}>
              {t(m.label)}
            </button>
          ))}
        </div>
        <select aria-label="Search order" value={order} onChange={(e) => app.set({ searchSortOrder: e.target.value as SearchSortOrder })}>
          {ORDERS.map((o) => (
            <option key={o.id} value={o.id}>
              {t(o.label)}
            </option>
          ))}
        </select>
      </div>
      <div className="fl-search-row fl-scope-chips">
        {SCOPES.map((s) => {
          const on = targets.includes(s.id);
          return (
            <button key={s.id} type="button" aria-pressed={on} className={`fl-chip ${on ? "is-active" : ""}`} onClick={() => app.set({ searchTargets: toggleScope(targets, s.id) })}>
              {t(s.label)}
            </button>
          );
        })}
      </div>
      {(fallback || query.trim()) && (
        <div className="fl-search-row fl-search-footer">
          {fallback && <span className="fl-muted">{t("libraryList.keywordFallback")}</span>}
          <span className="fl-spacer" />
          {query.trim() && !match && source && (
            <button
              type="button"
              className="fl-button fl-button-small"
              onClick={() =>
                void runtime.savedSearches.update(source, current).then(
                  () => toast.success(t("libraryList.searchUpdated")),
                  (e: Error) => toast.error(e.message),
                )
              }
            >
              {t("libraryList.updateSearch")}
            </button>
          )}
          {query.trim() && !match && (
            <button type="button" className="fl-button fl-button-small" onClick={() => openLibraryDialog(runtime, { kind: "saveSearch" })}>
              <Icon name="bookmark-plus" size={12} /> {t("libraryList.saveSearch")}
            </button>
          )}
          {match && (
            <span className="fl-muted" data-testid="saved-match">
              <Icon name="bookmark" size={12} /> {match.name}
            </span>
          )}
        </div>
      )}
    </div>
  );
}

function BulkActionBar({ runtime, ids }: { runtime: LibraryRuntime; ids: number[] }) {
  const { t } = useTranslation();
  const { actions, app } = runtime;
  return (
    <div className="fl-bulk-bar" role="toolbar" aria-label={t("bulkActionBar.selected", { count: ids.length })} data-testid="bulk-bar">
      <span className="fl-bulk-count">{t("bulkActionBar.selected", { count: ids.length })}</span>
      <button type="button" className="fl-button fl-button-small" onClick={() => void actions.bulkArchive(ids)}>
        <Icon name="archive" size={12} /> {t("bulkActionBar.archive")}
      </button>
      <button type="button" className="fl-button fl-button-small" onClick={() => void actions.bulkStar(ids)}>
        <Icon name="star" size={12} /> {t("bulkActionBar.star")}
      </button>
      <button type="button" className="fl-button fl-button-small" onClick={() => void actions.bulkReadLater(ids)}>
        <Icon name="clock" size={12} /> {t("bulkActionBar.readLater")}
      </button>
      <button type="button" className="fl-button fl-button-small" onClick={() => openLibraryDialog(runtime, { kind: "bulkTag", ids })}>
        <Icon name="tag" size={12} /> {t("bulkActionBar.tag")}
      </button>
      <button type="button" className="fl-button fl-button-small fl-button-danger" onClick={() => openLibraryDialog(runtime, { kind: "bulkDelete", ids })}>
        <Icon name="trash" size={12} /> {t("bulkActionBar.delete")}
      </button>
      <button type="button" className="fl-button fl-button-small" onClick={() => app.set({ multiSelection: [] })}>
        {t("bulkActionBar.clear")}
      </button>
    </div>
  );
}

function listTitle(t: (k: string) => string, filter: string, tagName: string | null): string {
  if (tagName) return `#${tagName}`;
  const key = { readLater: "readLater", starred: "starred", archived: "archived", highlighted: "highlighted", all: "all" }[filter] ?? "library";
  return t(`libraryList.${key}`);
}

/** Puts focus into the reader column (Enter on a clip). */
export function focusReader(): void {
  const reader = document.querySelector<HTMLElement>("[data-testid=reader-column]");
  if (!reader) return;
  const target = reader.querySelector<HTMLElement>("[data-reader-focus], article, [tabindex]") ?? reader;
  if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  target.focus();
}

export function ClipList({ runtime: given }: { runtime?: LibraryRuntime }) {
  const { t } = useTranslation();
  const app = useAppStore();
  const runtime = given ?? libraryRuntime(app);
  const { timeline, actions } = runtime;
  const list = useSmallStore(timeline.state, (s) => s);
  const mode = useAppState((s) => s.mode);
  const filter = useAppState((s) => s.libraryFilter);
  const tag = useAppState((s) => s.selectedTag);
  const searchOpen = useAppState((s) => s.searchOpen);
  const selectedId = useAppState((s) => s.selectedClipId);
  const multi = useAppState((s) => s.multiSelection);
  const viewMode = useAppState(viewModeOf);
  const clusterShown = useAppState(clusterViewShown);
  const direction = useAppState((s) => (s.uiConfig.clipsSortDirection === "asc" ? "asc" : "desc"));
  const showSummaries = useAppState((s) => s.uiConfig.showLibrarySummaries === true);
  const showHighlights = useAppState((s) => s.uiConfig.showLibraryHighlights === true);
  const thumbnails = useAppState((s) => s.appConfig.showArticleThumbnails === true);
  const progressOn = useAppState((s) => s.appConfig.enableReadingProgress !== false);
  const allCount = useSmallStore(runtime.counts.state, (s) => s.counts.all);
  const [menu, setMenu] = useState<{ clip: Clip; at: MenuAnchor } | null>(null);
  const anchor = useRef<number | null>(null);
  const gAt = useRef(0);
  const scrollRef = useRef<HTMLDivElement>(null);
  const clusterState = useSmallStore(runtime.clustering.state, (s) => s);
  const clusterVm = useClusterViewModel(runtime);
  // Without any clusters to show (clustering refused), the plain list stands in.
  const showClusters = clusterShown && (clusterState.applied !== null || clusterState.error === null);
  // the keys walk whichever list is on screen
  const order = useMemo(
    () => (showClusters ? displayOrder(clusterVm, clusterState.readLaterIds).filter((id) => id in clusterState.clips) : list.items.map((c) => c.id)),
    [showClusters, clusterVm, clusterState.readLaterIds, clusterState.clips, list.items],
  );
  const multiSet = useMemo(() => new Set(multi), [multi]);

  const virtualizer = useVirtualizer({
    count: list.items.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_ESTIMATE_PX,
    getItemKey: (i) => list.items[i]?.id ?? i,
    overscan: 8,
  });

  useEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [list.replacedAt]);

  const onScroll = () => {
    const last = virtualizer.getVirtualItems().at(-1);
    if (last && last.index >= list.items.length - 5) void timeline.loadMore();
  };
  // a short first page may not fill the view: page on while the end shows
  useEffect(() => {
    const last = virtualizer.getVirtualItems().at(-1);
    if (list.hasMore && !list.loading && !list.loadingMore && (!last || last.index >= list.items.length - 5)) void timeline.loadMore();
  });

  const select = (id: number) => {
    app.set({ selectedClipId: id, multiSelection: [] });
    anchor.current = id;
  };

  const onRowClick = (id: number, e: MouseEvent) => {
    const toggle = isMod(e.nativeEvent as unknown as KeyboardEvent);
    const next = applyClick({ selected: selectedId, multi, anchor: anchor.current }, order, id, { toggle, range: e.shiftKey });
    anchor.current = next.anchor;
    app.set({ selectedClipId: next.selected, multiSelection: next.multi });
  };

  const move = (step: number) => {
    const next = stepSelection(order, selectedId, step);
    if (next === null) return;
    select(next);
    const i = order.indexOf(next);
    if (showClusters) {
      document.querySelector(`[data-clip-id="${next}"]`)?.scrollIntoView?.({ block: "nearest" });
      return;
    }
    if (i >= 0) virtualizer.scrollToIndex(i, { align: "auto" });
    if (i >= list.items.length - 3) void timeline.loadMore();
  };

  const clipOf = (id: number): Clip | undefined => list.items.find((c) => c.id === id) ?? clusterState.clips[id];

  useKeyHandler(
    (e) => {
      if (e.altKey) return false;
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      // G then I, S or A belongs to the frame's navigation, whoever looks first
      if (noModifiers(e) && !e.shiftKey) {
        const chord = Date.now() - gAt.current < G_CHORD_MS;
        gAt.current = key === "g" ? Date.now() : 0;
        if (key === "g" || (chord && (key === "i" || key === "s" || key === "a"))) return false;
      }
      if (isMod(e) && !e.shiftKey && key === "a") {
        app.set({ multiSelection: [...order] });
        return true;
      }
      if (e.ctrlKey || e.metaKey) return false;
      if (e.key === "#") {
        const ids = actionTargets(selectedId, multi);
        if (ids.length === 0) return false;
        if (ids.length > 1 || multi.length > 0) openLibraryDialog(runtime, { kind: "bulkDelete", ids });
        else void actions.deleteClip(ids[0]);
        return true;
      }
      if (e.shiftKey) return false;
      switch (key) {
        case "j":
        case "k":
          move(key === "j" ? 1 : -1);
          return true;
        case "Enter":
          if (selectedId === null) return false;
          focusReader();
          return true;
        case "e":
        case "s":
        case "r": {
          const ids = actionTargets(selectedId, multi);
          if (ids.length === 0) return false;
          if (multi.length > 0) {
            if (key === "e") void actions.bulkArchive(ids);
            else if (key === "s") void actions.bulkStar(ids);
            else void actions.bulkReadLater(ids);
            return true;
          }
          const clip = clipOf(ids[0]) ?? { id: ids[0] };
          if (key === "s") void actions.toggleFlag(clip, "starred");
          else if (key === "e") void actions.toggleFlag(clip, "archived");
          else void actions.toggleFlag(clip, "readLater");
          return true;
        }
        case "o":
          if (selectedId === null) return false;
          void actions.openInBrowser(selectedId, clipOf(selectedId)?.url);
          return true;
        case "t":
          if (selectedId === null) return false;
          window.dispatchEvent(new CustomEvent("farrowlune:open-tag-picker", { detail: { clipId: selectedId } }));
          return true;
        default:
          return false;
      }
    },
    { enabled: mode === "library" },
  );

  const title = listTitle(t, filter, tag?.name ?? null);
  const searching = searchOpen;

  return (
    <div className="fl-clip-list" data-testid="clip-list">
      <header className="fl-list-head">
        <h2 title={title}>{title}</h2>
        {searching && list.items.length > 0 && <span className="fl-muted" data-testid="result-count">{t("libraryList.results", { count: allCount })}</span>}
        <div className="fl-list-tools">
          <div className="fl-segmented fl-view-modes" role="radiogroup" aria-label={t("libraryList.viewMode")} {...tourTarget("view-mode")}>
            {VIEW_MODES.map((m) => (
              <button
                key={m.id}
                type="button"
                role="radio"
                aria-checked={viewMode === m.id}
                title={t(m.label)}
                aria-label={t(m.label)}
                className={viewMode === m.id ? "is-active" : ""}
                onClick={() => chooseViewMode(app, m.id)}
              >
                <Icon name={m.icon} size={13} />
              </button>
            ))}
          </div>
          <button type="button" className="fl-icon-button" aria-label={t("libraryList.sortDirection")} title={t("libraryList.sortDirection")} onClick={() => toggleSortDirection(app)}>
            <Icon name={direction === "desc" ? "arrow-down" : "arrow-up"} size={14} />
          </button>
          <button type="button" className={`fl-icon-button ${showSummaries ? "is-on" : ""}`} aria-pressed={showSummaries} aria-label={t("libraryList.showSummaries")} title={t("libraryList.showSummaries")} onClick={() => toggleUiFlag(app, "showLibrarySummaries")}>
            <Icon name="text-align-start" size={14} />
          </button>
          <button type="button" className={`fl-icon-button ${showHighlights ? "is-on" : ""}`} aria-pressed={showHighlights} aria-label={t("libraryList.showHighlights")} title={t("libraryList.showHighlights")} onClick={() => toggleUiFlag(app, "showLibraryHighlights")}>
            <Icon name="highlighter" size={14} />
          </button>
          {!searching && (
            <button type="button" className="fl-icon-button" aria-label="Search" onClick={() => app.set((s) => ({ searchOpen: true, searchFocusToken: s.searchFocusToken + 1 }))}>
              <Icon name="search" size={14} />
            </button>
          )}
        </div>
      </header>
      {searching && <SearchBar runtime={runtime} />}
      {multi.length > 0 && <BulkActionBar runtime={runtime} ids={multi} />}
      {clusterShown && !showClusters && (
        <div className="fl-cluster-status" role="status" data-testid="clusters-unavailable">
          <span className="fl-muted">{t("libraryList.clustersUnavailable")}</span>
          <span className="fl-spacer" />
          <button type="button" className="fl-button fl-button-small" onClick={() => void runtime.clustering.request(false)}>
            {t("common.retry")}
          </button>
        </div>
      )}
      {showClusters ? (
        <ClusteredClipList runtime={runtime} />
      ) : (
        <div ref={scrollRef} className="fl-clip-scroll" data-testid="clip-scroll" role="listbox" aria-multiselectable="true" aria-label={title} onScroll={onScroll}>
          {list.error?.kind === "malformed" && (
            <div className="fl-list-error" role="alert">
              <p>{t("libraryList.databaseDamaged")}</p>
              <button type="button" className="fl-button fl-button-small" onClick={() => void timeline.retry()}>
                {t("common.retry")}
              </button>
            </div>
          )}
          {list.error?.kind === "refused" && (
            <p className="fl-field-error" role="alert">
              {list.error.text}
            </p>
          )}
          {list.awaitingQuery && <p className="fl-muted fl-list-empty">{t("libraryList.typeToSearch")}</p>}
          {!list.loading && !list.error && !list.awaitingQuery && list.items.length === 0 && <p className="fl-muted fl-list-empty">{t("libraryList.empty")}</p>}
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((v) => {
              const clip = list.items[v.index];
              if (!clip) return null;
              return (
                <div
                  key={v.key}
                  data-index={v.index}
                  ref={virtualizer.measureElement}
                  style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)` }}
                >
                  <ClipRow
                    clip={clip}
                    selected={clip.id === selectedId}
                    inMulti={multiSet.has(clip.id)}
                    searching={searching}
                    showThumbnails={thumbnails}
                    showProgress={progressOn}
                    showSummary={showSummaries}
                    highlights={showHighlights ? list.highlights[clip.id] ?? null : null}
                    onClick={(e) => onRowClick(clip.id, e)}
                    onContextMenu={(e) => {
                      e.preventDefault();
                      setMenu({ clip, at: { x: e.clientX, y: e.clientY } });
                    }}
                  />
                </div>
              );
            })}
          </div>
          {list.loadingMore && <p className="fl-muted fl-list-more">{t("common.loading")}</p>}
          {!list.hasMore && !list.loading && list.items.length > 0 && <p className="fl-muted fl-list-end">{t("libraryList.endOfList")}</p>}
        </div>
      )}
      {menu && <ClipMenu key={`${menu.at.x},${menu.at.y}`} clip={menu.clip} anchor={pointAnchor(menu.at)} onClose={() => setMenu(null)} />}
    </div>
  );
}

