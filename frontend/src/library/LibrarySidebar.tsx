// The library's part of the sidebar: the four views with their counts, the
// cluster index under Read Later, then the saved searches, tags and
// activity sections in the user's order (dragged by their headers).

import { useState, type DragEvent, type ReactNode } from "react";
import { commands } from "../ipc/bridge";
import { useTranslation } from "../i18n/i18n";
import type { LibrarySavedSearch, TagWithCount } from "../ipc/types";
import { setDragging } from "../keyboard/keyboard";
import { selectLibraryFilter, selectLibraryTag, useAppState, useAppStore, type AppStore, type LibraryFilter } from "../main-window/appState";
import { persistUiSetting, type UiSettings } from "../settings/uiConfig";
import { tourTarget } from "../tour/steps";
import { Icon } from "../ui/Icon";
import { toast } from "../ui/toast";
import { useSmallStore } from "../feeds/smallStore";
import type { FilterCounts } from "../ipc/types";
import { ActivityWidget } from "./ActivityWidget";
import { ClusterIndex, useClusterIndexEntries } from "./cluster/ClusterIndex";
import { libraryRuntime, openLibraryDialog, type LibraryRuntime } from "./runtime";
import { targetsForTimeline } from "./savedSearches";

const FILTERS: { id: Exclude<LibraryFilter, "all">; label: string; icon: string; count: keyof FilterCounts }[] = [
  { id: "readLater", label: "libraryList.readLater", icon: "clock", count: "read_later" },
  { id: "starred", label: "libraryList.starred", icon: "star", count: "starred" },
  { id: "highlighted", label: "libraryList.highlighted", icon: "highlighter", count: "highlighted" },
  { id: "archived", label: "libraryList.archived", icon: "archive", count: "archived" },
];

type SectionId = "savedSearches" | "tags" | "activity";
const SECTION_FLAGS: Record<SectionId, keyof UiSettings> = {
  savedSearches: "isSavedSearchesExpanded",
  tags: "isTagsExpanded",
  activity: "isStatsExpanded",
};
const SECTION_TITLES: Record<SectionId, string> = {
  savedSearches: "libraryList.savedSearches",
  tags: "libraryList.tags",
  activity: "libraryList.activity",
};

/** Moves `id` before `before` (or to the end); the result is what gets stored. */
export function reorderSections(order: readonly string[], id: string, before: string | null): string[] {
  if (id === before) return [...order];
  const rest = order.filter((x) => x !== id);
  const at = before === null ? rest.length : rest.indexOf(before);
  rest.splice(at < 0 ? rest.length : at, 0, id);
  return rest;
}

function setUi(app: AppStore, key: keyof UiSettings, value: unknown) {
  app.set((s) => ({ uiConfig: { ...s.uiConfig, [key]: value } }));
  persistUiSetting(key, value);
}

/** Opens a saved search: its tag (or none), query, mode and scopes on the timeline. */
export function openSavedSearch(app: AppStore, runtime: LibraryRuntime, saved: LibrarySavedSearch): void {
  const tagName = runtime.tags.get().tags.find((t) => t.id === saved.tagId)?.name ?? (saved.tagId !== null ? `${saved.tagId}` : "");
  const mode = saved.searchMode === "keyword" || saved.searchMode === "semantic" ? saved.searchMode : "hybrid";
  app.set({
    mode: "library",
    selectedTag: saved.tagId !== null ? { id: saved.tagId, name: tagName } : null,
    searchOpen: true,
    searchQuery: saved.query,
    searchMode: mode,
    searchTargets: targetsForTimeline(saved.searchTargets),
    multiSelection: [],
  });
  window.dispatchEvent(new CustomEvent("farrowlune:saved-search-opened", { detail: saved.id }));
}

function countLabel(n: number): string {
  return n > 999 ? "999+" : String(n);
}

