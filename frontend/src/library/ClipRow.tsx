// One row of the clip list: title, site icon or page image, the time that
// places it in the view, tags, reading progress, interest score with its
// explanation, and while searching how it was found and the matching text.
// Summaries and highlights are model or user text: shown as text only.

import { useEffect, useRef, useState, type MouseEvent } from "react";
import { commands } from "../ipc/bridge";
import type { ClipWithAccessTime, Highlight, MatchSource, ScoreExplanation } from "../ipc/types";
import { useTranslation } from "../i18n/i18n";
import { faviconUrl } from "../feeds/favicon";
import { Icon } from "../ui/Icon";
import { Popover, popupTrigger } from "../ui/Popover";
import { ClipMenuButton } from "./ClipMenu";
import { displaySummary } from "./summary";

export const MATCH_BADGES: Record<MatchSource, string> = {
  keyword: "🔤 Keyword",
  semantic: "🧠 Semantic",
  both: "⚡ Both",
};

/** The badge of a search hit, or null outside search results. */
export function matchBadge(source: unknown): string | null {
  return typeof source === "string" && source in MATCH_BADGES ? MATCH_BADGES[source as MatchSource] : null;
}

/** The score as the badge shows it, or null for none (unscored, or not a number). */
export function scoreLabel(score: unknown): string | null {
  return typeof score === "number" && Number.isFinite(score) ? String(Math.round(score)) : null;
}

/** Share of the article read (0-100), as the progress order reckons it; null without paragraphs. */
export function progressPercent(c: Pick<ClipWithAccessTime, "readingMaxIndex" | "totalParagraphs">): number | null {
  const total = c.totalParagraphs ?? 0;
  if (total <= 0) return null;
  const max = c.readingMaxIndex ?? 0;
  if (total === 1) return max >= 1 ? 100 : 0;
  return Math.min(100, Math.max(0, Math.round((max / (total - 1)) * 100)));
}

function hostOf(url: string): string | null {
  try {
    return new URL(url).hostname || null;
  } catch {
    return null;
  }
}

function formatDate(secs: number): string {
  if (!Number.isFinite(secs) || secs <= 0) return "";
  return new Date(secs * 1000).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

function SiteIcon({ clip, thumbnails }: { clip: ClipWithAccessTime; thumbnails: boolean }) {
  const [failed, setFailed] = useState(false);
  const host = hostOf(clip.url);
  const image = thumbnails && clip.ogImage && /^https?:\/\//i.test(clip.ogImage) ? clip.ogImage : null;
  if (failed) return <span className="fl-clip-icon" aria-hidden="true" />;
  if (image) return <img className="fl-clip-thumb" src={image} alt="" loading="lazy" onError={() => setFailed(true)} />;
  if (host) return <img className="fl-clip-icon" src={faviconUrl(host)} alt="" width={16} height={16} loading="lazy" onError={() => setFailed(true)} />;
  return <span className="fl-clip-icon" aria-hidden="true" />;
}

function fmt(n: number | null | undefined, digits = 1): string {
  return typeof n === "number" && Number.isFinite(n) ? n.toFixed(digits) : "—";
}

/** The score badge; a click asks the core why the clip scores so. */
export function ScoreBadge({ clipId, score }: { clipId: number; score: unknown }) {
  const { t } = useTranslation();
  const label = scoreLabel(score);
  const [open, setOpen] = useState(false);
  const [explanation, setExplanation] = useState<ScoreExplanation | null | "none">(null);
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    let alive = true;
    setExplanation(null);
    commands.explainClipInterestScore(clipId).then(
      (r) => alive && setExplanation(r.status === "ok" ? r.data : "none"),
      () => alive && setExplanation("none"),
    );
    return () => {
      alive = false;
    };
  }, [open, clipId]);
  if (label === null) return null;
  return (
    <span className="fl-score-wrap">
      <button
        ref={ref}
        type="button"
        className="fl-score-badge"
        data-testid="score-badge"
        {...popupTrigger(open, t("libraryList.scoreTitle"), "dialog")}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        {label}
      </button>
      {open && (
        <Popover anchor={ref} onClose={() => setOpen(false)} className="fl-score-popover" role="tooltip" testId="score-popover" align="end">
          <span className="fl-score-popover-body" onClick={(e) => e.stopPropagation()}>
          <strong>{t("libraryList.scoreTitle")}</strong>
          {explanation === null && <span className="fl-muted">…</span>}
          {explanation === "none" && <span className="fl-muted">{t("libraryList.scoreUnavailable")}</span>}
          {explanation && explanation !== "none" && (
            <dl>
              <dt>{t("libraryList.storedScore")}</dt>
              <dd>{fmt(explanation.storedScore)}</dd>
              <dt>{t("libraryList.computedScore")}</dt>
              <dd>{fmt(explanation.computedScore)}</dd>
              <dt>{t("libraryList.matchedCluster")}</dt>
              <dd>{explanation.breakdown?.matchedClusterId ?? "—"}</dd>
              <dt>{t("libraryList.centroids")}</dt>
              <dd>{explanation.centroidCount}</dd>
            </dl>
          )}
          </span>
        </Popover>
      )}
    </span>
  );
}

