// Reading position is counted in the article's paragraphs: its paragraph,
// heading, list-item, quote and preformatted blocks in document order; a
// paragraph inside a quote or a list item counts as well.

export const PARAGRAPH_SELECTOR = "p, h1, h2, h3, h4, h5, h6, li, blockquote, pre";

export function paragraphsOf(body: Element | null): HTMLElement[] {
  return body ? Array.from(body.querySelectorAll<HTMLElement>(PARAGRAPH_SELECTOR)) : [];
}

export interface Box {
  top: number;
  bottom: number;
}

/** The first paragraph that shows between `top` and `bottom`; -1 when none does. */
export function topmostVisible(paragraphs: readonly Element[], top: number, bottom: number, box: (el: Element) => Box = (el) => el.getBoundingClientRect()): number {
  for (let i = 0; i < paragraphs.length; i++) {
    const b = box(paragraphs[i]);
    if (b.bottom > top && b.top < bottom) return i;
  }
  return -1;
}

/** Share of the article reached (0–100) at a paragraph index. */
export function progressShare(index: number | null, total: number | null): number {
  if (index === null || total === null || total <= 0) return 0;
  if (total === 1) return index >= 0 ? 100 : 0;
  return Math.min(100, Math.max(0, Math.round((index / (total - 1)) * 100)));
}
