// The feed section of the main window's sidebar: folders and feeds with
// badges, the scope choice, search, the three switches, folder dialogs,
// dragging feeds between folders, the refresh control and the filter rules.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "../i18n/i18n";
import type { Feed, FeedFolder } from "../ipc/types";
import { useAppState, useAppStore } from "../main-window/appState";
import { saveAppSettings } from "../settings/appConfig";
import { persistUiSetting } from "../settings/uiConfig";
import { ConfirmDialog, Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { Popover, popupTrigger } from "../ui/Popover";
import { AddFeedDialog } from "./AddFeedDialog";
import { readAutoRefreshSettings, setAutoRefreshEnabled, AUTO_REFRESH_CHANGED } from "./autoRefresh";
import { Badge, Switch } from "./controls";
import { feedStore, type FeedStore } from "./feedStore";
import { FilterRulesPanel } from "./FilterRulesPanel";
import { folderStore, type FolderStore } from "./folderStore";
import { RefreshControl } from "./RefreshControl";
import { showRefreshNotices } from "./refreshNotice";
import { badgeText, buildFeedTree, feedBadge, feedLabel } from "./sidebarTree";
import { useSmallStore } from "./smallStore";

export const SEARCH_DEBOUNCE_MS = 300;
const FEED_DRAG_TYPE = "application/x-farrowlune-feed";

function FolderNameDialog({
  title,
  text,
  confirm,
  busyLabel,
  initial,
  onSubmit,
  onClose,
  failure,
}: {
  title: string;
  text?: string;
  confirm: string;
  busyLabel?: string;
  initial: string;
  onSubmit(name: string): Promise<boolean>;
  onClose(): void;
  failure?: string;
}) {
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const trimmed = name.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    const ok = await onSubmit(trimmed);
    setBusy(false);
    if (ok) onClose();
    else setError(failure ?? "Failed");
  };
  return (
    <Dialog
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="fl-button fl-button-primary" disabled={!name.trim() || busy} onClick={() => void submit()}>
            {busy && busyLabel ? busyLabel : confirm}
          </button>
        </>
      }
    >
      {text && <p>{text}</p>}
      <input
        className="fl-input"
        aria-label="Folder name"
        placeholder="Folder name"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void submit();
        }}
      />
      {error && <p className="fl-field-error">{error}</p>}
    </Dialog>
  );
}

function ConfirmDeleteFolder({ onConfirm, onClose }: { onConfirm(): void; onClose(): void }) {
  return (
    <Dialog
      title="Delete Folder"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="fl-button fl-button-danger"
            onClick={() => {
              onConfirm();
              onClose();
            }}
          >
            Delete
          </button>
        </>
      }
    >
      <p>Are you sure you want to delete this folder? Feeds inside will be moved to the root level.</p>
    </Dialog>
  );
}

/** The id of the feed being dragged: drop targets cannot read the payload before the drop. */
let draggedFeedId: number | null = null;

function readDraggedFeed(e: React.DragEvent): number | null {
  const raw = e.dataTransfer?.getData(FEED_DRAG_TYPE);
  const id = raw ? Number(raw) : draggedFeedId;
  return typeof id === "number" && Number.isInteger(id) ? id : null;
}

function useDropTarget(onDropFeed: (feedId: number) => void) {
  const [over, setOver] = useState(false);
  return {
    over,
    props: {
      onDragOver: (e: React.DragEvent) => {
        if (draggedFeedId === null && !e.dataTransfer?.types?.includes(FEED_DRAG_TYPE)) return;
        e.preventDefault();
        setOver(true);
      },
      onDragLeave: () => setOver(false),
      onDrop: (e: React.DragEvent) => {
        e.preventDefault();
        setOver(false);
        const id = readDraggedFeed(e);
        draggedFeedId = null;
        if (id !== null) onDropFeed(id);
      },
    },
  };
}

