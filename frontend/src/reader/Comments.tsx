// The clip's AI comments: imagined reader reactions, each tied to a quoted
// passage. What the model wrote is shown as plain text with its line breaks.

import { useTranslation } from "../i18n/i18n";
import { formatShortcut } from "../keyboard/keyboard";
import { Icon } from "../ui/Icon";
import type { Perspective } from "./records";

export const COMMENTS_SHORTCUT = ["Mod", "Shift", "C"];

export function CommentsSection({
  items,
  queued,
  generating,
  collapsed,
  onToggle,
  onGenerate,
  onClear,
  onAnchor,
}: {
  items: readonly Perspective[];
  queued: boolean;
  generating: boolean;
  collapsed: boolean;
  onToggle(): void;
  onGenerate(): void;
  onClear(): void;
  onAnchor(p: Perspective): void;
}) {
  const { t } = useTranslation();
  const busy = queued || generating;
  const shortcut = formatShortcut(COMMENTS_SHORTCUT);
  return (
    <section className="fl-reader-section fl-comments" data-testid="comments-section" aria-busy={busy}>
      <header className="fl-section-head">
        <Icon name="messages-square" size={14} className={busy ? "fl-spin-slow" : undefined} />
        <h2>{t("reader.commentsTitle")}</h2>
        {!busy && (
          <button type="button" className="fl-icon-button" title={`${t(items.length ? "reader.regenerateComments" : "reader.generateComments")} (${shortcut})`} aria-label={t(items.length ? "reader.regenerateComments" : "reader.generateComments")} onClick={onGenerate}>
            <Icon name={items.length ? "refresh-cw" : "sparkles"} size={13} />
          </button>
        )}
        {items.length > 0 && !busy && (
          <button type="button" className="fl-icon-button" title={t("reader.clearComments")} aria-label={t("reader.clearComments")} onClick={onClear}>
            <Icon name="eraser" size={13} />
          </button>
        )}
        <button type="button" className="fl-icon-button" aria-expanded={!collapsed} aria-label={t(collapsed ? "reader.expandComments" : "reader.collapseComments")} onClick={onToggle}>
          <Icon name={collapsed ? "chevron-down" : "chevron-up"} size={14} />
        </button>
      </header>
      {!collapsed && (
        <>
          {queued && !generating && <p className="fl-pulse fl-muted">{t("reader.queued")}</p>}
          {generating && <p className="fl-pulse fl-muted">{t("reader.generatingComments")}</p>}
          {!busy && items.length === 0 && (
            <button type="button" className="fl-button" onClick={onGenerate}>
              <Icon name="sparkles" size={13} /> {t("reader.generateComments")} <kbd className="fl-kbd">{shortcut}</kbd>
            </button>
          )}
          <ul className="fl-comment-list">
            {items.map((p, i) => (
              <li key={p.id ?? i} className="fl-comment" data-testid="comment">
                <div className="fl-comment-head">
                  {p.emoji && <span className="fl-comment-emoji">{p.emoji}</span>}
                  <strong className="fl-comment-label">{p.label}</strong>
                  {p.anchorText.trim() && (
                    <button type="button" className="fl-icon-button" title={t("reader.showPassage")} aria-label={t("reader.showPassage")} onClick={() => onAnchor(p)}>
                      <Icon name="search" size={12} />
                    </button>
                  )}
                </div>
                {p.anchorText.trim() && (
                  <button type="button" className="fl-comment-anchor" onClick={() => onAnchor(p)}>
                    “{p.anchorText.trim()}”
                  </button>
                )}
                <p className="fl-comment-text">{p.content}</p>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
