// The feed auto-refresh: its three settings in local storage (shared by all
// windows) and the timer, which only the main window runs. The next run is
// due one interval after the previous attempt ended.

import { emit, safeListen, storageGet, storageSet } from "../ipc/bridge";
import type { RefreshReport } from "../ipc/types";

export const AUTO_REFRESH_ENABLED_KEY = "settings.feed_auto_refresh_enabled";
export const AUTO_REFRESH_INTERVAL_KEY = "settings.feed_auto_refresh_interval";
export const AUTO_REFRESH_LAST_AT_KEY = "settings.feed_auto_refresh_last_at";
export const AUTO_REFRESH_CHANGED = "farrowlune:feed-auto-refresh-settings-changed";
export const DEFAULT_INTERVAL_MS = 1_800_000;

export const INTERVAL_CHOICES: { label: string; ms: number }[] = [
  { label: "15 min", ms: 900_000 },
  { label: "30 min", ms: 1_800_000 },
  { label: "1 hour", ms: 3_600_000 },
  { label: "2 hours", ms: 7_200_000 },
];

export interface AutoRefreshSettings {
  enabled: boolean;
  intervalMs: number;
  lastAt: number;
}

function positiveInt(text: string | null): number | null {
  if (text === null || !/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : null;
}

export function readAutoRefreshSettings(): AutoRefreshSettings {
  const interval = positiveInt(storageGet(AUTO_REFRESH_INTERVAL_KEY));
  return {
    enabled: storageGet(AUTO_REFRESH_ENABLED_KEY) === "true",
    // 0 would make the timer spin: it counts as unreadable
    intervalMs: interval !== null && interval > 0 ? interval : DEFAULT_INTERVAL_MS,
    lastAt: positiveInt(storageGet(AUTO_REFRESH_LAST_AT_KEY)) ?? 0,
  };
}

/** The interval choice shown for a stored value: unknown values show as 30 min. */
export function intervalChoice(ms: number): number {
  return INTERVAL_CHOICES.some((c) => c.ms === ms) ? ms : DEFAULT_INTERVAL_MS;
}

function announce(payload: { enabled: boolean } | { intervalMs: number }) {
  window.dispatchEvent(new CustomEvent(AUTO_REFRESH_CHANGED, { detail: payload }));
  emit(AUTO_REFRESH_CHANGED, payload).catch((e) => console.error("Failed to announce auto-refresh settings:", e));
}

export function setAutoRefreshEnabled(enabled: boolean): void {
  storageSet(AUTO_REFRESH_ENABLED_KEY, enabled ? "true" : "false");
  announce({ enabled });
}

export function setAutoRefreshInterval(intervalMs: number): void {
  storageSet(AUTO_REFRESH_INTERVAL_KEY, String(intervalMs));
  announce({ intervalMs });
}

/** Delay until the first run: the interval after the last attempt, at least 0. */
export function firstDelay(s: AutoRefreshSettings, now: number): number {
  return Math.max(0, s.intervalMs - (now - s.lastAt));
}

/**
 * Runs the timer until the returned stop is called. `refresh` is the shared
 * refresh of all feeds; `notify` tells the user about its report.
 */
export function startAutoRefresh(
  refresh: () => Promise<RefreshReport>,
  notify: (report: RefreshReport) => void,
  now: () => number = Date.now,
): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let stopped = false;

  const clear = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };

  const schedule = (delay: number) => {
    clear();
    if (stopped || !readAutoRefreshSettings().enabled) return;
    timer = setTimeout(() => void run(), delay);
  };

  const run = async () => {
    timer = null;
    running = true;
    try {
      notify(await refresh());
    } catch (e) {
      console.error("Auto refresh failed:", e);
    } finally {
      // a failed run counts as an attempt too
      storageSet(AUTO_REFRESH_LAST_AT_KEY, String(now()));
      running = false;
    }
    schedule(readAutoRefreshSettings().intervalMs);
  };

  // While a run is under way its end schedules from the values then current.
  const restart = () => {
    if (running) return;
    schedule(firstDelay(readAutoRefreshSettings(), now()));
  };

  const onStorage = (e: StorageEvent) => {
    if (e.key === AUTO_REFRESH_ENABLED_KEY || e.key === AUTO_REFRESH_INTERVAL_KEY) restart();
  };
  window.addEventListener(AUTO_REFRESH_CHANGED, restart);
  window.addEventListener("storage", onStorage);
  const off = safeListen(AUTO_REFRESH_CHANGED, restart);
  restart();

  return () => {
    stopped = true;
    clear();
    window.removeEventListener(AUTO_REFRESH_CHANGED, restart);
    window.removeEventListener("storage", onStorage);
    off();
  };
}
