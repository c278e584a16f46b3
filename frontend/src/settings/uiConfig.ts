// View state ("uiConfig") goes to the core as per-key patches: the core
// orders them by writer session and sequence, so retries and overlapping
// writers cannot undo newer values.

import { commands, emit, windowLabel } from "../ipc/bridge";
import type { UiConfigPatchError } from "../ipc/types";

export type SortOrder = "time" | "score" | "progress";
export type SortDirection = "desc" | "asc";
export type FeedGroupingMode = "none" | "feed" | "category";

export interface UiSettings {
  isSidebarOpen: boolean;
  sidebarWidth: number;
  previewPanelWidth: number;
  zenMaxWidth: number;
  useClusterView: boolean;
  listWidth: number;
  showLibrarySummaries: boolean;
  showLibraryHighlights: boolean;
  isFeedsExpanded: boolean;
  isSavedSearchesExpanded: boolean;
  isTagsExpanded: boolean;
  isStatsExpanded: boolean;
  isClusterListExpanded: boolean;
  expandedFolderIds: number[];
  feedsSortOrder: SortOrder;
  feedsSortDirection: SortDirection;
  feedsGroupingMode: FeedGroupingMode;
  clipsSortOrder: SortOrder;
  clipsSortDirection: SortDirection;
  chatPanelWidth: number;
  chatPanelHeight: number;
  isUnreadOnly: boolean;
  isFeedDisplayOptionsExpanded: boolean;
  activityPulseRange: string;
  isFiltersExpanded: boolean;
  isFiltersEnabled: boolean;
  isFeedOptionsExpanded: boolean;
  clipsSectionOrder: string[];
  feedsSectionOrder: string[];
  isSummaryCollapsed: boolean;
  isArticleCollapsed: boolean;
  isPerspectivesCollapsed: boolean;
}

/** Every key the core accepts in a patch (including the ones we never read). */
export type UiConfigKey =
  | keyof UiSettings
  | "isPreviewPanelOpen"
  | "lastViewedFilter"
  | "theme"
  | "clipsSortBy"
  | "timelineAccessMode"
  | "isHighlightsExpanded"
  | "activityPanelHeight"
  | "filterPanelHeight";

export type UiPatch = Partial<Record<UiConfigKey, unknown>>;

export const CLIPS_SECTIONS = ["savedSearches", "tags", "activity"];
export const FEEDS_SECTIONS = ["filters"];

export function defaultUiSettings(): UiSettings {
  return {
    isSidebarOpen: true,
    sidebarWidth: 300,
    previewPanelWidth: 400,
    zenMaxWidth: 800,
    useClusterView: true,
    listWidth: 440,
    showLibrarySummaries: false,
    showLibraryHighlights: false,
    isFeedsExpanded: true,
    isSavedSearchesExpanded: true,
    isTagsExpanded: true,
    isStatsExpanded: false,
    isClusterListExpanded: true,
    expandedFolderIds: [],
    feedsSortOrder: "time",
    feedsSortDirection: "desc",
    feedsGroupingMode: "category",
    clipsSortOrder: "time",
    clipsSortDirection: "desc",
    chatPanelWidth: 380,
    chatPanelHeight: 500,
    isUnreadOnly: true,
    isFeedDisplayOptionsExpanded: false,
    activityPulseRange: "30d",
    isFiltersExpanded: false,
    isFiltersEnabled: false,
    isFeedOptionsExpanded: false,
    clipsSectionOrder: [...CLIPS_SECTIONS],
    feedsSectionOrder: [...FEEDS_SECTIONS],
    isSummaryCollapsed: false,
    isArticleCollapsed: false,
    isPerspectivesCollapsed: false,
  };
}

function sectionOrder(stored: unknown, allowed: string[]): string[] {
  if (!Array.isArray(stored) || stored.length !== allowed.length) return [...allowed];
  if (new Set(stored).size !== stored.length) return [...allowed];
  if (!stored.every((s) => typeof s === "string" && allowed.includes(s))) return [...allowed];
  return stored as string[];
}

