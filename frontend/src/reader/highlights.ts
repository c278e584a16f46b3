// Where each highlight sits in the article's text. Stored offsets are used
// when the text between them is still the passage; otherwise (a highlight
// saved from the browser extension with 0/0, or an article fetched again)
// the passage's first occurrence is used, and a passage no longer in the
// text is only listed. Overlapping marks merge into one.

import type { Highlight } from "../ipc/types";
import { findPassage } from "./textRanges";

export interface MarkSpan {
  start: number;
  end: number;
  /** The highlights the mark stands for, by start offset. */
  ids: number[];
}

export interface Placement {
  spans: MarkSpan[];
  /** Where each placed highlight ended up. */
  at: Map<number, { start: number; end: number }>;
  unplaced: Highlight[];
}

export function byStart(list: readonly Highlight[]): Highlight[] {
  return [...list].sort((a, b) => a.startOffset - b.startOffset || a.id - b.id);
}

export function placeHighlights(text: string, list: readonly Highlight[]): Placement {
  const at = new Map<number, { start: number; end: number }>();
  const unplaced: Highlight[] = [];
  const placed: { start: number; end: number; id: number }[] = [];
  for (const h of byStart(list)) {
    const s = h.startOffset;
    const e = h.endOffset;
    let where: { start: number; end: number } | null = null;
    if (s >= 0 && e > s && e <= text.length && text.slice(s, e) === h.text) where = { start: s, end: e };
    else where = findPassage(text, h.text);
    if (!where) {
      unplaced.push(h);
      continue;
    }
    at.set(h.id, where);
    placed.push({ ...where, id: h.id });
  }
  placed.sort((a, b) => a.start - b.start || a.end - b.end);
  const spans: MarkSpan[] = [];
  for (const p of placed) {
    const last = spans.at(-1);
    if (last && p.start < last.end) {
      last.end = Math.max(last.end, p.end);
      last.ids.push(p.id);
    } else spans.push({ start: p.start, end: p.end, ids: [p.id] });
  }
  return { spans, at, unplaced };
}
