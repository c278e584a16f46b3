// The settings window's copy of the settings: the application record, the
// view record and the token totals. Every control writes through `update`;
// other windows' writes come back through "config-changed".

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { commands, emit, safeListen, windowLabel } from "../ipc/bridge";
import type { TokenUsageStats } from "../ipc/types";
import { changeLanguage, t } from "../i18n/i18n";
import { defaultAppSettings, loadAppSettings, saveAppSettings, type AppSettings } from "../settings/appConfig";
import { settingsStore } from "../settings/store";
import { loadUiSettings, type UiSettings } from "../settings/uiConfig";
import { notice } from "./notice";

export interface SettingsRecords {
  /** Null until the first load finished. */
  app: AppSettings | null;
  ui: UiSettings | null;
  tokenUsage: TokenUsageStats | null;
  /** Writes changed keys; the new values stay on screen even when the write fails. */
  update(changes: Partial<AppSettings>): Promise<void>;
}

const RecordsContext = createContext<SettingsRecords | null>(null);

export function useSettingsRecords(): SettingsRecords {
  const ctx = useContext(RecordsContext);
  if (!ctx) throw new Error("useSettingsRecords outside SettingsRecordsProvider");
  return ctx;
}

/** The stored token totals: the core's reader first, then the store's value. */
export async function loadTokenUsage(): Promise<TokenUsageStats | null> {
  try {
    const fromCore = await commands.getTokenUsage();
    if (fromCore) return fromCore;
  } catch (e) {
    console.error("[settings-store] Failed to get token usage:", e);
  }
  try {
    const store = await settingsStore();
    return (await store.get<TokenUsageStats>("tokenUsage")) ?? null;
  } catch (e) {
    console.error("[settings-store] Failed to get token usage:", e);
    return null;
  }
}

const BUILT_IN = defaultAppSettings();

/**
 * What a switch shows: the stored boolean, else (null or missing) true,
 * unless the key's built-in default is false.
 */
export function switchValue(app: Partial<AppSettings> | null, key: keyof AppSettings): boolean {
  const v = app?.[key];
  if (typeof v === "boolean") return v;
  return BUILT_IN[key] !== false;
}

export function SettingsRecordsProvider({ children }: { children: ReactNode }) {
  const [app, setApp] = useState<AppSettings | null>(null);
  const [ui, setUi] = useState<UiSettings | null>(null);
  const [tokenUsage, setTokenUsage] = useState<TokenUsageStats | null>(null);
  const appRef = useRef<AppSettings | null>(null);

  const load = useCallback(async () => {
    try {
      const [a, u] = await Promise.all([loadAppSettings(), loadUiSettings()]);
      appRef.current = a;
      setApp(a);
      setUi(u);
      if (a.uiLanguage) changeLanguage(a.uiLanguage);
    } catch (e) {
      console.error("Failed to load initial settings:", e);
      // Controls fall back to what they show for unset keys.
      const empty = {} as AppSettings;
      appRef.current = empty;
      setApp(empty);
    }
  }, []);

  useEffect(() => {
    void load().then(async () => setTokenUsage(await loadTokenUsage()));
    const label = windowLabel();
    return safeListen<{ windowLabel?: string }>("config-changed", (p) => {
      if (p?.windowLabel !== label) void load();
    });
  }, [load]);

  const update = useCallback(async (changes: Partial<AppSettings>) => {
    const prev = appRef.current;
    if (!prev) return;
    const next = { ...prev, ...changes };
    appRef.current = next;
    setApp(next);
    let failed = false;
    try {
      await saveAppSettings(changes, { silent: true });
      emit("config-changed", { source: "app", windowLabel: windowLabel() }).catch(() => {});
    } catch (e) {
      console.error("Failed to update config:", e);
      failed = true;
    }
    // The icon follows what the window shows, even when the file kept the old value.
    const tray = changes.trayIconVisible;
    if (typeof tray === "boolean" && tray !== prev.trayIconVisible) {
      try {
        await commands.setTrayVisibility(tray);
      } catch (e) {
        console.error("Failed to update config:", e);
        failed = true;
      }
    }
    if (failed) notice.error(t("settings.toast.saveFailed"));
  }, []);

  const value = useMemo(() => ({ app, ui, tokenUsage, update }), [app, ui, tokenUsage, update]);
  return <RecordsContext.Provider value={value}>{children}</RecordsContext.Provider>;
}
