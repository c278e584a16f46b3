import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { flushPromises, removeFakeCore } from "../test/fakeCore";
import { renderArticle } from "./markdown";
import { paragraphsOf, topmostVisible } from "./paragraphs";
import { ProgressSaver, SAVE_INTERVAL_MS } from "./progress";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

function bodyOf(markdown: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = renderArticle(markdown);
  return div;
}

describe("paragraphs", () => {
  it.each([
    ["plain paragraphs and headings", "# A\n\none\n\n## B\n\ntwo", ["h1", "p", "h2", "p"]],
    ["a tight list counts its items", "- a\n- b\n- c", ["li", "li", "li"]],
    ["a loose list counts items and their paragraphs", "- a\n\n- b", ["li", "p", "li", "p"]],
    ["nested items count, in document order", "- a\n  - a1\n  - a2\n- b", ["li", "li", "li", "li"]],
    ["a quote counts with its paragraphs", "> one\n>\n> two", ["blockquote", "p", "p"]],
    ["code counts once", "```\nx = 1\ny = 2\n```\n\nafter", ["pre", "p"]],
    ["an empty article has none", "", []],
    ["a rule and an image alone are no paragraphs", "---", []],
  ])("%s", (_n, markdown, tags) => {
    expect(paragraphsOf(bodyOf(markdown)).map((e) => e.tagName.toLowerCase())).toEqual(tags);
  });

  it("the topmost visible is the first one reaching into the view", () => {
    const els = [0, 1, 2, 3].map(() => document.createElement("p"));
    const boxes = new Map(els.map((e, i) => [e as Element, { top: i * 100 - 150, bottom: i * 100 - 50 }]));
    expect(topmostVisible(els, 0, 300, (e) => boxes.get(e)!)).toBe(1);
    expect(topmostVisible(els, 50, 300, (e) => boxes.get(e)!)).toBe(2);
    expect(topmostVisible(els, 500, 800, (e) => boxes.get(e)!)).toBe(-1);
    expect(topmostVisible([], 0, 300)).toBe(-1);
  });
});

describe("progress saver", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends at most once a second, the newest position last, and what is left when closed", () => {
    const sent: [number, number][] = [];
    const s = new ProgressSaver(5, async (_id, i, total) => void sent.push([i, total]));
    s.report(1, 10);
    s.report(2, 10);
    s.report(3, 10);
    expect(sent).toEqual([[1, 10]]);
    vi.advanceTimersByTime(SAVE_INTERVAL_MS);
    expect(sent).toEqual([[1, 10], [3, 10]]);
    vi.advanceTimersByTime(SAVE_INTERVAL_MS * 3);
    expect(sent.length).toBe(2);
    s.report(3, 10); // unchanged: nothing to send
    s.report(4, 10);
    s.report(6, 10);
    s.close();
    expect(sent).toEqual([[1, 10], [3, 10], [4, 10], [6, 10]]);
    s.report(7, 10);
    vi.advanceTimersByTime(SAVE_INTERVAL_MS * 2);
    expect(sent.length).toBe(4);
  });

  it.each([
    [0, 0],
    [0, -1],
    [-1, 5],
    [5, 5],
    [1.5, 5],
    [1, Number.NaN],
  ])("never sends index %d of total %d", (index, total) => {
    const send = vi.fn(async () => {});
    const s = new ProgressSaver(5, send);
    s.report(index, total);
    s.close();
    expect(send).not.toHaveBeenCalled();
  });

  it("the position the reader opened at is not sent back", () => {
    const send = vi.fn(async () => {});
    const s = new ProgressSaver(5, send);
    s.known(4, 10);
    s.report(4, 10);
    s.close();
    expect(send).not.toHaveBeenCalled();
  });
});