/** A feed's row: selecting it, dragging it into a folder, and its menu (the "···" button or a right-click). */
function FeedRow({ feed, badge, selected, onSelect, onRemove }: { feed: Feed; badge: number; selected: boolean; onSelect(): void; onRemove(): void }) {
  const { t } = useTranslation();
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  return (
    <div className="fl-feed-entry">
      <button
        type="button"
        draggable
        className={`fl-nav-item fl-feed-row ${selected ? "is-active" : ""}`}
        data-testid={`feed-row-${feed.id}`}
        onClick={onSelect}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenuOpen(true);
        }}
        onDragStart={(e) => {
          draggedFeedId = feed.id;
          e.dataTransfer?.setData(FEED_DRAG_TYPE, String(feed.id));
          if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
        }}
        onDragEnd={() => {
          draggedFeedId = null;
        }}
      >
        <Icon name="rss" size={14} />
        <span className="fl-nav-label">{feedLabel(feed)}</span>
        <Badge text={badgeText(badge)} />
      </button>
      <div className={`fl-feed-actions ${menuOpen ? "is-open" : ""}`}>
        <button ref={menuButton} type="button" className="fl-icon-button fl-row-action" aria-label={t("feedsSidebar.feedActions")} {...popupTrigger(menuOpen, t("feedsSidebar.feedActions"))} onClick={() => setMenuOpen((v) => !v)}>
          <Icon name="more-horizontal" size={12} />
        </button>
        {menuOpen && (
          <Popover anchor={menuButton} onClose={closeMenu} role="menu" className="fl-menu-list">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenuOpen(false);
                onRemove();
              }}
            >
              {t("feedsSidebar.removeFeedMenu")}
            </button>
          </Popover>
        )}
      </div>
    </div>
  );
}

function FolderRow({
  folder,
  badge,
  expanded,
  selected,
  onSelect,
  onToggle,
  onRename,
  onDelete,
  onDropFeed,
  children,
}: {
  folder: FeedFolder;
  badge: number;
  expanded: boolean;
  selected: boolean;
  onSelect(): void;
  onToggle(): void;
  onRename(): void;
  onDelete(): void;
  onDropFeed(feedId: number): void;
  children: React.ReactNode;
}) {
  const drop = useDropTarget(onDropFeed);
  return (
    <div className={`fl-folder ${drop.over ? "is-drop-target" : ""}`} data-testid={`folder-${folder.id}`} {...drop.props}>
      <div className={`fl-nav-item fl-folder-row ${selected ? "is-active" : ""}`}>
        <button type="button" className="fl-icon-button" aria-label={expanded ? "Collapse" : "Expand"} onClick={onToggle}>
          <Icon name={expanded ? "chevron-down" : "chevron-right"} size={14} />
        </button>
        <button type="button" className="fl-folder-name" onClick={onSelect}>
          <Icon name={expanded ? "folder-open" : "folder"} size={14} />
          <span className="fl-nav-label">{folder.name}</span>
        </button>
        <Badge text={badgeText(badge)} />
        <button type="button" className="fl-icon-button fl-row-action" title="Rename" aria-label="Rename" onClick={onRename}>
          <Icon name="pencil" size={12} />
        </button>
        <button type="button" className="fl-icon-button fl-row-action" title="Delete" aria-label="Delete" onClick={onDelete}>
          <Icon name="trash-2" size={12} />
        </button>
      </div>
      {expanded && <div className="fl-folder-feeds">{children}</div>}
    </div>
  );
}

function RootArea({ onDropFeed, children }: { onDropFeed(feedId: number): void; children: React.ReactNode }) {
  const drop = useDropTarget(onDropFeed);
  return (
    <div className={`fl-feed-root ${drop.over ? "is-drop-target" : ""}`} data-testid="feed-root" {...drop.props}>
      {children}
    </div>
  );
}

/** Moves a feed unless it is already there; the list shows the move at once. */
export async function moveFeed(store: FeedStore, folders: FolderStore, feedId: number, folderId: number | null): Promise<void> {
  const feed = store.get().feeds.find((f) => f.id === feedId);
  if (!feed || (feed.folderId ?? null) === folderId) return;
  const ok = await folders.moveFeed(feedId, folderId);
  if (ok) {
    store.state.set((s) => ({ feeds: s.feeds.map((f) => (f.id === feedId ? { ...f, folderId } : f)) }));
    void store.loadFeeds();
  }
}