/** Parses the core's text: anything but a JSON object is an empty record. */
export function parseUiConfig(text: string | null): UiSettings {
  let raw: unknown = null;
  try {
    raw = text === null ? null : JSON.parse(text);
  } catch {
    raw = null;
  }
  const obj = typeof raw === "object" && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const out = defaultUiSettings() as unknown as Record<string, unknown>;
  for (const key of Object.keys(out)) {
    const v = obj[key];
    if (v !== undefined && v !== null) out[key] = v;
  }
  const ui = out as unknown as UiSettings;
  ui.clipsSectionOrder = sectionOrder(obj.clipsSectionOrder, CLIPS_SECTIONS);
  ui.feedsSectionOrder = sectionOrder(obj.feedsSectionOrder, FEEDS_SECTIONS);
  return ui;
}

export async function loadUiSettings(): Promise<UiSettings> {
  try {
    return parseUiConfig(await commands.getUiConfig());
  } catch (e) {
    console.error("Failed to get UiConfig:", e);
    return defaultUiSettings();
  }
}

/** A refused patch; retryable only when the core could not write the file. */
export class UiConfigPatchFailure extends Error {
  constructor(
    message: string,
    readonly retryable: boolean,
  ) {
    super(message);
    this.name = "UiConfigPatchFailure";
  }
}

export interface KeyOperation {
  operationId: string;
  attempt: "initial" | "retry";
}

export function makeSessionId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

export type PatchSender = (patchJson: string) => ReturnType<typeof commands.patchUiConfig>;
export type Broadcaster = (event: string, payload: unknown) => Promise<void>;

export interface UiConfigClientDeps {
  send?: PatchSender;
  broadcast?: Broadcaster;
  label?: () => string;
  sessionA?: string;
  sessionB?: string;
}

interface Queued {
  value: unknown;
  generation: number;
  op: KeyOperation;
}

export const DEBOUNCE_MS = 200;
export const MAX_BACKOFF_MS = 30000;

export class UiConfigClient {
  readonly sessionA: string;
  readonly sessionB: string;
  private counterA = 0;
  private counterB = 0;
  private chain: Promise<unknown> = Promise.resolve();
  private queue = new Map<string, Queued>();
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private failedRounds = 0;
  private readonly send: PatchSender;
  private readonly broadcast: Broadcaster;
  private readonly label: () => string;

  constructor(deps: UiConfigClientDeps = {}) {
    this.send = deps.send ?? ((json) => commands.patchUiConfig(json));
    this.broadcast = deps.broadcast ?? emit;
    this.label = deps.label ?? (() => windowLabel());
    this.sessionA = deps.sessionA ?? makeSessionId();
    this.sessionB = deps.sessionB ?? makeSessionId();
  }

  /**
   * Sends one patch after every earlier one finished. All keys share one
   * operation id unless the caller gives per-key operations.
   */
  patch(
    values: UiPatch,
    opts: { silent?: boolean; operations?: Partial<Record<string, KeyOperation>> } = {},
  ): Promise<void> {
    const operationId = `ui:${this.sessionA}:${++this.counterA}`;
    const run = async () => {
      const entries: Record<string, { value: unknown; operationId: string; attempt: string }> = {};
      for (const [key, value] of Object.entries(values)) {
        if (value === undefined) continue;
        const op = opts.operations?.[key] ?? { operationId, attempt: "initial" as const };
        entries[key] = { value, operationId: op.operationId, attempt: op.attempt };
      }
      if (Object.keys(entries).length === 0) return;
      const reply = await this.send(JSON.stringify({ entries }));
      if (reply.status === "error") {
        const err = reply.error as UiConfigPatchError | string;
        if (typeof err === "string") throw new UiConfigPatchFailure(err, false);
        throw new UiConfigPatchFailure(err.message, err.kind === "io");
      }
      if (!opts.silent) await this.broadcast("config-changed", { source: "ui", windowLabel: this.label() });
    };
    const result = this.chain.then(run, run);
    this.chain = result.catch(() => {});
    return result;
  }

