// The feed view's item list: a virtualised list, flat or grouped with a
// sticky group header, marking items read as they scroll past its top edge,
// the new-items banner, the scope's refresh, sort, grouping and mark-all.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "../i18n/i18n";
import type { Feed, FeedFolder, FeedItem, RefreshReport } from "../ipc/types";
import { isMod, noModifiers } from "../keyboard/keyboard";
import { useKeyHandler } from "../keyboard/useKeyHandler";
import { useAppState, useAppStore } from "../main-window/appState";
import { persistUiSetting } from "../settings/uiConfig";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { feedStore, type FeedStore } from "./feedStore";
import { folderStore, type FolderStore } from "./folderStore";
import {
  effectiveGrouping,
  FeedListController,
  QUIET_AFTER_PROGRAMMATIC_MS,
  scrolledPast,
  SCROLL_START_PX,
  type GroupTarget,
  type ListParams,
} from "./itemList";
import { showRefreshNotices } from "./refreshNotice";
import { feedLabel, scopeFeedOrder } from "./sidebarTree";
import { useSmallStore } from "./smallStore";

export const GROUP_HEADER_PX = 32;
const ITEM_ESTIMATE_PX = 76;

type Row =
  | { kind: "header"; key: string; group: string; label: string; target: GroupTarget; itemIds: number[] }
  | { kind: "item"; key: string; item: FeedItem; first: boolean };

let sharedController: FeedListController | null = null;

/** The page's item list (the preview pane reads the selected item from it). */
export function feedListController(store: FeedStore = feedStore()): FeedListController {
  if (!sharedController) sharedController = new FeedListController(store);
  return sharedController;
}

export function resetFeedListForTests(): void {
  sharedController?.stop();
  sharedController = null;
}

function buildRows(items: FeedItem[], grouped: boolean, folderScope: boolean, feeds: Map<number, Feed>, folders: Map<number, FeedFolder>): Row[] {
  const rows: Row[] = [];
  let current: Extract<Row, { kind: "header" }> | null = null;
  items.forEach((item, index) => {
    if (grouped) {
      const feed = feeds.get(item.feedId);
      let key: string;
      let label: string;
      let target: GroupTarget;
      if (folderScope) {
        key = `feed:${item.feedId}`;
        label = feed ? feedLabel(feed) : `Feed ${item.feedId}`;
        target = { kind: "feed", feedId: item.feedId };
      } else if (feed?.folderId != null && folders.has(feed.folderId)) {
        key = `folder:${feed.folderId}`;
        label = folders.get(feed.folderId)!.name;
        target = { kind: "folder", folderId: feed.folderId };
      } else {
        key = "root";
        label = "Feeds without a folder";
        target = { kind: "root", feedIds: [] };
      }
      // the core hands a grouped list over group by group: a header opens where the group changes
      if (!current || current.group !== key) {
        current = { kind: "header", key: `h:${key}:${index}`, group: key, label, target, itemIds: [] };
        rows.push(current);
      }
      current.itemIds.push(item.id);
      if (current.target.kind === "root" && !current.target.feedIds.includes(item.feedId)) current.target.feedIds.push(item.feedId);
    }
    rows.push({ kind: "item", key: `i:${item.id}`, item, first: index === 0 });
  });
  return rows;
}

function formatTime(secs: number): string {
  const d = new Date(secs * 1000);
  return d.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

function ItemRow({ item, feed, selected, onSelect }: { item: FeedItem; feed: Feed | undefined; selected: boolean; onSelect(): void }) {
  const site = item.faviconDomain || (feed ? feedLabel(feed) : "");
  return (
    <button
      type="button"
      className={`fl-item-row ${item.isRead ? "is-read" : ""} ${selected ? "is-selected" : ""}`}
      data-testid={`item-${item.id}`}
      aria-current={selected ? "true" : undefined}
      onClick={onSelect}
    >
      <span className="fl-item-title">{item.title}</span>
      <span className="fl-item-meta fl-muted">
        {site && <span>{site}</span>}
        <span>{formatTime(item.publishedAt ?? item.fetchedAt)}</span>
        {item.clip?.readLaterAt != null && <Icon name="clock" size={12} aria-label="Read Later" />}
        {item.clip?.starredAt != null && <Icon name="star" size={12} aria-label="Starred" />}
      </span>
    </button>
  );
}

function ConfirmDialog({ title, text, confirm, onConfirm, onClose }: { title: string; text: string; confirm: string; onConfirm(): void; onClose(): void }) {
  return (
    <Dialog
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="fl-button fl-button-primary"
            onClick={() => {
              onConfirm();
              onClose();
            }}
          >
            {confirm}
          </button>
        </>
      }
    >
      <p>{text}</p>
    </Dialog>
  );
}