function Section({ id, children, onDragStart, onDrop }: { id: SectionId; children: ReactNode; onDragStart(): void; onDrop(): void }) {
  const { t } = useTranslation();
  const app = useAppStore();
  const flag = SECTION_FLAGS[id];
  const open = useAppState((s) => s.uiConfig[flag] !== false);
  const [over, setOver] = useState(false);
  return (
    <section className={`fl-side-section ${over ? "is-drop" : ""}`} data-section={id} onDragOver={(e) => (e.preventDefault(), setOver(true))} onDragLeave={() => setOver(false)} onDrop={(e) => (e.preventDefault(), setOver(false), onDrop())}>
      <button
        type="button"
        className="fl-side-section-head"
        draggable
        aria-expanded={open}
        onDragStart={(e: DragEvent) => {
          e.dataTransfer?.setData("text/plain", id);
          setDragging(true);
          onDragStart();
        }}
        onDragEnd={() => setDragging(false)}
        onClick={() => setUi(app, flag, !open)}
      >
        <Icon name={open ? "chevron-down" : "chevron-right"} size={12} />
        <span>{t(SECTION_TITLES[id])}</span>
      </button>
      {open && <div className="fl-side-section-body">{children}</div>}
    </section>
  );
}

function SavedSearchList({ runtime }: { runtime: LibraryRuntime }) {
  const { t } = useTranslation();
  const app = runtime.app;
  const list = useSmallStore(runtime.savedSearches.state, (s) => s.list);
  const [dragId, setDragId] = useState<number | null>(null);
  if (list.length === 0) return <p className="fl-muted fl-side-empty">{t("libraryList.noSavedSearches")}</p>;
  return (
    <ul className="fl-side-list">
      {list.map((s) => (
        <li
          key={s.id}
          draggable
          data-testid={`saved-search-${s.id}`}
          onDragStart={(e) => {
            e.stopPropagation();
            e.dataTransfer?.setData("text/plain", String(s.id));
            setDragId(s.id);
          }}
          onDragOver={(e) => dragId !== null && (e.preventDefault(), e.stopPropagation())}
          onDrop={(e) => {
            if (dragId === null) return;
            e.preventDefault();
            e.stopPropagation();
            const moving = dragId;
            setDragId(null);
            runtime.savedSearches.move(moving, s.id).catch((err: Error) => toast.error(err.message));
          }}
        >
          <button type="button" className="fl-nav-item fl-side-row" onClick={() => openSavedSearch(app, runtime, s)} title={s.query}>
            <Icon name="search" size={13} />
            <span className="fl-nav-label">{s.name}</span>
          </button>
          <span className="fl-side-row-tools">
            <button type="button" className="fl-icon-button" aria-label={`${t("libraryList.rename")}: ${s.name}`} onClick={() => openLibraryDialog(runtime, { kind: "renameSavedSearch", saved: s })}>
              <Icon name="pencil" size={12} />
            </button>
            <button type="button" className="fl-icon-button" aria-label={`${t("libraryList.delete")}: ${s.name}`} onClick={() => openLibraryDialog(runtime, { kind: "deleteSavedSearch", saved: s })}>
              <Icon name="trash" size={12} />
            </button>
          </span>
        </li>
      ))}
    </ul>
  );
}

function TagRename({ tag, onDone }: { tag: TagWithCount; onDone(): void }) {
  const { t } = useTranslation();
  const app = useAppStore();
  const [value, setValue] = useState(tag.name);
  const save = async () => {
    const name = value.trim();
    if (!name || name === tag.name) return onDone();
    const r = await commands.renameTag(tag.id, name);
    if (r.status === "error") toast.error(r.error);
    else {
      const sel = app.get().selectedTag;
      if (sel?.id === tag.id) app.set({ selectedTag: { id: tag.id, name: r.data.name } });
    }
    onDone();
  };
  return (
    <input
      autoFocus
      className="fl-side-rename"
      aria-label={t("libraryList.renameTag")}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onBlur={onDone}
      onKeyDown={(e) => {
        // an input method's Enter confirms its own text, not the rename
        if (e.nativeEvent.isComposing || e.keyCode === 229) return;
        if (e.key === "Enter") {
          e.preventDefault();
          void save();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onDone();
        }
      }}
    />
  );
}

