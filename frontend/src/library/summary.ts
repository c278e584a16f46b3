// The clip menu's "Generate AI Summary": the job state of the clip's summary
// in the AI queue decides the entry's label, and a manual request goes to
// the active provider. The reader's summary section (and its error dialog)
// start the same request.

import { jobState, type JobState } from "../ai/queueView";
import { commands } from "../ipc/bridge";
import type { AiJobKind } from "../ipc/types";
import type { AppStore } from "../main-window/appState";
import { aiErrorType, showAiError } from "../reader/aiError";
import { loadLlmConfig } from "../settings-window/providers/llmConfig";
import type { ClipTimeline } from "./timeline";

export type { JobState } from "../ai/queueView";

/** The state of a clip's jobs of one kind: running, then queued, planned, failed. */
export function clipJobState(snapshot: unknown, clipId: number, kind: AiJobKind): JobState {
  return jobState(snapshot, [kind], clipId);
}

/** Whether a summary of the clip is under way (queued, planned, running or requested here). */
export function summaryBusy(app: AppStore, clipId: number): SummaryState {
  const s = app.get();
  return summaryState(s.aiQueue, s.summaryLoading, clipId);
}

export interface SummaryState {
  queued: boolean;
  generating: boolean;
  busy: boolean;
}

/** Queued (waiting in the AI queue), generating (running, or asked for here), busy: either. */
export function summaryState(aiQueue: unknown, summaryLoading: number[], clipId: number): SummaryState {
  const state = clipJobState(aiQueue, clipId, "summary");
  const queued = state === "queued" || state === "planned";
  const generating = state === "running" || (summaryLoading.includes(clipId) && !queued);
  return { queued, generating, busy: queued || generating };
}

const inFlight = new Set<number>();

/** How a manual request ended: the new summary, a failure's text, or not sent at all. */
export type SummaryRequestResult = { status: "ok"; summary: string } | { status: "failed"; error: string } | { status: "skipped" };

export const NO_PROVIDER_MESSAGE = "Active AI Provider is not configured.";

/** How one call of generate_summary with the active provider ended. */
export type SummaryCall = { status: "ok"; summary: string } | { status: "gone" } | { status: "no_provider" } | { status: "failed"; error: string };

/** Calls generate_summary with the active provider (its key from the keychain). */
export async function callGenerateSummary(clipId: number): Promise<SummaryCall> {
  const cfg = await loadLlmConfig();
  const provider = (cfg.providers ?? []).find((p) => p.id === cfg.activeProviderId);
  if (!provider) return { status: "no_provider" };
  try {
    const r = await commands.generateSummary(clipId, provider.apiKey ?? null, provider.model, provider.endpoint || null, provider.type, provider.apiFormat ?? null);
    if (r.status === "error") return { status: "failed", error: r.error };
    if (r.data === null) return { status: "gone" };
    if (!r.data.trim()) return { status: "failed", error: "Empty summary returned." };
    return { status: "ok", summary: r.data };
  } catch (e) {
    return { status: "failed", error: e instanceof Error ? e.message : String(e) };
  }
}

/** Asks the active provider for a summary of the clip; the list shows it when it comes. A failure opens the AI error dialog. */
export async function requestClipSummary(app: AppStore, timeline: ClipTimeline | null, clipId: number): Promise<SummaryRequestResult> {
  if (inFlight.has(clipId) || summaryBusy(app, clipId).busy) return { status: "skipped" };
  inFlight.add(clipId);
  app.set((s) => ({ summaryLoading: [...new Set([...s.summaryLoading, clipId])] }));
  try {
    const r = await callGenerateSummary(clipId);
    if (r.status === "no_provider") {
      showAiError({ errorType: "no_provider", message: NO_PROVIDER_MESSAGE, operation: "summary", clipId, force: true });
      return { status: "failed", error: "no_provider" };
    }
    if (r.status === "gone") return { status: "skipped" };
    if (r.status === "failed") {
      console.error("Summary Generation Failed:", r.error);
      showAiError({ errorType: aiErrorType(r.error), message: r.error, operation: "summary", clipId, force: true });
      return { status: "failed", error: r.error };
    }
    timeline?.patch(clipId, { summary: r.summary });
    return { status: "ok", summary: r.summary };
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
