// The card at the bottom of the main window while semantic search is being
// prepared, or when it could not be.

import { useAppState, useAppStore } from "../main-window/appState";
import { buildPercent, prepareSearchIndex } from "./searchIndex";

export function SearchIndexCard() {
  const app = useAppStore();
  const status = useAppState((s) => s.librarySearchIndex);
  const enabled = useAppState((s) => s.appConfig.enableSemanticSearch !== false);
  if (!enabled || !status || status.phase === "ready") return null;
  if (status.phase === "failed") {
    return (
      <div className="fl-index-card" role="status" data-testid="search-index-card">
        <span>Semantic search unavailable</span>
        <button type="button" className="fl-button fl-button-small" onClick={() => void prepareSearchIndex(app, { retry: true })}>
          Retry
        </button>
      </div>
    );
  }
  const percent = buildPercent(status);
  return (
    <div className="fl-index-card" role="status" data-testid="search-index-card">
      <span>Preparing semantic search</span>
      <span className="fl-muted">{percent}%</span>
      <div className="fl-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={`${status.processed} of ${status.total} items`}>
        <div style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