/** Refreshes the list's scope: all feeds, each feed of a folder at once, or one feed. */
export async function refreshScope(store: FeedStore, feedId: number, folderId: number | null): Promise<RefreshReport> {
  if (folderId !== null) {
    const ids = store.get().feeds.filter((f) => f.folderId === folderId).map((f) => f.id);
    const reports = await Promise.all(ids.map((id) => store.refreshFeedReport(id)));
    const report: RefreshReport = {
      totalInserted: reports.reduce((n, r) => n + r.totalInserted, 0),
      errors: reports.flatMap((r) => r.errors),
      truncatedFeeds: [],
    };
    store.noteScopeErrors(ids, report.errors);
    showRefreshNotices(report, false);
    return report;
  }
  if (feedId === 0) {
    const report = await store.refreshAll();
    showRefreshNotices(report, true);
    return report;
  }
  const report = await store.refreshFeedReport(feedId);
  store.noteScopeErrors([feedId], report.errors);
  showRefreshNotices(report, false);
  return report;
}

export function FeedItemList({
  store = feedStore(),
  folders = folderStore(),
  controller = feedListController(store),
}: {
  store?: FeedStore;
  folders?: FolderStore;
  controller?: FeedListController;
}) {
  const { t } = useTranslation();
  const appStore = useAppStore();
  const scope = useSmallStore(store.state, (s) => s.scope);
  const unreadOnly = useSmallStore(store.state, (s) => s.unreadOnly);
  const filtersEnabled = useSmallStore(store.state, (s) => s.filtersEnabled);
  const searchActive = useSmallStore(store.state, (s) => s.searchActive);
  const searchText = useSmallStore(store.state, (s) => s.searchText);
  const feeds = useSmallStore(store.state, (s) => s.feeds);
  const refreshingAll = useSmallStore(store.state, (s) => s.refreshingAll);
  const folderList = useSmallStore(folders.state, (s) => s.folders);
  const sort = useAppState((s) => (s.uiConfig.feedsSortOrder === "score" ? "score" : "time"));
  const direction = useAppState((s) => (s.uiConfig.feedsSortDirection === "asc" ? "asc" : "desc"));
  const grouping = useAppState((s) => s.uiConfig.feedsGroupingMode ?? "category");
  const scrollMark = useAppState((s) => s.appConfig.enableScrollMarkAsRead !== false);
  const confirmMarkAll = useAppState((s) => s.appConfig.confirmBeforeMarkAllRead !== false);
  const selectedId = useAppState((s) => s.selectedFeedItemId);
  const mode = useAppState((s) => s.mode);
  const list = useSmallStore(controller.state, (s) => s);
  const [scopeRefreshing, setScopeRefreshing] = useState(false);
  const [confirm, setConfirm] = useState<null | { kind: "all" } | { kind: "group"; row: Extract<Row, { kind: "header" }> }>(null);

  const feedsById = useMemo(() => new Map(feeds.map((f) => [f.id, f])), [feeds]);
  const foldersById = useMemo(() => new Map(folderList.map((f) => [f.id, f])), [folderList]);
  const feedOrder = useMemo(() => scopeFeedOrder(feeds, folderList, scope.folderId), [feeds, folderList, scope.folderId]);
  const scopeFeedIds = useMemo(
    () => (scope.folderId !== null ? feeds.filter((f) => f.folderId === scope.folderId).map((f) => f.id) : scope.feedId === 0 ? feeds.map((f) => f.id) : [scope.feedId]),
    [feeds, scope],
  );

  useEffect(() => {
    controller.start();
  }, [controller]);

  const params: ListParams = {
    feedId: scope.feedId,
    folderId: scope.folderId,
    unreadOnly,
    searchActive,
    searchText,
    filtersEnabled,
    sort,
    direction,
    grouping,
    feedOrder,
    scopeFeedIds,
  };
  useEffect(() => {
    controller.setParams(params);
  });

  const grouped = effectiveGrouping(params) === "category";
  const rows = useMemo(() => buildRows(list.items, grouped, scope.folderId !== null, feedsById, foldersById), [list.items, grouped, scope.folderId, feedsById, foldersById]);

  const scrollRef = useRef<HTMLDivElement>(null);
  const lastTop = useRef(0);
  const programmaticAt = useRef(0);
  const [stickyIndex, setStickyIndex] = useState<number | null>(null);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => (rows[i]?.kind === "header" ? GROUP_HEADER_PX : ITEM_ESTIMATE_PX),
    getItemKey: (i) => rows[i]?.key ?? i,
    overscan: 8,
  });

  // A new first page starts at the top; that scroll is ours, not the reader's.
  useEffect(() => {
    programmaticAt.current = Date.now();
    lastTop.current = 0;
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [list.replacedAt]);

  const itemRowsForMarks = () =>
    virtualizer.measurementsCache
      .filter((m) => rows[m.index]?.kind === "item")
      .map((m) => {
        const r = rows[m.index] as Extract<Row, { kind: "item" }>;
        return { id: r.item.id, start: m.start, isRead: r.item.isRead, first: r.first };
      });

  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    const top = el.scrollTop;
    const prev = lastTop.current;
    lastTop.current = top;
    if (grouped) {
      let idx: number | null = null;
      for (const m of virtualizer.measurementsCache) {
        if (m.start > top) break;
        if (rows[m.index]?.kind === "header") idx = m.index;
      }
      setStickyIndex(idx);
    }
    const last = virtualizer.getVirtualItems().at(-1);
    if (last && last.index >= rows.length - 5) void controller.loadNextPage();
    if (!scrollMark || top <= prev) return;
    const now = Date.now();
    if (now - programmaticAt.current < QUIET_AFTER_PROGRAMMATIC_MS || now - list.replacedAt < QUIET_AFTER_PROGRAMMATIC_MS) return;
    if (top <= SCROLL_START_PX) return;
    const ids = scrolledPast(itemRowsForMarks(), top, grouped ? GROUP_HEADER_PX : 0);
    if (ids.length > 0) controller.markScrolled(ids);
  };

  const select = (item: FeedItem) => appStore.set({ selectedFeedItemId: item.id });

  const itemIndexes = rows.map((r, i) => (r.kind === "item" ? i : -1)).filter((i) => i >= 0);
  const moveSelection = (step: number) => {
    if (itemIndexes.length === 0) return;
    const at = itemIndexes.findIndex((i) => (rows[i] as Extract<Row, { kind: "item" }>).item.id === selectedId);
    const next = at < 0 ? 0 : Math.min(itemIndexes.length - 1, Math.max(0, at + step));
    const rowIndex = itemIndexes[next];
    programmaticAt.current = Date.now();
    virtualizer.scrollToIndex(rowIndex, { align: "auto" });
    select((rows[rowIndex] as Extract<Row, { kind: "item" }>).item);
  };

  const runScopeRefresh = async () => {
    if (scopeRefreshing || refreshingAll) return;
    setScopeRefreshing(true);
    controller.setRefreshing(true);
    try {
      await refreshScope(store, scope.feedId, scope.folderId);
    } finally {
      controller.setRefreshing(false);
      setScopeRefreshing(false);
    }
  };

  useKeyHandler(
    (e) => {
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      if (noModifiers(e) && !e.shiftKey && (key === "j" || key === "k")) {
        moveSelection(key === "j" ? 1 : -1);
        return true;
      }
      if (isMod(e) && !e.shiftKey && !e.altKey && key === "r") {
        void runScopeRefresh();
        return true;
      }
      return false;
    },
    { enabled: mode === "feeds" },
  );

  const toggleSort = () => {
    const next = sort === "time" ? "score" : "time";
    appStore.set((s) => ({ uiConfig: { ...s.uiConfig, feedsSortOrder: next, feedsSortDirection: "desc" } }));
    persistUiSetting("feedsSortOrder", next);
  };
  const toggleDirection = () => {
    const next = direction === "desc" ? "asc" : "desc";
    appStore.set((s) => ({ uiConfig: { ...s.uiConfig, feedsSortDirection: next } }));
    persistUiSetting("feedsSortDirection", next);
  };
  const toggleGrouping = () => {
    const next = grouping === "none" ? "category" : "none";
    appStore.set((s) => ({ uiConfig: { ...s.uiConfig, feedsGroupingMode: next } }));
    persistUiSetting("feedsGroupingMode", next);
  };

  const title =
    scope.folderId !== null
      ? foldersById.get(scope.folderId)?.name ?? ""
      : scope.feedId === 0
        ? t("feedsSidebar.allFeeds")
        : (() => {
            const f = feedsById.get(scope.feedId);
            return f ? feedLabel(f) : "";
          })();
  const sticky = stickyIndex !== null && rows[stickyIndex]?.kind === "header" ? (rows[stickyIndex] as Extract<Row, { kind: "header" }>) : null;
  const busy = scopeRefreshing || refreshingAll;

  return (
    <div className="fl-feed-list" data-testid="feed-item-list">
      <header className="fl-list-head">
        <h2 title={title}>{title}</h2>
        {list.count !== null && <span className="fl-muted" data-testid="item-count">{list.count}</span>}
        <div className="fl-list-tools">
          <button type="button" className="fl-icon-button" title="Refresh" aria-label="Refresh" disabled={busy} onClick={() => void runScopeRefresh()}>
            <Icon name="refresh-cw" size={14} className={busy ? "fl-spin" : undefined} />
          </button>
          <button type="button" className="fl-icon-button" title={sort === "time" ? "Sort by score" : "Sort by time"} aria-label="Sort order" onClick={toggleSort}>
            <Icon name={sort === "time" ? "clock" : "sparkles"} size={14} />
          </button>
          <button type="button" className="fl-icon-button" title={direction === "desc" ? "Oldest first" : "Newest first"} aria-label="Sort direction" onClick={toggleDirection}>
            <Icon name={direction === "desc" ? "arrow-down" : "arrow-up"} size={14} />
          </button>
          {scope.feedId === 0 && (
            <button type="button" className="fl-icon-button" title={grouping === "none" ? "Group by folder" : "Show as one list"} aria-label="Grouping" onClick={toggleGrouping}>
              <Icon name={grouping === "none" ? "list" : "folders"} size={14} />
            </button>
          )}
          <button
            type="button"
            className="fl-icon-button"
            title={t("feeds.markAllRead")}
            aria-label={t("feeds.markAllRead")}
            onClick={() => (confirmMarkAll ? setConfirm({ kind: "all" }) : void controller.markAll())}
          >
            <Icon name="check-check" size={14} />
          </button>
        </div>
      </header>
      {(list.banner || list.analysing) && (
        <div className="fl-banner" role="status" data-testid="new-items-banner">
          {list.analysing && (
            <span className="fl-muted">{list.progress && list.progress.total > 0 ? `Analyzing ${list.progress.processed}/${list.progress.total}` : "Analyzing..."}</span>
          )}
          {list.banner && (list.banner.newCount > 0 || list.banner.scorePending) && (
            <button type="button" className="fl-button fl-button-small fl-button-primary" onClick={() => controller.applyBanner()}>
              {list.banner.newCount > 0 ? `${list.banner.newCount} new items` : "Scores updated"}
            </button>
          )}
        </div>
      )}
      <div className="fl-list-body">
        {sticky && (
          <div className="fl-group-header is-sticky" style={{ height: GROUP_HEADER_PX }} data-testid="sticky-header">
            {sticky.label}
          </div>
        )}
        <div ref={scrollRef} className="fl-feed-list-scroll" data-testid="feed-list-scroll" onScroll={onScroll}>
          {list.error && <p className="fl-field-error">{list.error}</p>}
          {!list.loading && !list.error && list.items.length === 0 && (
            <p className="fl-muted fl-list-empty">{searchActive && !searchText.trim() ? "Type to search your feeds." : "No items"}</p>
          )}
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((v) => {
              const row = rows[v.index];
              if (!row) return null;
              return (
                <div
                  key={v.key}
                  data-index={v.index}
                  ref={virtualizer.measureElement}
                  style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)` }}
                >
                  {row.kind === "header" ? (
                    <div className="fl-group-header" style={{ height: GROUP_HEADER_PX }}>
                      <span>{row.label}</span>
                      <button type="button" className="fl-icon-button" title={t("feeds.markAllRead")} aria-label={`${t("feeds.markAllRead")}: ${row.label}`} onClick={() => setConfirm({ kind: "group", row })}>
                        <Icon name="check" size={12} />
                      </button>
                    </div>
                  ) : (
                    <ItemRow item={row.item} feed={feedsById.get(row.item.feedId)} selected={row.item.id === selectedId} onSelect={() => select(row.item)} />
                  )}
                </div>
              );
            })}
          </div>
          {list.loadingMore && <p className="fl-muted fl-list-more">Loading...</p>}
        </div>
      </div>
      {confirm?.kind === "all" && (
        <ConfirmDialog title={t("feeds.markAllRead")} text="Mark every item in this list as read?" confirm={t("feeds.markAllRead")} onConfirm={() => void controller.markAll()} onClose={() => setConfirm(null)} />
      )}
      {confirm?.kind === "group" && (
        <ConfirmDialog
          title={t("feeds.markAllRead")}
          text={`Mark every item of "${confirm.row.label}" as read?`}
          confirm={t("feeds.markAllRead")}
          onConfirm={() => void controller.markGroup(confirm.row.target, confirm.row.itemIds)}
          onClose={() => setConfirm(null)}
        />
      )}
    </div>
  );
}
