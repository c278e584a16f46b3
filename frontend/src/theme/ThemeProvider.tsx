// One look for every window: a mode (light, dark, or following the OS) and
// a colour theme, both kept in local storage and passed to other windows.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { emit, safeListen, storageGet, storageSet } from "../ipc/bridge";
import {
  DEFAULT_THEME_MODE,
  isThemeId,
  isThemeMode,
  MODE_CHANGED_EVENT,
  THEME_CHANGED_EVENT,
  THEME_ID_KEY,
  THEME_MODE_KEY,
  type EffectiveMode,
  type ThemeId,
  type ThemeMode,
} from "./themes";

export interface ThemeContextValue {
  mode: ThemeMode;
  effectiveMode: EffectiveMode;
  setMode(mode: ThemeMode): void;
  themeId: ThemeId;
  setThemeId(id: ThemeId): void;
  toggleMode(): void;
  /** Shows a theme (and optionally a mode) without keeping it. */
  preview(id: ThemeId, mode?: EffectiveMode): void;
  /** Drops any preview and shows the kept choice again. */
  endPreview(): void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

function storedMode(): ThemeMode {
  const stored = storageGet(THEME_MODE_KEY);
  return isThemeMode(stored) ? stored : DEFAULT_THEME_MODE;
}

function storedThemeId(): ThemeId {
  const stored = storageGet(THEME_ID_KEY);
  return isThemeId(stored) ? stored : "default";
}

function applyToRoot(mode: EffectiveMode, themeId: ThemeId) {
  const root = document.documentElement;
  // classList keeps the platform classes untouched
  root.classList.remove(mode === "dark" ? "light" : "dark");
  root.classList.add(mode);
  root.setAttribute("data-theme", themeId);
  root.style.colorScheme = mode;
}

/**
 * Puts the stored look on the root element before anything renders: what a
 * window paints while its view loads (the placeholder, the start-up gates)
 * takes its colours from there, and without it that is the light default.
 */
export function applyStoredLook(): void {
  const mode = storedMode();
  applyToRoot(mode === "system" ? (systemPrefersDark() ? "dark" : "light") : mode, storedThemeId());
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [mode, setModeState] = useState<ThemeMode>(storedMode);
  const [themeId, setThemeState] = useState<ThemeId>(storedThemeId);
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  const [previewing, setPreviewing] = useState<{ id: ThemeId; mode?: EffectiveMode } | null>(null);

  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const mq = window.matchMedia("(prefers-color-scheme: dark)");
    const onChange = () => setSystemDark(mq.matches);
    mq.addEventListener?.("change", onChange);
    return () => mq.removeEventListener?.("change", onChange);
  }, []);

  const effectiveMode: EffectiveMode = mode === "system" ? (systemDark ? "dark" : "light") : mode;

  useEffect(() => {
    applyToRoot(previewing?.mode ?? effectiveMode, previewing?.id ?? themeId);
  }, [effectiveMode, themeId, previewing]);

  // Another window's choice arrives by broadcast or by the storage change.
  useEffect(() => {
    const offMode = safeListen<unknown>(MODE_CHANGED_EVENT, (m) => {
      if (isThemeMode(m)) setModeState(m);
    });
    const offTheme = safeListen<unknown>(THEME_CHANGED_EVENT, (id) => {
      if (isThemeId(id)) setThemeState(id);
    });
    const onStorage = (e: StorageEvent) => {
      if (e.key === THEME_MODE_KEY && isThemeMode(e.newValue)) setModeState(e.newValue);
      if (e.key === THEME_ID_KEY && isThemeId(e.newValue)) setThemeState(e.newValue);
    };
    window.addEventListener("storage", onStorage);
    return () => {
      offMode();
      offTheme();
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  const setMode = useCallback((m: ThemeMode) => {
    setModeState(m);
    storageSet(THEME_MODE_KEY, m);
    emit(MODE_CHANGED_EVENT, m).catch((e) => console.error("Failed to broadcast theme mode:", e));
  }, []);

  const setThemeId = useCallback((id: ThemeId) => {
    setThemeState(id);
    storageSet(THEME_ID_KEY, id);
    emit(THEME_CHANGED_EVENT, id).catch((e) => console.error("Failed to broadcast theme:", e));
  }, []);

  const effectiveRef = useRef(effectiveMode);
  effectiveRef.current = effectiveMode;
  const toggleMode = useCallback(() => setMode(effectiveRef.current === "dark" ? "light" : "dark"), [setMode]);

  const preview = useCallback((id: ThemeId, m?: EffectiveMode) => setPreviewing({ id, mode: m }), []);
  const endPreview = useCallback(() => setPreviewing(null), []);

  const value = useMemo(
    () => ({ mode, effectiveMode, setMode, themeId, setThemeId, toggleMode, preview, endPreview }),
    [mode, effectiveMode, setMode, themeId, setThemeId, toggleMode, preview, endPreview],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error("useTheme outside ThemeProvider");
  return ctx;
}