  /** Queues keys; flushed 200 ms after the last queued write. */
  writeDebounced(values: UiPatch): void {
    this.enqueue(values);
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, DEBOUNCE_MS);
  }

  /** Queues keys and flushes everything queued at once. */
  writeImmediate(values: UiPatch): Promise<void> {
    this.enqueue(values);
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    return this.flush();
  }

  private enqueue(values: UiPatch) {
    const generation = ++this.generation;
    const op: KeyOperation = { operationId: `ui:${this.sessionB}:${++this.counterB}`, attempt: "initial" };
    for (const [key, value] of Object.entries(values)) {
      if (value === undefined) continue;
      this.queue.set(key, { value, generation, op });
    }
    this.failedRounds = 0;
  }

  /** Sends everything queued (silently), once more on an io error, then backs off. */
  async flush(): Promise<void> {
    if (this.queue.size === 0) return;
    const taken = new Map(this.queue);
    this.queue.clear();
    const values: UiPatch = {};
    const operations: Record<string, KeyOperation> = {};
    for (const [key, q] of taken) {
      (values as Record<string, unknown>)[key] = q.value;
      operations[key] = q.op;
    }
    let lastError: unknown;
    for (const attempt of ["initial", "retry"] as const) {
      if (attempt === "retry") {
        for (const key of Object.keys(operations)) operations[key] = { ...operations[key], attempt: "retry" };
      }
      try {
        await this.patch(values, { silent: true, operations });
        this.failedRounds = 0;
        await this.broadcast("config-changed", { source: "ui", windowLabel: this.label() }).catch((e) =>
          console.error("Failed to broadcast config-changed:", e),
        );
        return;
      } catch (e) {
        lastError = e;
        // A bridge failure is not a verdict on the values: retry it like io.
        if (e instanceof UiConfigPatchFailure && !e.retryable) {
          console.error("[storeUtils] Rejected invalid UI config patch:", e);
          return;
        }
      }
    }
    // Both attempts failed to reach the file: keep what nobody rewrote since.
    for (const [key, q] of taken) {
      if (!this.queue.has(key)) this.queue.set(key, { ...q, op: { ...q.op, attempt: "retry" } });
    }
    this.failedRounds++;
    console.error("[storeUtils] Failed to persist UI config after retry:", lastError);
    if (!this.timer) {
      const delay = Math.min(1000 * 2 ** (this.failedRounds - 1), MAX_BACKOFF_MS);
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.flush();
      }, delay);
    }
  }
}

let shared: UiConfigClient | null = null;

/** The page's writer; its two sessions are made once per page load. */
export function uiConfigClient(): UiConfigClient {
  if (!shared) shared = new UiConfigClient();
  return shared;
}

// Which path each key takes.
const DEBOUNCED = new Set<string>([
  "sidebarWidth",
  "previewPanelWidth",
  "chatPanelWidth",
  "chatPanelHeight",
  "isSummaryCollapsed",
  "isPerspectivesCollapsed",
  "isUnreadOnly",
  "activityPulseRange",
]);
const IMMEDIATE = new Set<string>([
  "isSidebarOpen",
  "isFeedsExpanded",
  "isSavedSearchesExpanded",
  "isTagsExpanded",
  "isStatsExpanded",
  "isClusterListExpanded",
  "isFiltersExpanded",
  "isFeedDisplayOptionsExpanded",
  "isFeedOptionsExpanded",
  "clipsSectionOrder",
  "feedsSectionOrder",
  "showLibrarySummaries",
  "showLibraryHighlights",
]);

/**
 * Persists one piece of view state along the path its key belongs to.
 * `dragging` marks list-width changes during a resize (debounced) as
 * opposed to the final width (direct).
 */
export function persistUiSetting(key: UiConfigKey, value: unknown, opts: { dragging?: boolean } = {}): void {
  const client = uiConfigClient();
  if (key === "listWidth" && opts.dragging) return client.writeDebounced({ listWidth: value });
  if (DEBOUNCED.has(key)) return client.writeDebounced({ [key]: value });
  if (IMMEDIATE.has(key)) {
    client.writeImmediate({ [key]: value }).catch(() => {});
    return;
  }
  const silent = key !== "expandedFolderIds";
  const patch: UiPatch = { [key]: value };
  if (key === "clipsSortOrder") Object.assign(patch, { clipsSortDirection: "desc", useClusterView: false });
  if (key === "feedsSortOrder") Object.assign(patch, { feedsSortDirection: "desc" });
  client.patch(patch, { silent }).catch((e) => console.error("Failed to save UI config:", e));
}
