// The clip menu's "Generate AI Summary": the job state of the clip's summary
// in the AI queue decides the entry's label, and a manual request goes to
// the active provider. The reader's summary section (and its error dialog)
// start the same request.

import { commands } from "../ipc/bridge";
import { t } from "../i18n/i18n";
import type { AppStore } from "../main-window/appState";
import { loadLlmConfig } from "../settings-window/providers/llmConfig";
import { toast } from "../ui/toast";
import type { ClipTimeline } from "./timeline";

export type JobState = "running" | "queued" | "planned" | "failed" | "none";

interface QueueJob {
  kind?: unknown;
  status?: unknown;
  clipId?: unknown;
}

function jobsOf(snapshot: unknown): QueueJob[] {
  const jobs = (snapshot as { jobs?: unknown } | null)?.jobs;
  return Array.isArray(jobs) ? (jobs as QueueJob[]) : [];
}

/** The state of a clip's jobs of one kind: running, then queued, planned, failed. */
export function clipJobState(snapshot: unknown, clipId: number, kind: string): JobState {
  const states = new Set(
    jobsOf(snapshot)
      .filter((j) => j.kind === kind && Number(j.clipId) === clipId)
      .map((j) => String(j.status)),
  );
  for (const s of ["running", "queued", "planned", "failed"] as const) if (states.has(s)) return s;
  return "none";
}

/** Whether a summary of the clip is under way (queued, planned, running or requested here). */
export function summaryBusy(app: AppStore, clipId: number): { busy: boolean; generating: boolean } {
  const s = app.get();
  const state = clipJobState(s.aiQueue, clipId, "summary");
  const queued = state === "queued" || state === "planned";
  const generating = state === "running" || (s.summaryLoading.includes(clipId) && !queued);
  return { busy: queued || generating, generating };
}

const inFlight = new Set<number>();

/** How a manual request ended: the new summary, a failure's text, or not sent at all. */
export type SummaryRequestResult = { status: "ok"; summary: string } | { status: "failed"; error: string } | { status: "skipped" };

/** Asks the active provider for a summary of the clip; the list shows it when it comes. */
export async function requestClipSummary(app: AppStore, timeline: ClipTimeline | null, clipId: number): Promise<SummaryRequestResult> {
  if (inFlight.has(clipId) || summaryBusy(app, clipId).busy) return { status: "skipped" };
  inFlight.add(clipId);
  app.set((s) => ({ summaryLoading: [...new Set([...s.summaryLoading, clipId])] }));
  try {
    const cfg = await loadLlmConfig();
    const provider = (cfg.providers ?? []).find((p) => p.id === cfg.activeProviderId);
    if (!provider) {
      toast.error(t("clipMenu.noProvider"));
      return { status: "failed", error: t("clipMenu.noProvider") };
    }
    const r = await commands.generateSummary(clipId, provider.apiKey ?? null, provider.model, provider.endpoint || null, provider.type, provider.apiFormat ?? null);
    if (r.status === "error") throw new Error(r.error);
    if (r.data === null) return { status: "skipped" };
    if (!r.data.trim()) throw new Error("Empty summary returned.");
    timeline?.patch(clipId, { summary: r.data });
    return { status: "ok", summary: r.data };
  } catch (e) {
    console.error("Summary Generation Failed:", e);
    const error = e instanceof Error ? e.message : String(e);
    toast.error(t("clipMenu.summaryFailed"), { description: error });
    return { status: "failed", error };
  } finally {
    inFlight.delete(clipId);
    app.set((s) => ({ summaryLoading: s.summaryLoading.filter((x) => x !== clipId) }));
  }
}

/** A summary as the list shows it: trimmed, or the "core" text of a JSON summary. */
export function displaySummary(summary: string | null | undefined): string | null {
  if (typeof summary !== "string") return null;
  const text = summary.trim();
  if (!text) return null;
  if (text.startsWith("{")) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) {
        const core = (parsed as { core?: unknown }).core;
        if (typeof core === "string" && core.trim()) return core.trim();
      }
    } catch {
      // not JSON after all: shown as written
    }
  }
  return text;
}
