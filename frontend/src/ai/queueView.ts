// What the AI queue strip and its panel show, from the core's snapshot:
// only well-formed jobs that are still of interest, in display order, with
// their counts, texts and the strip's geometry. Pure functions.

import type { AiJobKind, AiJobPriority, AiQueueJobSnapshot } from "../ipc/types";
import { t } from "../i18n/i18n";

export type VisibleStatus = "planned" | "queued" | "running" | "failed";

export interface QueueEntry {
  id: string;
  kind: AiJobKind;
  priority: AiJobPriority;
  status: VisibleStatus;
  clipId: number | null;
  title: string | null;
  detail: string | null;
  dedupeKey: string | null;
  error: string | null;
}

const KINDS: readonly string[] = ["summary", "perspectives", "tagging", "persona", "clustering", "chat"];
const PRIORITIES: readonly string[] = ["background", "analysis", "manual", "interactive"];
const STATUSES: readonly string[] = ["planned", "queued", "running", "failed"];

function text(v: unknown): string | null {
  return typeof v === "string" && v.trim() ? v : null;
}

/** The visible entries of a snapshot (or of anything claiming to be one). */
export function queueEntries(snapshot: unknown): QueueEntry[] {
  const jobs = (snapshot as { jobs?: unknown } | null | undefined)?.jobs;
  if (!Array.isArray(jobs)) return [];
  const out: QueueEntry[] = [];
  for (const raw of jobs as Partial<Record<keyof AiQueueJobSnapshot, unknown>>[]) {
    if (!raw || typeof raw !== "object") continue;
    const { kind, priority, status } = raw;
    if (typeof kind !== "string" || !KINDS.includes(kind)) continue;
    if (typeof priority !== "string" || !PRIORITIES.includes(priority)) continue;
    if (typeof status !== "string" || !STATUSES.includes(status)) continue;
    out.push({
      id: String(raw.id ?? ""),
      kind: kind as AiJobKind,
      priority: priority as AiJobPriority,
      status: status as VisibleStatus,
      clipId: typeof raw.clipId === "number" ? raw.clipId : null,
      title: text(raw.title),
      detail: text(raw.detail),
      dedupeKey: text(raw.dedupeKey),
      error: text(raw.error),
    });
  }
  return out;
}

const PRIORITY_RANK: Record<AiJobPriority, number> = { interactive: 0, manual: 1, analysis: 2, background: 3 };

function group(e: QueueEntry): number {
  return e.status === "running" ? 0 : e.status === "failed" ? 2 : 1;
}

/** Running first; then waiting jobs by priority, queued before planned; then failed. Stable. */
export function displayOrder(entries: QueueEntry[]): QueueEntry[] {
  return entries
    .map((e, i) => ({ e, i }))
    .sort((a, b) => {
      const g = group(a.e) - group(b.e);
      if (g !== 0) return g;
      if (group(a.e) === 1) {
        const p = PRIORITY_RANK[a.e.priority] - PRIORITY_RANK[b.e.priority];
        if (p !== 0) return p;
        const q = (a.e.status === "queued" ? 0 : 1) - (b.e.status === "queued" ? 0 : 1);
        if (q !== 0) return q;
      }
      return a.i - b.i;
    })
    .map(({ e }) => e);
}

export interface QueueCounts {
  running: number;
  queued: number;
  planned: number;
  failed: number;
}

export function queueCounts(entries: QueueEntry[]): QueueCounts {
  const c: QueueCounts = { running: 0, queued: 0, planned: 0, failed: 0 };
  for (const e of entries) c[e.status] += 1;
  return c;
}

/** "2 running / 1 queued / 1 issue": the non-zero parts. */
export function countsText(c: QueueCounts): string {
  const parts: string[] = [];
  if (c.running) parts.push(t("aiQueue.running", { count: c.running }));
  if (c.queued) parts.push(t("aiQueue.queued", { count: c.queued }));
  if (c.planned) parts.push(t("aiQueue.planned", { count: c.planned }));
  if (c.failed) parts.push(t("aiQueue.issues", { count: c.failed }));
  return parts.join(" / ");
}

export function stripLabel(c: QueueCounts): string {
  return t("aiQueue.stripLabel", { running: c.running, queued: c.queued, planned: c.planned, failed: c.failed });
}

export interface StripGeometry {
  width: number;
  gap: number;
  barMin: number;
}

/** The strip's width for n bars, at most 56 % of the window. */
export function stripGeometry(n: number, windowWidth: number): StripGeometry {
  const gap = n > 64 ? 0 : n > 32 ? 1 : n > 16 ? 2 : 3;
  const barMin = n > 64 ? 1 : n > 32 ? 2 : 3;
  const raw = n <= 3 ? 6 * n + gap * Math.max(n - 1, 0) : n * (n > 64 ? 1.7 : n > 32 ? 3.2 : n > 16 ? 5.6 : 7);
  const width = Math.min(Math.max(Math.round(raw), 6), 208, Math.floor(windowWidth * 0.56));
  return { width, gap, barMin };
}

/** A row's two lines: the job's own title over its kind, or the kind's default title over the detail. */
export function rowText(e: QueueEntry): { title: string; subtitle: string } {
  if (e.title) return { title: e.title, subtitle: t(`aiQueue.kind.${e.kind}.label`) };
  return { title: t(`aiQueue.kind.${e.kind}.title`), subtitle: e.detail ?? t(`aiQueue.kind.${e.kind}.subtitle`) };
}

export function statusLabel(s: VisibleStatus): string {
  return t(`aiQueue.status.${s}`);
}

export type JobState = "running" | "queued" | "planned" | "failed" | "none";

/** The state of one clip's jobs of a kind (running, queued, planned, failed), or of all jobs of the kinds. */
export function jobState(snapshot: unknown, kinds: AiJobKind[], clipId?: number): JobState {
  const states = new Set(
    queueEntries(snapshot)
      .filter((j) => kinds.includes(j.kind) && (clipId === undefined || j.clipId === clipId))
      .map((j) => j.status),
  );
  for (const s of ["running", "queued", "planned", "failed"] as const) if (states.has(s)) return s;
  return "none";
}
