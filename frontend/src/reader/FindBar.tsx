// Find in the article: every match is marked, Enter walks forward, Shift
// Enter back, Escape closes.

import { useEffect, useRef, type KeyboardEvent } from "react";
import { useTranslation } from "../i18n/i18n";
import { Icon } from "../ui/Icon";
import { composing } from "./Tags";

export function FindBar({
  query,
  count,
  current,
  onQuery,
  onStep,
  onClose,
}: {
  query: string;
  count: number;
  current: number;
  onQuery(q: string): void;
  onStep(delta: number): void;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (composing(e)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      onStep(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    }
  };
  return (
    <div className="fl-find-bar" role="search" data-testid="find-bar">
      <Icon name="search" size={13} />
      <input ref={input} type="text" aria-label={t("reader.find")} placeholder={t("reader.findPlaceholder")} value={query} onChange={(e) => onQuery(e.target.value)} onKeyDown={onKeyDown} />
      <span className="fl-muted fl-find-count" data-testid="find-count">
        {query ? (count ? t("reader.findCount", { current: current + 1, total: count }) : t("reader.findNone")) : ""}
      </span>
      <button type="button" className="fl-icon-button" aria-label={t("reader.findPrevious")} disabled={count === 0} onClick={() => onStep(-1)}>
        <Icon name="chevron-up" size={14} />
      </button>
      <button type="button" className="fl-icon-button" aria-label={t("reader.findNext")} disabled={count === 0} onClick={() => onStep(1)}>
        <Icon name="chevron-down" size={14} />
      </button>
      <button type="button" className="fl-icon-button" aria-label={t("reader.close")} onClick={onClose}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}
