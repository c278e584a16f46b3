// The growth views' arithmetic: ranges and their command arguments, what a
// period's additions and archivings mean for reading, counters and dates.

import type { WeeklyConsumption } from "../ipc/types";

export type GrowthRange = "7d" | "30d" | "90d" | "all";

export const RANGES: readonly { id: GrowthRange; days: number | null; windowLabel: string; widgetLabel: string }[] = [
  { id: "7d", days: 7, windowLabel: "7d", widgetLabel: "7" },
  { id: "30d", days: 30, windowLabel: "30d", widgetLabel: "30" },
  { id: "90d", days: 90, windowLabel: "90d", widgetLabel: "90" },
  { id: "all", days: null, windowLabel: "All", widgetLabel: "All" },
];

export const DEFAULT_RANGE: GrowthRange = "30d";

export function asRange(v: unknown): GrowthRange {
  return RANGES.some((r) => r.id === v) ? (v as GrowthRange) : DEFAULT_RANGE;
}

/** The command's arguments for a range: days, and weekly periods beyond 90 days. */
export function rangeArgs(range: string): { days: number | null; interval: "day" | "week" } {
  const days = RANGES.find((x) => x.id === asRange(range))!.days;
  return { days, interval: days === null || days > 90 ? "week" : "day" };
}

export interface GrowthParts {
  readFromNew: number;
  unreadNew: number;
  readFromBacklog: number;
}

/** Archivings up to the period's additions read new clips; beyond it they read the backlog. */
export function growthParts(row: Pick<WeeklyConsumption, "clips_added" | "archived_added">): GrowthParts {
  const added = Number(row.clips_added) || 0;
  const archived = Number(row.archived_added) || 0;
  return { readFromNew: Math.min(added, archived), unreadNew: Math.max(0, added - archived), readFromBacklog: Math.max(0, archived - added) };
}

export interface GrowthPoint extends WeeklyConsumption {
  read_from_new: number;
  unread_new: number;
  read_from_backlog: number;
}

export function growthPoints(rows: readonly WeeklyConsumption[]): GrowthPoint[] {
  return rows.map((r) => {
    const p = growthParts(r);
    return { ...r, read_from_new: p.readFromNew, unread_new: p.unreadNew, read_from_backlog: p.readFromBacklog };
  });
}

export function counterText(n: number | null): string {
  if (n === null) return "—";
  return n > 9999 ? "9999+" : String(n);
}

/**
 * The local calendar day a "YYYY-MM-DD" text names. `new Date(text)` would
 * read it as UTC midnight, the previous evening west of UTC.
 */
export function localDay(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The statistics window's tooltip title: year, two-digit month and day, Japanese style. */
export function windowDateTitle(text: string): string {
  const d = localDay(text);
  return d ? d.toLocaleDateString("ja-JP", { year: "numeric", month: "2-digit", day: "2-digit" }) : text;
}

/** The widget's tooltip title: short month and day in the user's locale. */
export function widgetDateTitle(text: string, locale?: string): string {
  const d = localDay(text);
  return d ? d.toLocaleDateString(locale, { month: "short", day: "numeric" }) : text;
}
