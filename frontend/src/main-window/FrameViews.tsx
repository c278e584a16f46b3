// What the columns show until the library, feed and reader views mount:
// enough to move around the frame.

import { lazy, Suspense } from "react";
import { commands } from "../ipc/bridge";
import { useTranslation } from "../i18n/i18n";
import { useTheme } from "../theme/ThemeProvider";
import { Icon } from "../ui/Icon";
import { tourTarget } from "../tour/steps";
import { FeedsRuntime } from "../feeds/FeedsRuntime";
import { ClipList } from "../library/ClipList";
import { LibraryRuntime } from "../library/LibraryRuntime";
import { LibrarySidebar } from "../library/LibrarySidebar";
import { ClipReader, ReaderRuntime } from "../reader/ClipReader";
import { Layout } from "./Layout";
import { switchMode, useAppState, useAppStore } from "./appState";

// The feed views (with their HTML sanitiser) load when the feeds are first
// shown, not with the window's first frame.
const FeedSidebar = lazy(() => import("../feeds/FeedSidebar").then((m) => ({ default: m.FeedSidebar })));
const FeedItemList = lazy(() => import("../feeds/FeedItemList").then((m) => ({ default: m.FeedItemList })));
const FeedReaderSlot = lazy(() => import("../feeds/FeedItemPreview").then((m) => ({ default: m.FeedReaderSlot })));

function Sidebar() {
  const appStore = useAppStore();
  const mode = useAppState((s) => s.mode);
  const { effectiveMode, toggleMode } = useTheme();
  const { t } = useTranslation();
  return (
    <nav className="fl-sidebar-nav" aria-label="Navigation">
      <button type="button" className={`fl-nav-item ${mode === "library" ? "is-active" : ""}`} onClick={() => switchMode(appStore, "library")} {...tourTarget("library-nav")}>
        <Icon name="library" size={16} /> Library
      </button>
      {mode === "library" && <LibrarySidebar />}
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
          title={t("shell.openLogViewer")}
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
  if (mode === "feeds")
    return (
      <Suspense fallback={null}>
        <FeedItemList />
      </Suspense>
    );
  return <ClipList />;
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
      <LibraryRuntime />
      <ReaderRuntime />
    </>
  );
}
