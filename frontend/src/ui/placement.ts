// Where a menu, popover or small editor opens: next to what it belongs to
// (its anchor), and always whole inside the area it may use (the window, or
// a part of it such as the reader below its toolbar). Pure arithmetic in CSS
// pixels of the viewport, so that every popup places itself the same way.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface PlaceOptions {
  /** Which edge of the anchor the popup lines up with first. */
  align?: "start" | "end";
  /** Space between the anchor and the popup. */
  gap?: number;
  /** Space kept free at the window's edges. */
  margin?: number;
  /** The part of the window the popup may cover; the whole window when absent. */
  within?: Box;
}

export interface Placement {
  left: number;
  top: number;
  /** Set when the popup is taller than the room it has: it scrolls inside. */
  maxHeight?: number;
  /** Set when the popup is wider than the room it has. */
  maxWidth?: number;
  side: "below" | "above";
}

export const POPUP_GAP = 4;
export const POPUP_MARGIN = 8;

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(Math.max(v, lo), hi);
}

/** The area a popup may use: the window less its margin, cut to `within`. */
export function popupArea(viewport: Size, margin = POPUP_MARGIN, within?: Box): Box {
  const area = { left: margin, top: margin, right: viewport.width - margin, bottom: viewport.height - margin };
  if (!within) return area;
  const cut = {
    left: Math.max(area.left, within.left),
    top: Math.max(area.top, within.top),
    right: Math.min(area.right, within.right),
    bottom: Math.min(area.bottom, within.bottom),
  };
  // An area cut to nothing (a part scrolled or sized away) falls back to the window.
  return cut.right > cut.left && cut.bottom > cut.top ? cut : area;
}

/**
 * Places a popup of `size` at `anchor`: below it when it fits there, above
 * when only that fits, else moved over the anchor until it fits; lined up
 * with the anchor's start edge, or its end edge when the start does not fit,
 * then moved in from the area's sides. An anchor outside the area (scrolled
 * away under a toolbar, say) counts as lying on the area's nearest edge, so
 * the popup still opens where it can be seen.
 */
export function placePopup(anchor: Box, size: Size, viewport: Size, opts: PlaceOptions = {}): Placement {
  const gap = opts.gap ?? POPUP_GAP;
  const area = popupArea(viewport, opts.margin ?? POPUP_MARGIN, opts.within);
  const a = {
    left: clamp(anchor.left, area.left, area.right),
    right: clamp(anchor.right, area.left, area.right),
    top: clamp(anchor.top, area.top, area.bottom),
    bottom: clamp(anchor.bottom, area.top, area.bottom),
  };

  const roomX = area.right - area.left;
  const width = Math.min(size.width, roomX);
  let left = opts.align === "end" ? a.right - width : a.left;
  if (left + width > area.right) left = opts.align === "end" ? area.right - width : a.right - width;
  if (left < area.left) left = opts.align === "end" ? a.left : area.left;
  left = clamp(left, area.left, area.right - width);

  const below = a.bottom + gap;
  const above = a.top - gap;
  const roomBelow = area.bottom - below;
  const roomAbove = above - area.top;
  let top: number;
  let side: Placement["side"];
  let maxHeight: number | undefined;
  if (size.height <= roomBelow) {
    top = below;
    side = "below";
  } else if (size.height <= roomAbove) {
    top = above - size.height;
    side = "above";
  } else {
    // Neither side holds it: it moves over the anchor as far as it must to
    // lie whole in the area, on the roomier side, and scrolls inside only
    // when it is taller than the whole area.
    const height = Math.min(size.height, area.bottom - area.top);
    if (height < size.height) maxHeight = height;
    side = roomBelow >= roomAbove ? "below" : "above";
    top = clamp(side === "below" ? below : above - height, area.top, area.bottom - height);
  }
  const placed: Placement = { left, top, side };
  if (maxHeight !== undefined) placed.maxHeight = maxHeight;
  if (width < size.width) placed.maxWidth = width;
  return placed;
}

/** A DOM rectangle as a Box. */
export function boxOf(r: { left: number; top: number; right: number; bottom: number }): Box {
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}