describe("reading position in the reader", () => {
  let f: ReaderFixture;
  const rect = Object.getOwnPropertyDescriptor(Element.prototype, "getBoundingClientRect")!;
  const saves = () => f.core.calls.filter((c) => c.cmd === "save_reading_progress").map((c) => [c.args.currentIndex, c.args.total]);

  beforeEach(() => {
    vi.useFakeTimers();
    f = readerFixture();
    f.core.on("save_reading_progress", () => null);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    // each paragraph 100 px high, one under the other; the view 500 px
    Element.prototype.getBoundingClientRect = function (this: Element) {
      const scroller = document.querySelector<HTMLElement>("[data-testid=reader-scroll]");
      if (this === scroller) return new DOMRect(0, 0, 600, 500);
      const list = paragraphsOf(document.querySelector("[data-testid=article-body]"));
      const i = list.indexOf(this as HTMLElement);
      if (i < 0 || !scroller) return new DOMRect(0, 0, 0, 0);
      return new DOMRect(0, 100 + i * 100 - scroller.scrollTop, 600, 100);
    };
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    Object.defineProperty(Element.prototype, "getBoundingClientRect", rect);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const ten = Array.from({ length: 10 }, (_, i) => `Paragraph ${i}.`).join("\n\n");

  it("opens at the stored paragraph, then reports the topmost visible one at most once a second and on leaving", async () => {
    addClip(f, 5, ten);
    f.core.on("get_reading_progress", () => ({ currentIndex: 7, maxIndex: 8, total: 10 }));
    const r = renderReader(f, 5);
    await act(() => flushPromises());
    const scroller = screen.getByTestId("reader-scroll");
    // paragraph 7 sits 800 px down
    expect(scroller.scrollTop).toBe(800);
    fireEvent.scroll(scroller);
    expect(saves()).toEqual([]);

    scroller.scrollTop = 350; // paragraph 1 is gone, half of 2 shows
    fireEvent.scroll(scroller);
    scroller.scrollTop = 450;
    fireEvent.scroll(scroller);
    scroller.scrollTop = 560;
    fireEvent.scroll(scroller);
    expect(saves()).toEqual([[2, 10]]);
    await act(async () => vi.advanceTimersByTime(SAVE_INTERVAL_MS));
    expect(saves()).toEqual([[2, 10], [4, 10]]);
    expect(screen.getByTestId("reading-bar").getAttribute("aria-valuenow")).toBe(String(Math.round((4 / 9) * 100)));

    // within the second after that send: only the newest position waits, and goes on leaving
    scroller.scrollTop = 700;
    fireEvent.scroll(scroller);
    scroller.scrollTop = 900;
    fireEvent.scroll(scroller);
    expect(saves().length).toBe(2);
    r.show(null);
    expect(saves()).toEqual([[2, 10], [4, 10], [8, 10]]);
  });

  it("another window's progress moves the bar, not the page", async () => {
    addClip(f, 5, ten);
    renderReader(f, 5);
    await act(() => flushPromises());
    const scroller = screen.getByTestId("reader-scroll");
    scroller.scrollTop = 120;
    act(() => f.core.fire("reading-progress-updated", { clipId: 5, currentIndex: 9, maxIndex: 9, total: 10 }));
    expect(screen.getByTestId("reading-bar").getAttribute("aria-valuenow")).toBe("100");
    expect(scroller.scrollTop).toBe(120);
    act(() => f.core.fire("reading-progress-updated", { clipId: 6, currentIndex: 0, maxIndex: 0, total: 10 }));
    expect(screen.getByTestId("reading-bar").getAttribute("aria-valuenow")).toBe("100");
    // a reset somewhere else empties it
    act(() => f.core.fire("reading-progress-updated", { clipId: 5, currentIndex: 0, maxIndex: 0, total: 0 }));
    expect(screen.getByTestId("reading-bar").getAttribute("aria-valuenow")).toBe("0");
    expect(saves()).toEqual([]);
  });

  it("an empty article never reports a position", async () => {
    addClip(f, 5, "");
    const r = renderReader(f, 5);
    await act(() => flushPromises());
    fireEvent.scroll(screen.getByTestId("reader-scroll"));
    r.show(null);
    expect(saves()).toEqual([]);
  });

  it("with reading progress off nothing is read, shown or sent", async () => {
    f.app.set((s) => ({ appConfig: { ...s.appConfig, enableReadingProgress: false } }));
    addClip(f, 5, ten);
    const r = renderReader(f, 5);
    await act(() => flushPromises());
    const scroller = screen.getByTestId("reader-scroll");
    scroller.scrollTop = 400;
    fireEvent.scroll(scroller);
    r.show(null);
    expect(f.core.count("get_reading_progress")).toBe(0);
    expect(screen.queryByTestId("reading-bar")).toBeNull();
    expect(saves()).toEqual([]);
  });
});
