// The AI queue's strip at the bottom of the main window: "AI" and one bar
// per visible job; a click opens the list of jobs.

import { useEffect, useRef, useState } from "react";
import { useTranslation } from "../i18n/i18n";
import { useAppState } from "../main-window/appState";
import { useDismiss } from "../ui/useDismiss";
import { countsText, displayOrder, queueCounts, queueEntries, rowText, statusLabel, stripGeometry } from "./queueView";
import "./texts";

const MAX_ROWS = 10;

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return width;
}

export function AiQueueStrip() {
  const { t } = useTranslation();
  const snapshot = useAppState((s) => s.aiQueue);
  const entries = displayOrder(queueEntries(snapshot));
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const windowWidth = useWindowWidth();
  useDismiss(ref, open, () => setOpen(false));
  const empty = entries.length === 0;
  useEffect(() => {
    if (empty) setOpen(false);
  }, [empty]);
  // Focus moving elsewhere (a dialog opening, the keyboard) closes it too.
  useEffect(() => {
    if (!open) return;
    const away = (e: FocusEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("focusin", away);
    return () => document.removeEventListener("focusin", away);
  }, [open]);
  if (empty) return null;

  const counts = queueCounts(entries);
  const summary = countsText(counts);
  const geometry = stripGeometry(entries.length, windowWidth);
  return (
    <div ref={ref} className="fl-ai-queue" data-testid="ai-queue">
      {open && (
        <div className="fl-ai-queue-panel" role="dialog" aria-label={t("aiQueue.header")} data-testid="ai-queue-panel">
          <header>
            <strong>{t("aiQueue.header")}</strong>
            <span className="fl-muted">{summary}</span>
          </header>
          <ul>
            {entries.slice(0, MAX_ROWS).map((e) => {
              const text = rowText(e);
              return (
                <li key={e.id} className={`is-${e.status}`} data-job-id={e.id}>
                  <span className="fl-ai-queue-dot" aria-hidden="true" />
                  <span className="fl-ai-queue-text">
                    <span className="fl-ai-queue-title">{text.title}</span>
                    <span className="fl-ai-queue-subtitle">{text.subtitle}</span>
                  </span>
                  <span className="fl-ai-queue-status">{statusLabel(e.status)}</span>
                </li>
              );
            })}
          </ul>
          {entries.length > MAX_ROWS && <footer className="fl-muted">{t("aiQueue.more", { count: entries.length - MAX_ROWS })}</footer>}
        </div>
      )}
      <button
        type="button"
        className="fl-ai-queue-pill"
        aria-label={t("aiQueue.stripLabel", { running: counts.running, queued: counts.queued, planned: counts.planned, failed: counts.failed })}
        aria-expanded={open}
        title={summary}
        onClick={() => setOpen((o) => !o)}
      >
        <strong>{t("aiQueue.ai")}</strong>
        <span className="fl-ai-queue-bars" style={{ width: geometry.width, gap: geometry.gap }}>
          {entries.map((e) => (
            <span key={e.id} className={`fl-ai-queue-bar is-${e.status}`} style={{ minWidth: geometry.barMin }} />
          ))}
        </span>
      </button>
    </div>
  );
}
