// A failed AI request started from the reader goes to the window's AI error
// dialog as the "farrowlune:show-ai-error" window event; the dialog takes it
// by cancelling the event. Without a dialog on the page the failure shows
// as a toast.

import { t } from "../i18n/i18n";
import { toast } from "../ui/toast";

export const SHOW_AI_ERROR_EVENT = "farrowlune:show-ai-error";

export interface AiErrorRequest {
  errorType: string;
  message: string;
  operation: string;
  clipId: number | null;
  force: boolean;
}

/** The error kind a failure text names; `fallback` (else "api_error") when none matches. */
export function aiErrorType(message: string, fallback = "api_error"): string {
  const m = message.toLowerCase();
  const has = (...words: string[]) => words.some((w) => m.includes(w));
  if (has("clip_cancelled")) return "clip_cancelled";
  if (has("summary_input_too_large", "too long to summarize safely")) return "summary_input_too_large";
  if (has("summary_budget_exceeded", "exceeded its safe request budget")) return "summary_budget_exceeded";
  if (has("instead of json", "structured json", "json_mode_ignored")) return "json_mode_ignored";
  if (m.includes("json") && has("parse", "expected value")) return "json_parse_failed";
  if (has("401", "403", "unauthorized", "auth")) return "auth_failed";
  if (has("429", "rate")) return "rate_limited";
  if (has("connect", "network", "econnrefused", "invalid response")) return "connection_failed";
  return fallback;
}

export function showAiError(request: AiErrorRequest): void {
  if (request.errorType === "clip_cancelled") return;
  const event = new CustomEvent<AiErrorRequest>(SHOW_AI_ERROR_EVENT, { detail: request, cancelable: true });
  if (window.dispatchEvent(event)) toast.error(t("reader.aiFailed"), { description: request.message });
}