function TagList({ runtime }: { runtime: LibraryRuntime }) {
  const { t } = useTranslation();
  const app = runtime.app;
  const { tags, searching } = useSmallStore(runtime.tags.state, (s) => s);
  const selected = useAppState((s) => s.selectedTag);
  const [renaming, setRenaming] = useState<number | null>(null);
  if (tags.length === 0) return <p className="fl-muted fl-side-empty">{t("libraryList.noTags")}</p>;
  return (
    <ul className="fl-side-list">
      {tags.map((tag) => (
        <li key={tag.id} data-testid={`tag-${tag.id}`} className={searching && tag.usageCount === 0 ? "is-dim" : ""}>
          {renaming === tag.id ? (
            <TagRename tag={tag} onDone={() => setRenaming(null)} />
          ) : (
            <button
              type="button"
              className={`fl-nav-item fl-side-row ${selected?.id === tag.id ? "is-active" : ""}`}
              onClick={() => selectLibraryTag(app, selected?.id === tag.id ? null : { id: tag.id, name: tag.name })}
              onDoubleClick={() => setRenaming(tag.id)}
            >
              <Icon name="tag" size={13} />
              <span className="fl-nav-label">{tag.name}</span>
              <span className="fl-badge" data-testid="badge">
                {countLabel(tag.usageCount)}
              </span>
            </button>
          )}
          {renaming !== tag.id && (
            <span className="fl-side-row-tools">
              <button type="button" className="fl-icon-button" aria-label={`${t("libraryList.renameTag")}: ${tag.name}`} onClick={() => setRenaming(tag.id)}>
                <Icon name="pencil" size={12} />
              </button>
              <button type="button" className="fl-icon-button" aria-label={`${t("libraryList.deleteTag")}: ${tag.name}`} onClick={() => openLibraryDialog(runtime, { kind: "deleteTag", tag: { id: tag.id, name: tag.name } })}>
                <Icon name="trash" size={12} />
              </button>
            </span>
          )}
        </li>
      ))}
    </ul>
  );
}

export function LibrarySidebar({ runtime: given }: { runtime?: LibraryRuntime }) {
  const { t } = useTranslation();
  const app = useAppStore();
  const runtime = given ?? libraryRuntime(app);
  const counts = useSmallStore(runtime.counts.state, (s) => s.counts);
  const filter = useAppState((s) => s.libraryFilter);
  const tag = useAppState((s) => s.selectedTag);
  const order = useAppState((s) => s.uiConfig.clipsSectionOrder) as SectionId[];
  const clusterExpanded = useAppState((s) => s.uiConfig.isClusterListExpanded !== false);
  const clusterEntries = useClusterIndexEntries(runtime);
  const [dragSection, setDragSection] = useState<SectionId | null>(null);

  const onFilter = (id: LibraryFilter) => {
    if (id === "readLater" && filter === "readLater" && !tag && clusterEntries.length > 0) {
      setUi(app, "isClusterListExpanded", !clusterExpanded);
      return;
    }
    selectLibraryFilter(app, id);
    app.set({ searchOpen: false });
  };

  const sections: Record<SectionId, ReactNode> = {
    savedSearches: <SavedSearchList runtime={runtime} />,
    tags: <TagList runtime={runtime} />,
    activity: <ActivityWidget runtime={runtime} />,
  };

  return (
    <div className="fl-library-sidebar" data-testid="library-sidebar">
      <div className="fl-nav-group" {...tourTarget("library-filters")}>
        {FILTERS.map((f) => (
          <div key={f.id}>
            <button
              type="button"
              className={`fl-nav-item fl-nav-sub ${filter === f.id && !tag ? "is-active" : ""}`}
              data-testid={`filter-${f.id}`}
              onClick={() => onFilter(f.id)}
              {...(f.id === "readLater" ? tourTarget("read-later") : {})}
            >
              <Icon name={f.icon} size={14} />
              <span className="fl-nav-label">{t(f.label)}</span>
              {f.id === "readLater" && clusterEntries.length > 0 && <Icon name={clusterExpanded ? "chevron-down" : "chevron-right"} size={12} />}
              <span className="fl-badge" data-testid="badge">
                {countLabel(counts[f.count])}
              </span>
            </button>
            {f.id === "readLater" && clusterExpanded && <ClusterIndex runtime={runtime} entries={clusterEntries} />}
          </div>
        ))}
      </div>
      {order.map((id) => (
        <Section
          key={id}
          id={id}
          onDragStart={() => setDragSection(id)}
          onDrop={() => {
            if (!dragSection || dragSection === id) return;
            const next = reorderSections(order, dragSection, id);
            setDragSection(null);
            setUi(app, "clipsSectionOrder", next);
          }}
        >
          {sections[id]}
        </Section>
      ))}
    </div>
  );
}