export function FeedSidebar({ store = feedStore(), folders = folderStore() }: { store?: FeedStore; folders?: FolderStore }) {
  const { t } = useTranslation();
  const appStore = useAppStore();
  const feeds = useSmallStore(store.state, (s) => s.feeds);
  const scope = useSmallStore(store.state, (s) => s.scope);
  const unreadOnly = useSmallStore(store.state, (s) => s.unreadOnly);
  const filtersEnabled = useSmallStore(store.state, (s) => s.filtersEnabled);
  const searchActive = useSmallStore(store.state, (s) => s.searchActive);
  const searchText = useSmallStore(store.state, (s) => s.searchText);
  const filteredCounts = useSmallStore(store.state, (s) => s.filteredCounts);
  const folderList = useSmallStore(folders.state, (s) => s.folders);
  const expandedIds = useAppState((s) => s.uiConfig.expandedFolderIds);
  const scrollMark = useAppState((s) => s.appConfig.enableScrollMarkAsRead !== false);

  const [addOpen, setAddOpen] = useState(false);
  const [removing, setRemoving] = useState<Feed | null>(null);
  const [folderDialog, setFolderDialog] = useState<null | { kind: "create" } | { kind: "rename"; folder: FeedFolder } | { kind: "delete"; folder: FeedFolder }>(null);
  const [input, setInput] = useState(searchText);
  const [autoRefresh, setAutoRefresh] = useState(() => readAutoRefreshSettings().enabled);
  const debounce = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const sync = () => setAutoRefresh(readAutoRefreshSettings().enabled);
    window.addEventListener(AUTO_REFRESH_CHANGED, sync);
    window.addEventListener("storage", sync);
    return () => {
      window.removeEventListener(AUTO_REFRESH_CHANGED, sync);
      window.removeEventListener("storage", sync);
    };
  }, []);
  useEffect(() => () => {
    if (debounce.current) clearTimeout(debounce.current);
  }, []);

  const searching = searchActive && searchText.trim().length > 0;
  const tree = useMemo(
    () => buildFeedTree(feeds, folderList, { searching, filtersOn: filtersEnabled, filteredCounts, unreadOnly }),
    [feeds, folderList, searching, filtersEnabled, filteredCounts, unreadOnly],
  );
  const ctx = { searching, filtersOn: filtersEnabled, filteredCounts };

  const select = (feedId: number, folderId: number | null) => {
    store.selectScope({ feedId, folderId });
    appStore.set({ selectedFeedItemId: null });
  };
  const expanded = new Set(expandedIds ?? []);
  const toggleFolder = (id: number) => {
    const next = expanded.has(id) ? [...expanded].filter((x) => x !== id) : [...expanded, id];
    appStore.set((s) => ({ uiConfig: { ...s.uiConfig, expandedFolderIds: next } }));
    persistUiSetting("expandedFolderIds", next);
  };

  const runSearch = (text: string) => {
    setInput(text);
    if (debounce.current) clearTimeout(debounce.current);
    debounce.current = setTimeout(() => {
      debounce.current = null;
      store.setSearch(true, text);
      void store.loadFeeds();
    }, SEARCH_DEBOUNCE_MS);
  };
  const clearSearch = () => {
    if (debounce.current) clearTimeout(debounce.current);
    debounce.current = null;
    setInput("");
    store.setSearch(false, "");
    void store.loadFeeds();
  };

  const setUnreadOnly = (on: boolean) => {
    store.setUnreadOnly(on);
    appStore.set((s) => ({ uiConfig: { ...s.uiConfig, isUnreadOnly: on } }));
    persistUiSetting("isUnreadOnly", on);
    void store.loadFeeds();
  };
  const setScrollMark = (on: boolean) => {
    const set = (v: boolean) => appStore.set((s) => ({ appConfig: { ...s.appConfig, enableScrollMarkAsRead: v } }));
    set(on);
    saveAppSettings({ enableScrollMarkAsRead: on }).catch((e) => {
      console.error("Failed to update scroll mark as read config:", e);
      set(!on);
    });
  };
  const setFilters = (on: boolean) => {
    store.setFiltersEnabled(on);
    appStore.set((s) => ({ uiConfig: { ...s.uiConfig, isFiltersEnabled: on } }));
    persistUiSetting("isFiltersEnabled", on);
  };

  const refreshAll = () => {
    void store.refreshAll().then((r) => showRefreshNotices(r, true));
  };

  const dropOn = (folderId: number | null) => (feedId: number) => void moveFeed(store, folders, feedId, folderId);

  return (
    <section className="fl-feed-sidebar" aria-label={t("feedsSidebar.title")}>
      <header className="fl-section-head">
        <h3>{t("feedsSidebar.title")}</h3>
        <RefreshControl store={store} onRefresh={refreshAll} label={t("feedsSidebar.refreshAll")} />
        <button type="button" className="fl-icon-button" title={t("feedsSidebar.addFeed")} aria-label={t("feedsSidebar.addFeed")} onClick={() => setAddOpen(true)}>
          <Icon name="plus" size={14} />
        </button>
        <button
          type="button"
          className="fl-icon-button"
          title={t("feedsSidebar.addFolder")}
          aria-label={t("feedsSidebar.addFolder")}
          onClick={() => setFolderDialog({ kind: "create" })}
        >
          <Icon name="folder-plus" size={14} />
        </button>
      </header>

      <div className="fl-search-field">
        <Icon name="search" size={14} />
        <input
          className="fl-input"
          type="search"
          placeholder={t("feedsSidebar.searchPlaceholder")}
          aria-label={t("feedsSidebar.searchPlaceholder")}
          value={input}
          onFocus={() => !searchActive && store.setSearch(true, input)}
          onChange={(e) => runSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.stopPropagation();
              clearSearch();
              (e.target as HTMLInputElement).blur();
            }
          }}
        />
        {(input || searchActive) && (
          <button type="button" className="fl-icon-button" aria-label={t("feedsSidebar.clearSearch")} onClick={clearSearch}>
            <Icon name="x" size={12} />
          </button>
        )}
      </div>

      <details className="fl-feed-options">
        <summary>{t("feedsSidebar.feedOptions")}</summary>
        <Switch label={t("feedsSidebar.unreadsOnly")} checked={unreadOnly} title={unreadOnly ? "Show All" : "Show Unreads Only"} onChange={setUnreadOnly} />
        <Switch
          label={t("feedsSidebar.markReadOnScroll")}
          checked={scrollMark}
          title={scrollMark ? "Disable Mark Read on Scroll" : "Enable Mark Read on Scroll"}
          onChange={setScrollMark}
        />
        <Switch
          label={t("feedsSidebar.autoRefresh")}
          checked={autoRefresh}
          title={autoRefresh ? "Disable Auto Refresh" : "Enable Auto Refresh"}
          onChange={(on) => {
            setAutoRefresh(on);
            setAutoRefreshEnabled(on);
          }}
        />
      </details>

      {feeds.length === 0 ? (
        <div className="fl-empty-state" data-testid="feeds-empty">
          <p className="fl-empty-title">{t("feedsSidebar.emptyTitle")}</p>
          <p className="fl-muted">{t("feedsSidebar.emptyBody")}</p>
          <button type="button" className="fl-button fl-button-primary" onClick={() => setAddOpen(true)}>
            {t("feedsSidebar.addFeed")}
          </button>
        </div>
      ) : (
        <nav className="fl-feed-tree" aria-label={t("feedsSidebar.title")}>
          <button
            type="button"
            className={`fl-nav-item ${scope.feedId === 0 && scope.folderId === null ? "is-active" : ""}`}
            onClick={() => select(0, null)}
          >
            <Icon name="layers" size={14} />
            <span className="fl-nav-label">{t("feedsSidebar.allFeeds")}</span>
            <Badge text={badgeText(tree.allBadge)} />
          </button>
          {tree.folders.map((node) => (
            <FolderRow
              key={node.folder.id}
              folder={node.folder}
              badge={node.badge}
              expanded={expanded.has(node.folder.id)}
              selected={scope.folderId === node.folder.id}
              onSelect={() => {
                if (scope.folderId === node.folder.id) toggleFolder(node.folder.id);
                else select(0, node.folder.id);
              }}
              onToggle={() => toggleFolder(node.folder.id)}
              onRename={() => setFolderDialog({ kind: "rename", folder: node.folder })}
              onDelete={() => setFolderDialog({ kind: "delete", folder: node.folder })}
              onDropFeed={dropOn(node.folder.id)}
            >
              {node.feeds.map((f) => (
                <FeedRow key={f.id} feed={f} badge={feedBadge(f, ctx)} selected={scope.feedId === f.id} onSelect={() => select(f.id, null)} onRemove={() => setRemoving(f)} />
              ))}
            </FolderRow>
          ))}
          <RootArea onDropFeed={dropOn(null)}>
            {tree.rootFeeds.map((f) => (
              <FeedRow key={f.id} feed={f} badge={feedBadge(f, ctx)} selected={scope.feedId === f.id} onSelect={() => select(f.id, null)} onRemove={() => setRemoving(f)} />
            ))}
          </RootArea>
        </nav>
      )}

      <section className="fl-filters" aria-label={t("feedsSidebar.filters")}>
        <div className="fl-section-head">
          <h3>{t("feedsSidebar.filters")}</h3>
          <button
            type="button"
            role="switch"
            aria-checked={filtersEnabled}
            aria-label={t("feedsSidebar.filters")}
            title={filtersEnabled ? "Disable all filters" : "Enable all filters"}
            className={`fl-switch ${filtersEnabled ? "is-on" : ""}`}
            onClick={() => setFilters(!filtersEnabled)}
          >
            <span className="fl-switch-knob" />
          </button>
        </div>
        <FilterRulesPanel enabled={filtersEnabled} include={t("feedsSidebar.include")} exclude={t("feedsSidebar.exclude")} />
      </section>

      <AddFeedDialog open={addOpen} onClose={() => setAddOpen(false)} store={store} />
      {folderDialog?.kind === "create" && (
        <FolderNameDialog
          title="Add Folder"
          confirm="Create"
          busyLabel="Creating..."
          initial=""
          onSubmit={(name) => folders.createFolder(name)}
          onClose={() => setFolderDialog(null)}
          failure="Failed to create folder"
        />
      )}
      {folderDialog?.kind === "rename" && (
        <FolderNameDialog
          title="Rename Folder"
          text="Enter a new name for the folder."
          confirm="Rename"
          initial={folderDialog.folder.name}
          onSubmit={(name) => folders.renameFolder(folderDialog.folder.id, name)}
          onClose={() => setFolderDialog(null)}
          failure="Failed to rename folder"
        />
      )}
      {removing && (
        <ConfirmDialog
          title={t("feedsSidebar.removeFeedTitle")}
          confirmLabel={t("feedsSidebar.removeFeedConfirm")}
          danger
          onClose={() => setRemoving(null)}
          onConfirm={() => {
            const id = removing.id;
            setRemoving(null);
            void store.removeFeed(id).then((ok) => {
              if (ok && store.get().scope.feedId === id) select(0, null);
            });
          }}
        >
          <p>{t("feedsSidebar.removeFeedQuestion", { title: feedLabel(removing) })}</p>
        </ConfirmDialog>
      )}
      {folderDialog?.kind === "delete" && (
        <ConfirmDeleteFolder
          onClose={() => setFolderDialog(null)}
          onConfirm={() => {
            const id = folderDialog.folder.id;
            void folders.deleteFolder(id).then((ok) => {
              if (!ok) return;
              if (store.get().scope.folderId === id) select(0, null);
              void store.loadFeeds();
            });
          }}
        />
      )}
    </section>
  );
}
