// The main window's own bindings. Cmd K waits 200 ms for Z (Zen mode) or
// T (theme palette) before it opens the command palette; G waits 1000 ms
// for I, S or A; z undoes the newest step whose undo toast still shows, in
// every view and whichever pane has the focus.

import { commands } from "../ipc/bridge";
import { persistUiSetting } from "../settings/uiConfig";
import { toast } from "../ui/toast";
import { selectLibraryFilter, switchMode, type AppStore } from "../main-window/appState";
import { undoNewest } from "../library/actions";
import { isDialogOpen, isMod, noModifiers, registerKeyHandler } from "./keyboard";

export const CHORD_MS = 200;
export const G_CHORD_MS = 1000;
export const ZEN_FEEDS_MESSAGE = "Zen Mode is available only in Read Later. Please save this item first.";

export function toggleZen(store: AppStore): void {
  const s = store.get();
  if (s.mode === "feeds" && !s.zen) {
    toast.error(ZEN_FEEDS_MESSAGE);
    return;
  }
  store.set({ zen: !s.zen });
}

export function toggleSidebar(store: AppStore): void {
  const open = !store.get().isSidebarOpen;
  store.set({ isSidebarOpen: open });
  persistUiSetting("isSidebarOpen", open);
}

export function installFrameShortcuts(store: AppStore, theme: { toggleMode(): void }): () => void {
  let kTimer: ReturnType<typeof setTimeout> | null = null;
  let gUntil = 0;

  const cancelK = () => {
    if (kTimer) clearTimeout(kTimer);
    kTimer = null;
  };

  const onKey = (e: KeyboardEvent): boolean => {
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;

    // The second key of Cmd K (modifier still held or not).
    if (kTimer && (key === "z" || key === "t") && !e.altKey) {
      cancelK();
      if (key === "z") toggleZen(store);
      else store.set({ themePaletteOpen: true });
      return true;
    }

    if (isMod(e) && !e.shiftKey && !e.altKey && key === "k") {
      cancelK();
      kTimer = setTimeout(() => {
        kTimer = null;
        store.set({ commandPaletteOpen: true });
      }, CHORD_MS);
      return true;
    }

    if (e.key === "?" && !e.ctrlKey && !e.metaKey && !e.altKey) {
      store.set({ shortcutsOpen: true });
      return true;
    }

    if (e.key === "Escape" && noModifiers(e)) {
      const s = store.get();
      if (s.zen) {
        store.set({ zen: false });
        return true;
      }
      if (s.multiSelection.length > 0) {
        store.set({ multiSelection: [] });
        return true;
      }
      return false;
    }

    if (isMod(e) && !e.altKey && !e.shiftKey && (e.key === "\\" || key === "b")) {
      toggleSidebar(store);
      return true;
    }

    if (isMod(e) && !e.altKey && !e.shiftKey && e.key === ",") {
      commands.openSettingsWindow(null, null).catch((err) => console.error("Failed to open settings window:", err));
      return true;
    }

    // Cmd F on macOS; Ctrl F elsewhere, but never with Shift (or Ctrl on macOS).
    if (isMod(e) && !e.shiftKey && !e.altKey && key === "f" && !(e.metaKey && e.ctrlKey)) {
      store.set((s) => ({ searchOpen: true, searchFocusToken: s.searchFocusToken + 1 }));
      return true;
    }

    if (isMod(e) && !e.shiftKey && !e.altKey && (e.key === "1" || e.key === "2")) {
      switchMode(store, e.key === "1" ? "library" : "feeds");
      return true;
    }

    if (isMod(e) && e.shiftKey && !e.altKey && key === "l") {
      theme.toggleMode();
      return true;
    }

    if (noModifiers(e) && !e.shiftKey && key === "z" && undoNewest()) {
      gUntil = 0;
      return true;
    }

    if (noModifiers(e) && !e.shiftKey) {
      const now = Date.now();
      if (gUntil > now && (key === "i" || key === "s" || key === "a")) {
        gUntil = 0;
        selectLibraryFilter(store, key === "i" ? "readLater" : key === "s" ? "starred" : "archived");
        return true;
      }
      if (key === "g") {
        gUntil = now + G_CHORD_MS;
        return true;
      }
      gUntil = 0;
    }
    return false;
  };

  const off = registerKeyHandler({
    enabled: true,
    priority: "action",
    allowInDialog: false,
    onKey: (e) => (isDialogOpen() ? false : onKey(e)),
  });
  return () => {
    cancelK();
    off();
  };
}
