// What the columns show until the library, feed and reader views mount:
// enough to move around the frame.

import { commands } from "../ipc/bridge";
import { useTranslation } from "../i18n/i18n";
import { useTheme } from "../theme/ThemeProvider";
import { Icon } from "../ui/Icon";
import { lazy, Suspense } from "react";
import { tourTarget } from "../tour/steps";
import { FeedsRuntime } from "../feeds/FeedsRuntime";
import { Layout } from "./Layout";
import { selectLibraryFilter, switchMode, useAppState, useAppStore, type LibraryFilter } from "./appState";

// The feed views (with their list virtualiser and HTML sanitiser) load when
// the feeds are first shown, not with the window's first frame.
const FeedSidebar = lazy(() => import("../feeds/FeedSidebar").then((m) => ({ default: m.FeedSidebar })));
const FeedItemList = lazy(() => import("../feeds/FeedItemList").then((m) => ({ default: m.FeedItemList })));
const FeedReaderSlot = lazy(() => import("../feeds/FeedItemPreview").then((m) => ({ default: m.FeedReaderSlot })));

const FILTERS: { id: LibraryFilter; label: string; icon: string }[] = [
  { id: "readLater", label: "Read Later", icon: "clock" },
  { id: "starred", label: "Starred", icon: "star" },
  { id: "archived", label: "Archived", icon: "archive" },
];

function Sidebar() {
  const appStore = useAppStore();
  const mode = useAppState((s) => s.mode);
  const filter = useAppState((s) => s.libraryFilter);
  const { effectiveMode, toggleMode } = useTheme();
  const { t } = useTranslation();
  return (
    <nav className="fl-sidebar-nav" aria-label="Navigation">
      <button type="button" className={`fl-nav-item ${mode === "library" ? "is-active" : ""}`} onClick={() => switchMode(appStore, "library")} {...tourTarget("library-nav")}>
        <Icon name="library" size={16} /> Library
      </button>
      {mode === "library" && (
        <div className="fl-nav-group" {...tourTarget("library-filters")}>
          {FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              className={`fl-nav-item fl-nav-sub ${filter === f.id ? "is-active" : ""}`}
              onClick={() => selectLibraryFilter(appStore, f.id)}
              {...(f.id === "readLater" ? tourTarget("read-later") : {})}
            >
              <Icon name={f.icon} size={14} /> {f.label}
            </button>
          ))}
        </div>
      )}
      <button type="button" className={`fl-nav-item ${mode === "feeds" ? "is-active" : ""}`} onClick={() => switchMode(appStore, "feeds")} {...tourTarget("feeds-nav")}>
        <Icon name="rss" size={16} /> Feeds
      </button>
      {mode === "feeds" && (
        <Suspense fallback={null}>
          <FeedSidebar />
        </Suspense>
      )}
      <div className="fl-sidebar-footer">
        <button type="button" className="fl-icon-button" aria-label={effectiveMode === "dark" ? "Switch to Light Mode" : "Switch to Dark Mode"} onClick={toggleMode}>
          <Icon name={effectiveMode === "dark" ? "sun" : "moon"} size={16} />
        </button>
        <button
          type="button"
          className="fl-icon-button"
          aria-label="Open Settings"
          {...tourTarget("settings-nav")}
          title={t("settings.title")}
          onClick={() => commands.openSettingsWindow(null, null).catch((e) => console.error("Failed to open settings window:", e))}
        >
          <Icon name="settings" size={16} />
        </button>
        <button
          type="button"
          className="fl-icon-button"
          aria-label="Open Log Viewer"
          onClick={() => commands.openLogViewerWindow().catch((e) => console.error("Failed to open log viewer window:", e))}
        >
          <Icon name="terminal" size={16} />
        </button>
      </div>
    </nav>
  );
}

function ListColumn() {
  const mode = useAppState((s) => s.mode);
  const filter = useAppState((s) => s.libraryFilter);
  const tag = useAppState((s) => s.selectedTag);
  const searchOpen = useAppState((s) => s.searchOpen);
  const query = useAppState((s) => s.searchQuery);
  if (mode === "feeds")
    return (
      <Suspense fallback={null}>
        <FeedItemList />
      </Suspense>
    );
  const title = tag ? `#${tag}` : FILTERS.find((f) => f.id === filter)?.label ?? "Library";
  return (
    <div className="fl-list-placeholder">
      <h2>{title}</h2>
      {searchOpen && <p className="fl-muted" data-testid="search-query">Search: {query}</p>}
    </div>
  );
}

function ClipReader({ clipId }: { clipId: number | null }) {
  return <div className="fl-reader-empty fl-muted">{clipId ? `Clip ${clipId}` : "Nothing selected"}</div>;
}

function Reader() {
  const mode = useAppState((s) => s.mode);
  const clip = useAppState((s) => s.selectedClipId);
  if (mode === "feeds")
    return (
      <Suspense fallback={<ClipReader clipId={null} />}>
        <FeedReaderSlot renderClip={(id) => <ClipReader clipId={id} />} empty={<ClipReader clipId={null} />} />
      </Suspense>
    );
  return <ClipReader clipId={clip} />;
}

export function FrameViews() {
  return (
    <>
      <Layout sidebar={<Sidebar />} list={<ListColumn />} reader={<Reader />} />
      <FeedsRuntime />
    </>
  );
}
