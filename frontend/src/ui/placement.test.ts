import { describe, expect, it } from "vitest";
import { placePopup, popupArea, POPUP_GAP as G, POPUP_MARGIN as M, type Box, type PlaceOptions, type Size } from "./placement";

const win: Size = { width: 1000, height: 700 };
const at = (left: number, top: number, w = 28, h = 28): Box => ({ left, top, right: left + w, bottom: top + h });
const inside = (p: { left: number; top: number; maxHeight?: number; maxWidth?: number }, size: Size, area: Box) => {
  const w = p.maxWidth ?? size.width;
  const h = p.maxHeight ?? size.height;
  return p.left >= area.left && p.top >= area.top && p.left + w <= area.right && p.top + h <= area.bottom;
};

describe("placePopup", () => {
  // anchor, popup size, options → where it opens
  const cases: [string, Box, Size, PlaceOptions, { left: number; top: number; side: "below" | "above"; maxHeight?: number; maxWidth?: number }][] = [
    ["room everywhere: below, start edges lined up", at(100, 100), { width: 160, height: 80 }, {}, { left: 100, top: 128 + G, side: "below" }],
    ["end alignment asked for", at(400, 100), { width: 160, height: 80 }, { align: "end" }, { left: 428 - 160, top: 128 + G, side: "below" }],
    // the preview's "…" at the window's right edge
    ["right edge: lined up with the anchor's end", at(960, 40), { width: 160, height: 40 }, {}, { left: 988 - 160, top: 68 + G, side: "below" }],
    ["a wide anchor reaching past the margin: ends at the margin", at(900, 40, 95), { width: 300, height: 40 }, {}, { left: win.width - M - 300, top: 68 + G, side: "below" }],
    ["end alignment at the left edge: start edge instead", at(10, 40), { width: 160, height: 40 }, { align: "end" }, { left: 10, top: 68 + G, side: "below" }],
    ["left of the window's margin: moved in", at(2, 40), { width: 160, height: 40 }, {}, { left: M, top: 68 + G, side: "below" }],
    ["bottom edge: above the anchor", at(100, 650), { width: 160, height: 120 }, {}, { left: 100, top: 650 - G - 120, side: "above" }],
    ["bottom right corner: above and lined up with the end", at(960, 650), { width: 200, height: 120 }, {}, { left: 988 - 200, top: 650 - G - 120, side: "above" }],
    ["fits neither side: over the anchor, whole in the window", at(100, 300), { width: 160, height: 500 }, {}, { left: 100, top: win.height - M - 500, side: "below" }],
    ["more room above and fits neither: over the anchor from above", at(100, 500), { width: 160, height: 560 }, {}, { left: 100, top: M, side: "above" }],
    ["taller than the window: the whole height, scrolling", at(100, 300), { width: 160, height: 900 }, {}, { left: 100, top: M, side: "below", maxHeight: win.height - 2 * M }],
    ["wider than the window: the whole width", at(100, 300), { width: 1200, height: 40 }, {}, { left: M, top: 328 + G, side: "below", maxWidth: win.width - 2 * M }],
    // the tag editor: its button scrolled away above the reader's area
    ["anchor scrolled above the area: opens at the area's top", at(300, -400), { width: 320, height: 200 }, { within: { left: 280, top: 120, right: 1000, bottom: 700 } }, { left: 300, top: 120 + G, side: "below" }],
    ["anchor scrolled below the area: opens above its bottom", at(300, 900), { width: 320, height: 200 }, { within: { left: 280, top: 120, right: 1000, bottom: 700 } }, { left: 300, top: 700 - M - G - 200, side: "above" }],
    ["an area cut to nothing: the window instead", at(300, 100), { width: 160, height: 40 }, { within: { left: 2000, top: 0, right: 2100, bottom: 700 } }, { left: 300, top: 128 + G, side: "below" }],
  ];

  it.each(cases)("%s", (_name, anchor, size, opts, want) => {
    const got = placePopup(anchor, size, win, opts);
    expect(got).toEqual(want);
    expect(inside(got, size, popupArea(win, M, opts.within))).toBe(true);
  });

  it("never covers its anchor while one side has room", () => {
    // every anchor position along the window's height, a menu that fits one side
    for (let top = 0; top <= win.height - 28; top += 7) {
      const anchor = at(500, top);
      const got = placePopup(anchor, { width: 180, height: 300 }, win);
      expect(inside(got, { width: 180, height: 300 }, popupArea(win))).toBe(true);
      const bottom = got.top + 300;
      expect(bottom <= anchor.top || got.top >= anchor.bottom).toBe(true);
    }
  });
});
