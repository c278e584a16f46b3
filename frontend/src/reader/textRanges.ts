// Positions in an article are UTF-16 offsets into the text of its rendered
// body (the body's textContent), so they survive re-rendering and the marks
// that the reader wraps around passages.

/** The offset of a DOM position (as a Range boundary gives it) in root's text. */
export function textOffset(root: Node, node: Node, offset: number): number {
  const r = root.ownerDocument!.createRange();
  r.setStart(root, 0);
  r.setEnd(node, offset);
  return r.toString().length;
}

/** A range's start and end in root's text; null when it lies outside root or is empty. */
export function rangeOffsets(root: Node, range: Range): { start: number; end: number } | null {
  if (!root.contains(range.startContainer) || !root.contains(range.endContainer)) return null;
  const start = textOffset(root, range.startContainer, range.startOffset);
  const end = textOffset(root, range.endContainer, range.endOffset);
  return end > start ? { start, end } : null;
}

function textNodes(root: Node): Text[] {
  const out: Text[] = [];
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) out.push(n as Text);
  return out;
}

/**
 * Wraps the text between two offsets in elements made by `make` (one per
 * text node the passage crosses); returns them in document order.
 */
export function wrapText(root: Node, start: number, end: number, make: () => HTMLElement): HTMLElement[] {
  const made: HTMLElement[] = [];
  if (end <= start) return made;
  let pos = 0;
  for (const node of textNodes(root)) {
    const len = node.data.length;
    const from = Math.max(start, pos);
    const to = Math.min(end, pos + len);
    if (from < to) {
      let piece = node;
      if (from > pos) piece = piece.splitText(from - pos);
      if (to < pos + len) piece.splitText(to - from);
      const wrap = make();
      piece.parentNode!.insertBefore(wrap, piece);
      wrap.appendChild(piece);
      made.push(wrap);
    }
    pos += len;
    if (pos >= end) break;
  }
  return made;
}

/** Takes wrappers out again, leaving their text where it was. */
export function unwrap(elements: Iterable<Element>): void {
  for (const el of elements) {
    const parent = el.parentNode;
    if (!parent) continue;
    while (el.firstChild) parent.insertBefore(el.firstChild, el);
    parent.removeChild(el);
    parent.normalize();
  }
}

const SPACE = /\s/;

/**
 * Where a passage first occurs in a text: exactly, else with every run of
 * white space counted as one (a passage copied from elsewhere rarely keeps
 * the article's line breaks). Null when it does not occur.
 */
export function findPassage(text: string, passage: string): { start: number; end: number } | null {
  if (!passage) return null;
  const exact = text.indexOf(passage);
  if (exact >= 0) return { start: exact, end: exact + passage.length };
  const wanted = passage.trim().replace(/\s+/g, " ");
  if (!wanted) return null;
  // the text with white space runs collapsed, and where each character came from
  let flat = "";
  const origin: number[] = [];
  for (let i = 0; i < text.length; i++) {
    if (SPACE.test(text[i])) {
      if (flat.endsWith(" ") || flat === "") continue;
      flat += " ";
    } else flat += text[i];
    origin.push(i);
  }
  const at = flat.indexOf(wanted);
  if (at < 0) return null;
  return { start: origin[at], end: origin[at + wanted.length - 1] + 1 };
}
