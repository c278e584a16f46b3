// The dialog that explains a failed AI job: what went wrong in plain words,
// the technical text folded away, and the way out (the provider settings,
// or a retry where one can help). Automatic jobs show it once per page
// load; what the user asked for always shows.

import { useEffect, useRef, useState } from "react";
import { commands, safeListen } from "../ipc/bridge";
import { useTranslation } from "../i18n/i18n";
import { callGenerateSummary, NO_PROVIDER_MESSAGE } from "../library/summary";
import { aiErrorType, SHOW_AI_ERROR_EVENT, type AiErrorRequest } from "../reader/aiError";
import { Dialog } from "../ui/Dialog";
import "./texts";

interface Shown {
  errorType: string;
  message: string;
  operation: string;
  clipId: number | null;
}

const NO_SETTINGS = ["summary_input_too_large", "summary_budget_exceeded", "clip_cancelled"];
const NO_RETRY = ["no_provider", "auth_failed", "response_format_not_supported", "summary_input_too_large", "summary_budget_exceeded", "clip_cancelled"];
const KNOWN = ["no_provider", "auth_failed", "connection_failed", "rate_limited", "json_mode_ignored", "json_parse_failed", "response_format_not_supported"];

/** The text group of an error type. */
export function errorTextKey(type: string): string {
  if (KNOWN.includes(type)) return type;
  if (type === "summary_input_too_large" || type === "summary_budget_exceeded") return "too_long";
  return "other";
}

export type RetryKind = "summary" | "perspectives" | null;

/** Which retry the dialog offers, if any. */
export function retryKind(e: Shown): RetryKind {
  if (e.clipId === null || NO_RETRY.includes(e.errorType)) return null;
  if (e.operation === "summary" || e.operation === "auto_summary") return "summary";
  if (e.operation === "perspectives" || e.operation === "auto_perspectives") return "perspectives";
  return null;
}

export function offersSettings(type: string): boolean {
  return !NO_SETTINGS.includes(type);
}

/** Whether the technical text adds anything to the description. */
export function showsDetails(message: string, description: string): boolean {
  return message.trim() !== "" && !description.toLowerCase().includes(message.toLowerCase().slice(0, 20));
}

export function AiErrorDialog() {
  const { t } = useTranslation();
  const [shown, setShown] = useState<Shown | null>(null);
  const [retrying, setRetrying] = useState(false);
  const flags = useRef({ shownOnce: false, retrying: false, retryFailureShown: false });

  const open = (e: Shown, force: boolean) => {
    if (e.errorType === "clip_cancelled") return;
    if (!force && flags.current.shownOnce) return;
    flags.current.shownOnce = true;
    if (flags.current.retrying) flags.current.retryFailureShown = true;
    setShown(e);
  };
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    let off: (() => void) | null = null;
    try {
      off = safeListen<{ error_type?: unknown; message?: unknown; operation?: unknown; clip_id?: unknown }>("ai-error", (p) => {
        openRef.current(
          {
            errorType: typeof p?.error_type === "string" ? p.error_type : "api_error",
            message: typeof p?.message === "string" ? p.message : "",
            operation: typeof p?.operation === "string" ? p.operation : "",
            clipId: typeof p?.clip_id === "number" ? p.clip_id : null,
          },
          flags.current.retrying,
        );
      });
    } catch (e) {
      console.error("[AiErrorDialog] Failed to initialize listener:", e);
    }
    const onShow = (ev: Event) => {
      const d = (ev as CustomEvent<AiErrorRequest>).detail;
      ev.preventDefault();  // taken here: no toast
      openRef.current({ errorType: d.errorType, message: d.message, operation: d.operation, clipId: d.clipId }, d.force);
    };
    window.addEventListener(SHOW_AI_ERROR_EVENT, onShow);
    return () => {
      off?.();
      window.removeEventListener(SHOW_AI_ERROR_EVENT, onShow);
    };
  }, []);

  if (!shown) return null;
  const key = errorTextKey(shown.errorType);
  const title = t(`aiError.${key}.title`);
  const description = t(`aiError.${key}.description`);
  const retry = retryKind(shown);
  const settings = offersSettings(shown.errorType);
  const close = () => setShown(null);

  const openSettings = async () => {
    try {
      await commands.openSettingsWindow("providers", "active");
      close();
    } catch (e) {
      console.error("Failed to open settings window:", e);
    }
  };

  const runRetry = async () => {
    if (!retry || shown.clipId === null) return;
    const before = shown;
    const clipId = shown.clipId;
    flags.current.retrying = true;
    flags.current.retryFailureShown = false;
    setRetrying(true);
    try {
      let failure: string | null = null;
      if (retry === "summary") {
        const r = await callGenerateSummary(clipId);
        if (r.status === "no_provider") {
          open({ errorType: "no_provider", message: NO_PROVIDER_MESSAGE, operation: before.operation, clipId }, true);
          return;
        }
        if (r.status === "failed") failure = r.error;
      } else {
        const r = await commands.generateArticlePerspectives(clipId).catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
        if (r.status === "error") failure = r.error;
      }
      if (failure === null) {
        close();
      } else if (!flags.current.retryFailureShown) {
        open({ errorType: aiErrorType(failure, before.errorType), message: failure, operation: before.operation, clipId }, true);
      }
    } finally {
      flags.current.retrying = false;
      setRetrying(false);
    }
  };

  const buttons = [];
  if (retry)
    buttons.push(
      <button key="retry" type="button" className="fl-button fl-button-primary" disabled={retrying} onClick={() => void runRetry()}>
        {t(retrying ? "aiError.retrying" : "aiError.retry")}
      </button>,
    );
  if (settings)
    buttons.push(
      <button key="settings" type="button" className={retry ? "fl-button fl-button-outline" : "fl-button fl-button-primary"} onClick={() => void openSettings()}>
        {t("aiError.openSettings")}
      </button>,
    );
  buttons.push(
    <button key="dismiss" type="button" className={retry || settings ? "fl-button fl-button-plain" : "fl-button fl-button-primary"} onClick={close}>
      {t("aiError.dismiss")}
    </button>,
  );

  return (
    <Dialog title={`⚠️ ${title}`} onClose={close} className="fl-ai-error" footer={<>{buttons.reverse()}</>}>
      <p data-testid="ai-error-description">{description}</p>
      {showsDetails(shown.message, description) && (
        <details className="fl-ai-error-details">
          <summary>{t("aiError.technicalDetails")}</summary>
          {/* Model and provider output: shown as text, never as markup. */}
          <pre>{shown.message}</pre>
        </details>
      )}
    </Dialog>
  );
}
