// The feed auto-refresh choice, kept in local storage (shared by every
// window). The main window's timer follows the announcements made here.

import { emit, storageGet, storageSet } from "../ipc/bridge";

export const AUTO_REFRESH_ENABLED_KEY = "settings.feed_auto_refresh_enabled";
export const AUTO_REFRESH_INTERVAL_KEY = "settings.feed_auto_refresh_interval";
export const AUTO_REFRESH_CHANGED_EVENT = "farrowlune:feed-auto-refresh-settings-changed";
export const AUTO_REFRESH_INTERVALS = [900000, 1800000, 3600000, 7200000] as const;
export const DEFAULT_AUTO_REFRESH_INTERVAL = 1800000;

export function readAutoRefreshEnabled(): boolean {
  return storageGet(AUTO_REFRESH_ENABLED_KEY) === "true";
}

/** The stored interval when it is one of the offered choices, else 30 minutes. */
export function readAutoRefreshInterval(): number {
  const v = Number(storageGet(AUTO_REFRESH_INTERVAL_KEY));
  return (AUTO_REFRESH_INTERVALS as readonly number[]).includes(v) ? v : DEFAULT_AUTO_REFRESH_INTERVAL;
}

function announce(detail: { enabled: boolean } | { intervalMs: number }) {
  window.dispatchEvent(new CustomEvent(AUTO_REFRESH_CHANGED_EVENT, { detail }));
  emit(AUTO_REFRESH_CHANGED_EVENT, detail).catch((e) => console.error("Failed to broadcast auto-refresh settings:", e));
}

export function setAutoRefreshEnabled(enabled: boolean): void {
  storageSet(AUTO_REFRESH_ENABLED_KEY, enabled ? "true" : "false");
  announce({ enabled });
}

export function setAutoRefreshInterval(intervalMs: number): void {
  storageSet(AUTO_REFRESH_INTERVAL_KEY, String(intervalMs));
  announce({ intervalMs });
}
