import { useEffect, useMemo, useRef, type ReactNode } from "react";
import { safeListen } from "../ipc/bridge";
import { installFrameShortcuts, toggleZen } from "../keyboard/frameShortcuts";
import { CommandPalette } from "../palette/CommandPalette";
import { ShortcutsDialog } from "../palette/ShortcutsDialog";
import { ThemePalette } from "../palette/ThemePalette";
import { saveAppSettings } from "../settings/appConfig";
import { ThemeProvider, useTheme } from "../theme/ThemeProvider";
import { Toaster } from "../ui/Toaster";
import { appStore, AppStoreContext, useAppState, type AppStore } from "./appState";
import { Gates } from "./Gates";
import { Layout } from "./Layout";
import { startMainWindowWork } from "./startupWork";
import { UpdateDialog, useUpdates } from "./Updates";
import { FrameViews } from "./FrameViews";
import { OnboardingDialog } from "../onboarding/OnboardingDialog";
import { CoachTour } from "../tour/CoachTour";
import { LibraryDialogs } from "../library/LibraryDialogs";
import { SearchIndexCard } from "../library/SearchIndexCard";
import { AiQueueStrip } from "../ai/AiQueueStrip";
import { AiErrorDialog } from "../ai/AiErrorDialog";

/** Where AI progress cards mount (bottom centre). */
/**
 * The activity strip along the bottom of the window. It takes its own room:
 * the frame ends above it (its height goes to --fl-activity-h), so nothing
 * in it ever covers list rows.
 */
export function AiActivityArea({ children }: { children?: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    const root = document.documentElement;
    if (!el || typeof ResizeObserver === "undefined") return;
    const measure = () => root.style.setProperty("--fl-activity-h", `${el.offsetHeight}px`);
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    measure();
    return () => {
      ro.disconnect();
      root.style.removeProperty("--fl-activity-h");
    };
  }, []);
  return (
    <div ref={ref} className="fl-ai-activity" data-testid="ai-activity">
      {children}
    </div>
  );
}

/** Hosts the frame's modal states and whatever dialogs views add. */
export function DialogHost({ store = appStore, extra }: { store?: AppStore; extra?: ReactNode }) {
  const palette = useAppState((s) => s.commandPaletteOpen, store);
  const themes = useAppState((s) => s.themePaletteOpen, store);
  const shortcuts = useAppState((s) => s.shortcutsOpen, store);
  const actions = useMemo(
    () => ({
      openShortcuts: () => store.set({ shortcutsOpen: true }),
      toggleZen: () => toggleZen(store),
    }),
    [store],
  );
  return (
    <>
      {palette && <CommandPalette store={store} actions={actions} onClose={() => store.set({ commandPaletteOpen: false })} />}
      {themes && <ThemePalette onClose={() => store.set({ themePaletteOpen: false })} />}
      {shortcuts && <ShortcutsDialog onClose={() => store.set({ shortcutsOpen: false })} />}
      {extra}
    </>
  );
}

function Application({ store }: { store: AppStore }) {
  const theme = useTheme();
  const updates = useUpdates({ silentOnStart: true });
  useEffect(() => installFrameShortcuts(store, theme), [store, theme]);
  return (
    <>
      <FrameViews />
      <AiActivityArea>
        <AiQueueStrip />
        <SearchIndexCard />
      </AiActivityArea>
      <DialogHost
        store={store}
        extra={
          <>
            <LibraryDialogs />
            <AiErrorDialog />
            <OnboardingDialog store={store} />
            <CoachTour store={store} />
          </>
        }
      />
      {updates.available && <UpdateDialog update={updates.available} onClose={updates.dismiss} />}
    </>
  );
}

function MainEvents({ store }: { store: AppStore }) {
  useEffect(() => startMainWindowWork(store), [store]);
  useEffect(() => {
    const offShortcuts = safeListen("show-keyboard-shortcuts", () => store.set({ shortcutsOpen: true }));
    const offTour = safeListen("replay-coach-tour", () => {
      if (!store.get().appConfig.isOnboarded) return;
      store.set((s) => ({ appConfig: { ...s.appConfig, coachTourCompleted: false } }));
      saveAppSettings({ coachTourCompleted: false }).catch(() => {});
      window.dispatchEvent(new CustomEvent("farrowlune:start-coach-tour"));
    });
    return () => {
      offShortcuts();
      offTour();
    };
  }, [store]);
  return null;
}

export default function MainWindow({ store = appStore }: { store?: AppStore }) {
  return (
    <AppStoreContext.Provider value={store}>
      <ThemeProvider>
        <MainEvents store={store} />
        <Gates store={store}>
          <Application store={store} />
        </Gates>
        <Toaster />
      </ThemeProvider>
    </AppStoreContext.Provider>
  );
}

export { Layout };
