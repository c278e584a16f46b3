// The application settings record ("appConfig" of settings.json) as the
// front end reads and writes it.

import { commands, emit, windowLabel } from "../ipc/bridge";
import { settingsStore } from "./store";
import type { AppConfig } from "../ipc/types";

/** The core's record, with the per-domain map always present in full. */
export interface AppSettings extends Omit<AppConfig, "oembedDomainSettings"> {
  oembedDomainSettings: Record<string, string>;
}

/** The built-in defaults, except that AI output follows English here. */
export function defaultAppSettings(): AppSettings {
  return {
    trayIconVisible: true,
    confirmBeforeDelete: true,
    preferredLanguage: "en",
    uiLanguage: "en",
    checkUpdatesOnStartup: true,
    notifyOnFeedRefreshed: true,
    notifyOnClipAdded: true,
    enableSemanticSearch: true,
    semanticSearchThreshold: 0.8,
    readerFontSizePx: 16.0,
    readerFontFamily: "inherit",
    enableReadingProgress: true,
    enableRichEmbeds: true,
    enableAutoSummary: true,
    enableAutoTagging: false,
    enableAutoPerspectives: true,
    enableClusteredInbox: true,
    enableSummaryFeature: true,
    enablePerspectivesFeature: true,
    enableAutoTaggingFeature: false,
    enableScrollMarkAsRead: true,
    enableSmartFeeds: false,
    enableAutoScroll: true,
    enableHighlights: true,
    enableChat: true,
    enableClusterView: true,
    obsidianExportPath: null,
    obsidianSyncEnabled: false,
    obsidianIncludeSummary: true,
    obsidianIncludePerspectives: true,
    profileRecalcDebounceSecs: 5,
    profileRecalcMaxWaitSecs: 60,
    isOnboarded: false,
    onboardingProgress: [],
    coachTourCompleted: false,
    browserSelection: "default",
    browserProfile: null,
    maxItemsPerRefresh: 0,
    autoCleanupOldArticles: false,
    confirmBeforeMarkAllRead: true,
    articleChatContextLength: 8000,
    articleChatHistoryLimit: 10,
    articleChatSystemPrompt: null,
    showChatFab: true,
    showArticleThumbnails: false,
    oembedAllowedDomains: [],
    oembedDomainSettings: {},
  };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * Reads the settings: the core's merged record first, then the stored record
 * over the defaults, then the defaults alone.
 */
export async function loadAppSettings(): Promise<AppSettings> {
  try {
    return normaliseOembed({ ...defaultAppSettings(), ...((await commands.getAppConfig()) as object) });
  } catch (first) {
    try {
      const store = await settingsStore();
      const stored = await store.get("appConfig");
      return normaliseOembed({ ...defaultAppSettings(), ...(isObject(stored) ? stored : {}) });
    } catch (e) {
      console.error("Failed to get AppConfig:", e ?? first);
      return defaultAppSettings();
    }
  }
}

/**
 * Folds the legacy embed settings into one map, in memory only: listed
 * domains become "always" when no map exists; booleans become words.
 */
export function normaliseOembed(cfg: AppSettings): AppSettings {
  const src: Record<string, unknown> = isObject(cfg.oembedDomainSettings) ? { ...cfg.oembedDomainSettings } : {};
  const domains = Array.isArray(cfg.oembedAllowedDomains) ? cfg.oembedAllowedDomains : [];
  if (domains.length > 0 && Object.keys(src).length === 0) {
    for (const d of domains) src[d] = "always";
  }
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(src)) {
    if (v === true || v === "true") out[k] = "always";
    else if (v === false || v === "false") out[k] = "never";
    else if (typeof v === "string") out[k] = v;
  }
  return { ...cfg, oembedDomainSettings: out };
}

// Writes read the stored record, overlay their keys and store it back; two
// of them interleaving would drop the first one's keys, so one page runs
// them one after another.
let writes: Promise<unknown> = Promise.resolve();
function serialised<T>(write: () => Promise<T>): Promise<T> {
  const next = writes.then(write, write);
  writes = next.catch(() => {});
  return next;
}

/**
 * Writes changed keys. The whole record is stored (stored values over the
 * defaults, then the changes), so a stored record that lost a key is
 * repaired by the next write instead of being refused by the core forever.
 */
export function saveAppSettings(changes: Partial<AppSettings>, opts: { silent?: boolean } = {}): Promise<void> {
  return serialised(() => writeAppSettings(changes, opts));
}

async function writeAppSettings(changes: Partial<AppSettings>, opts: { silent?: boolean }): Promise<void> {
  try {
    const store = await settingsStore();
    const stored = await store.get("appConfig");
    const defined = Object.fromEntries(Object.entries(changes).filter(([, v]) => v !== undefined));
    const record = { ...defaultAppSettings(), ...(isObject(stored) ? stored : {}), ...defined };
    await store.set("appConfig", record);
    await store.save();
    window.dispatchEvent(new StorageEvent("storage"));
    if (!opts.silent) await emit("config-changed", { source: "app", windowLabel: windowLabel() });
  } catch (e) {
    console.error("Failed to save AppConfig:", e);
    throw e;
  }
}

export interface MachineOverride {
  browserSelection: string | null;
  browserProfile: string | null;
}

const RESERVED_IDS = new Set(["__proto__", "constructor", "prototype"]);

/** Stores this machine's browser choice in "machineOverrides" and in "appConfig". */
export function saveBrowserConfig(selection: string, profile?: string | null): Promise<void> {
  return serialised(() => writeBrowserConfig(selection, profile));
}

async function writeBrowserConfig(selection: string, profile?: string | null): Promise<void> {
  try {
    const id = await commands.getMachineId();
    if (RESERVED_IDS.has(id)) throw new Error(`Invalid machine ID: "${id}" is a reserved property name`);
    const store = await settingsStore();
    const stored = await store.get("machineOverrides");
    const overrides: Record<string, unknown> = isObject(stored) ? { ...stored } : {};
    // defineProperty keeps odd ids as plain data members
    Object.defineProperty(overrides, id, {
      value: { browserSelection: selection, browserProfile: profile ?? null },
      enumerable: true,
      writable: true,
      configurable: true,
    });
    await store.set("machineOverrides", overrides);
    const app = await store.get("appConfig");
    const record = {
      ...defaultAppSettings(),
      ...(isObject(app) ? app : {}),
      browserSelection: selection,
      browserProfile: profile ?? null,
    };
    await store.set("appConfig", record);
    await store.save();
    await emit("config-changed", { source: "app", windowLabel: windowLabel() });
  } catch (e) {
    console.error("Failed to save browser config:", e);
    throw e;
  }
}

export async function getMachineOverrides(): Promise<Record<string, MachineOverride>> {
  try {
    const store = await settingsStore();
    const stored = await store.get("machineOverrides");
    return isObject(stored) ? (stored as Record<string, MachineOverride>) : {};
  } catch (e) {
    console.error("Failed to get machine overrides:", e);
    return {};
  }
}

export function deleteMachineOverride(machineId: string): Promise<void> {
  return serialised(() => removeMachineOverride(machineId));
}

async function removeMachineOverride(machineId: string): Promise<void> {
  try {
    const store = await settingsStore();
    const stored = await store.get("machineOverrides");
    const overrides: Record<string, unknown> = isObject(stored) ? { ...stored } : {};
    delete overrides[machineId];
    await store.set("machineOverrides", overrides);
    await store.save();
    await emit("config-changed", { source: "app", windowLabel: windowLabel() });
  } catch (e) {
    console.error("Failed to delete machine override:", e);
    throw e;
  }
}
