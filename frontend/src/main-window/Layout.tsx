// The three columns the views mount into: sidebar, list, reader; with the
// title bar on top. Views register themselves through the slot props.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { platform } from "../platform";
import { persistUiSetting } from "../settings/uiConfig";
import { ErrorBoundary } from "../ui/ErrorBoundary";
import { useAppState, useAppStore } from "./appState";

export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 500;
export const LIST_MIN = 240;
export const READER_MIN = 300;

export function clampListWidth(width: number, windowWidth: number, sidebarWidth: number): number {
  const max = Math.max(LIST_MIN, windowWidth - sidebarWidth - READER_MIN);
  return Math.min(Math.max(width, LIST_MIN), max);
}

function useWindowWidth(): number {
  const [w, setW] = useState(window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
}

function Separator({ label, onDrag, onEnd }: { label: string; onDrag(dx: number): void; onEnd(): void }) {
  const start = useRef<number | null>(null);
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      tabIndex={0}
      className="fl-separator"
      onPointerDown={(e) => {
        start.current = e.clientX;
        (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => {
        if (start.current === null) return;
        onDrag(e.clientX - start.current);
        start.current = e.clientX;
      }}
      onPointerUp={() => {
        if (start.current !== null) onEnd();
        start.current = null;
      }}
    />
  );
}

export function Layout({ sidebar, list, reader }: { sidebar?: ReactNode; list?: ReactNode; reader?: ReactNode }) {
  const appStore = useAppStore();
  const windowWidth = useWindowWidth();
  const zen = useAppState((s) => s.zen);
  const open = useAppState((s) => s.isSidebarOpen);
  const sidebarWidth = useAppState((s) => s.sidebarWidth);
  const storedList = useAppState((s) => s.listWidth);
  const effectiveSidebar = open && !zen ? sidebarWidth : 0;
  const listWidth = clampListWidth(storedList, windowWidth, effectiveSidebar);

  const dragSidebar = useCallback((dx: number) => {
    const w = Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, appStore.get().sidebarWidth + dx));
    appStore.set({ sidebarWidth: w });
    persistUiSetting("sidebarWidth", w);
  }, [appStore]);
  const dragList = useCallback(
    (dx: number) => {
      const w = clampListWidth(appStore.get().listWidth + dx, window.innerWidth, effectiveSidebar);
      appStore.set({ listWidth: w });
      persistUiSetting("listWidth", w, { dragging: true });
    },
    [effectiveSidebar, appStore],
  );

  const mac = platform() === "macos";
  const dragWidth = zen ? 0 : open ? sidebarWidth || 240 : 50;
  return (
    <div className={`fl-app ${zen ? "is-zen" : ""}`}>
      {/* Only macOS draws its window buttons over the page; elsewhere the system's title bar stands above it. */}
      {mac && (
        <header className="fl-titlebar">
          <div className="fl-titlebar-drag" data-drag-region="true" style={{ width: dragWidth, paddingLeft: 88 }}>
            {open && !zen && <span className="fl-titlebar-label">FARROWLUNE</span>}
          </div>
          <div className="fl-titlebar-rest" data-drag-region="true" />
        </header>
      )}
      <div className="fl-columns">
        {!zen && open && (
          <>
            <aside className="fl-sidebar" style={{ width: sidebarWidth }} data-testid="sidebar">
              <ErrorBoundary>{sidebar}</ErrorBoundary>
            </aside>
            <Separator label="Resize sidebar" onDrag={dragSidebar} onEnd={() => {}} />
          </>
        )}
        {!zen && (
          <>
            <section className="fl-list" style={{ width: listWidth }} data-testid="list-column">
              <ErrorBoundary>{list}</ErrorBoundary>
            </section>
            <Separator
              label="Resize list"
              onDrag={dragList}
              onEnd={() => persistUiSetting("listWidth", appStore.get().listWidth)}
            />
          </>
        )}
        <main className="fl-reader" data-testid="reader-column">
          <ErrorBoundary>{reader}</ErrorBoundary>
        </main>
      </div>
    </div>
  );
}
