// The article's rendered body. Its markup is set here rather than by React
// so the reader can wrap marks (highlights, find hits, a flashed passage)
// around text without React taking them out again.

import { useLayoutEffect, useRef, type CSSProperties, type MouseEvent } from "react";
import type { MarkSpan } from "./highlights";
import { wrapText } from "./textRanges";

/** The text of rendered markup, read in an inert document (nothing loads). */
export function articleText(html: string): string {
  if (!html) return "";
  return new DOMParser().parseFromString(`<body>${html}</body>`, "text/html").body.textContent ?? "";
}

export interface TextSpan {
  start: number;
  end: number;
}

/** Every case-insensitive occurrence of a query in a text. */
export function findAll(text: string, query: string): TextSpan[] {
  const q = query.toLocaleLowerCase();
  if (!q) return [];
  const hay = text.toLocaleLowerCase();
  // lower-casing can change lengths; then offsets would not fit the text
  if (hay.length !== text.length) return [];
  const out: TextSpan[] = [];
  for (let i = hay.indexOf(q); i >= 0; i = hay.indexOf(q, i + q.length)) out.push({ start: i, end: i + q.length });
  return out;
}

export function ArticleBody({
  html,
  marks,
  finds,
  currentFind,
  style,
  hidden,
  onRendered,
  onClick,
  onAuxClick,
}: {
  html: string;
  marks: readonly MarkSpan[];
  finds: readonly TextSpan[];
  currentFind: number;
  style?: CSSProperties;
  hidden?: boolean;
  onRendered(body: HTMLElement): void;
  onClick(e: MouseEvent<HTMLDivElement>): void;
  onAuxClick(e: MouseEvent<HTMLDivElement>): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const rendered = useRef(onRendered);
  rendered.current = onRendered;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.innerHTML = html;
    for (const span of marks) {
      wrapText(el, span.start, span.end, () => {
        const m = document.createElement("mark");
        m.className = "fl-highlight";
        m.dataset.highlightIds = span.ids.join(",");
        return m;
      });
    }
    finds.forEach((f, i) => {
      wrapText(el, f.start, f.end, () => {
        const m = document.createElement("mark");
        m.className = i === currentFind ? "fl-find-hit is-current" : "fl-find-hit";
        return m;
      });
    });
    rendered.current(el);
  }, [html, marks, finds, currentFind]);

  return <div ref={ref} className="fl-article-body" data-testid="article-body" style={style} hidden={hidden} onClick={onClick} onAuxClick={onAuxClick} />;
}
