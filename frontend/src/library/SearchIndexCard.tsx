// The card in the activity strip while semantic search is being prepared,
// or when it could not be: what is missing in one line, and a Retry that
// says it is trying and then how it went.

import { useState } from "react";
import { useTranslation } from "../i18n/i18n";
import { commands } from "../ipc/bridge";
import { useAppState, useAppStore } from "../main-window/appState";
import { buildPercent, prepareSearchIndex } from "./searchIndex";

/** The core's refusal while the embedding model is not on this machine. */
export const MODEL_UNAVAILABLE = "Embedding model is unavailable; background search maintenance will not download it";

type Outcome = "notDownloaded" | "stillUnavailable";

export function SearchIndexCard() {
  const { t } = useTranslation();
  const app = useAppStore();
  const status = useAppState((s) => s.librarySearchIndex);
  const enabled = useAppState((s) => s.appConfig.enableSemanticSearch !== false);
  const modelReady = useAppState((s) => s.embeddingReady);
  const [retrying, setRetrying] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  if (!enabled || !status || status.phase === "ready") return null;
  if (status.phase === "failed") {
    const modelMissing = !modelReady || status.error === MODEL_UNAVAILABLE;
    const retry = async () => {
      setRetrying(true);
      setOutcome(null);
      try {
        // Without the model nothing can be indexed: fetch it first.
        if (!(await commands.checkEmbeddingModelReady().catch(() => false))) {
          const r = await commands.initializeEmbeddingModel().catch((e) => ({ status: "error" as const, error: String(e) }));
          if (r.status === "error") {
            setOutcome("notDownloaded");
            return;
          }
        }
        app.set({ embeddingReady: true });
        await prepareSearchIndex(app, { retry: true });
        if (app.get().librarySearchIndex?.phase === "failed") setOutcome("stillUnavailable");
      } finally {
        setRetrying(false);
      }
    };
    return (
      <div className="fl-index-card" role="status" data-testid="search-index-card">
        <span>{t(modelMissing ? "searchIndex.modelMissing" : "searchIndex.unavailable")}</span>
        {outcome && (
          <span className="fl-muted" data-testid="search-index-outcome">
            {t(`searchIndex.${outcome}`)}
          </span>
        )}
        <button type="button" className="fl-button fl-button-small" disabled={retrying} onClick={() => void retry()}>
          {retrying ? t("searchIndex.retrying") : t("common.retry")}
        </button>
      </div>
    );
  }
  const percent = buildPercent(status);
  return (
    <div className="fl-index-card" role="status" data-testid="search-index-card">
      <span>{t("searchIndex.preparing")}</span>
      <span className="fl-muted">{percent}%</span>
      <div className="fl-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={t("searchIndex.progress", { processed: status.processed, total: status.total })}>
        <div style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