export interface ClipRowProps {
  clip: ClipWithAccessTime;
  selected: boolean;
  inMulti: boolean;
  searching: boolean;
  showThumbnails: boolean;
  showProgress: boolean;
  showSummary: boolean;
  highlights: Highlight[] | null;
  onClick(e: MouseEvent): void;
  onContextMenu(e: MouseEvent): void;
}

export function ClipRow({ clip, selected, inMulti, searching, showThumbnails, showProgress, showSummary, highlights, onClick, onContextMenu }: ClipRowProps) {
  const { t } = useTranslation();
  const host = hostOf(clip.url);
  const progress = showProgress ? progressPercent(clip) : null;
  const badge = searching ? matchBadge(clip.matchSource) : null;
  const summary = showSummary ? displaySummary(clip.summary) : null;
  return (
    <div
      role="option"
      aria-selected={selected || inMulti}
      tabIndex={-1}
      className={`fl-clip-row ${selected ? "is-selected" : ""} ${inMulti ? "is-multi" : ""}`}
      data-testid={`clip-${clip.id}`}
      data-clip-id={clip.id}
      onClick={onClick}
      onContextMenu={onContextMenu}
    >
      <div className="fl-clip-main">
        <SiteIcon clip={clip} thumbnails={showThumbnails} />
        <div className="fl-clip-text">
          <div className="fl-clip-title">
            {clip.starredAt != null && <Icon name="star" size={12} className="fl-clip-star" aria-label={t("libraryList.starred")} />}
            <span>{clip.title || clip.url}</span>
          </div>
          <div className="fl-clip-meta fl-muted">
            {host && <span>{host}</span>}
            <span>{formatDate(clip.accessedAt)}</span>
            {progress !== null && progress > 0 && <span data-testid="progress">{t("libraryList.progress", { percent: progress })}</span>}
            {badge && <span className="fl-match-badge" data-testid="match-badge">{badge}</span>}
          </div>
          {searching && clip.snippet && <div className="fl-clip-snippet fl-muted">{clip.snippet}</div>}
          {summary && <div className="fl-clip-summary" data-testid="clip-summary">{summary}</div>}
          {highlights && highlights.length > 0 && (
            <ul className="fl-clip-highlights" data-testid="clip-highlights">
              {highlights.map((h) => (
                <li key={h.id}>{h.text}</li>
              ))}
            </ul>
          )}
          {clip.tags && clip.tags.length > 0 && (
            <div className="fl-clip-tags">
              {clip.tags.map((tag) => (
                <span key={tag.id} className="fl-tag-chip">
                  #{tag.name}
                </span>
              ))}
            </div>
          )}
        </div>
        <div className="fl-clip-side">
          <ScoreBadge clipId={clip.id} score={clip.interestScore} />
          <ClipMenuButton clip={clip} />
        </div>
      </div>
    </div>
  );
}
