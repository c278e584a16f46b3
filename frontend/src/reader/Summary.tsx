// The summary at the top of the reader. Its state follows the clip's summary
// jobs in the AI queue and the summary events; a manual request goes to the
// active provider through the library's summary request.

import { useTranslation } from "../i18n/i18n";
import { formatShortcut } from "../keyboard/keyboard";
import { useAppState } from "../main-window/appState";
import { displaySummary, summaryState, type SummaryState } from "../library/summary";
import { Icon } from "../ui/Icon";

export const SUMMARY_SHORTCUT = ["Mod", "Shift", "S"];

export type SummaryView = SummaryState;

/** Queued, generating and busy for a clip, from the queue and the progress set. */
export function useSummaryState(clipId: number): SummaryView {
  const aiQueue = useAppState((s) => s.aiQueue);
  const loading = useAppState((s) => s.summaryLoading);
  return summaryState(aiQueue, loading, clipId);
}

export function SummarySection({
  clipId,
  summary,
  failed,
  collapsed,
  onToggle,
  onRequest,
}: {
  clipId: number;
  summary: string | null;
  failed: boolean;
  collapsed: boolean;
  onToggle(): void;
  onRequest(): void;
}) {
  const { t } = useTranslation();
  const { queued, generating, busy } = useSummaryState(clipId);
  const text = displaySummary(summary);
  const shortcut = formatShortcut(SUMMARY_SHORTCUT);

  if (generating || queued || text) {
    const spinning = generating || (queued && !text);
    return (
      <section className="fl-reader-section fl-summary" data-testid="summary-section" aria-busy={busy}>
        <header className="fl-section-head">
          <Icon name="sparkles" size={14} className={spinning ? "fl-spin-slow" : undefined} />
          <h2>{t("reader.summaryTitle")}</h2>
          {text && !collapsed && !busy && (
            <button type="button" className="fl-icon-button" title={t("reader.regenerateSummary", { shortcut })} aria-label={t("reader.regenerateSummary", { shortcut })} onClick={onRequest}>
              <Icon name="refresh-cw" size={13} />
            </button>
          )}
          <button type="button" className="fl-icon-button" aria-expanded={!collapsed} aria-label={t(collapsed ? "reader.expandSummary" : "reader.collapseSummary")} onClick={onToggle}>
            <Icon name={collapsed ? "chevron-down" : "chevron-up"} size={14} />
          </button>
        </header>
        {!collapsed &&
          (queued && !generating && !text ? (
            <p className="fl-pulse fl-muted">{t("reader.queued")}</p>
          ) : generating ? (
            <div className="fl-placeholder-lines" data-testid="summary-placeholder">
              <span />
              <span />
              <span />
            </div>
          ) : (
            <p className="fl-summary-text">{text}</p>
          ))}
      </section>
    );
  }
  if (failed) {
    return (
      <section className="fl-reader-section fl-summary is-failed" data-testid="summary-section">
        <p>
          <span aria-hidden="true">😢</span> {t("reader.summaryFailed")}
        </p>
        <button type="button" className="fl-button" onClick={onRequest}>
          {t("reader.retryGeneration")}
        </button>
      </section>
    );
  }
  return (
    <section className="fl-reader-section fl-summary" data-testid="summary-section">
      <button type="button" className="fl-button" onClick={onRequest}>
        <Icon name="sparkles" size={13} /> {t("reader.generateSummary")} <kbd className="fl-kbd">{shortcut}</kbd>
      </button>
    </section>
  );
}
