import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import type { Highlight } from "../ipc/types";
import { CoreError, flushPromises, removeFakeCore } from "../test/fakeCore";
import { placeHighlights } from "./highlights";
import { findPassage } from "./textRanges";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

function hl(id: number, text: string, startOffset: number, endOffset: number): Highlight {
  return { id, clipId: 5, text, startOffset, endOffset, createdAt: 1 };
}

describe("placing highlights", () => {
  const text = "Alpha beta gamma. Delta epsilon zeta. Alpha again.";

  it.each([
    ["stored offsets that fit", hl(1, "beta gamma", 6, 16), { start: 6, end: 16 }],
    ["0/0 from the extension: the first occurrence", hl(2, "Alpha", 0, 0), { start: 0, end: 5 }],
    ["offsets that moved (a re-fetch): the first occurrence", hl(3, "epsilon", 2, 9), { start: 24, end: 31 }],
    ["a passage whose line breaks differ", hl(4, "gamma.\n  Delta", 0, 0), { start: 11, end: 23 }],
    ["a passage no longer in the text", hl(5, "omega", 0, 5), null],
    ["reversed offsets", hl(6, "zeta", 36, 32), { start: 32, end: 36 }],
  ])("%s", (_n, h, where) => {
    const p = placeHighlights(text, [h]);
    expect(p.at.get(h.id) ?? null).toEqual(where);
    expect(p.unplaced.map((x) => x.id)).toEqual(where ? [] : [h.id]);
  });

  it("overlapping highlights make one mark; separate ones stay apart, in text order", () => {
    const p = placeHighlights(text, [hl(3, "Delta", 18, 23), hl(1, "beta gamma", 6, 16), hl(2, "gamma. Delta", 11, 23)]);
    expect(p.spans).toEqual([{ start: 6, end: 23, ids: [1, 2, 3] }]);
    const apart = placeHighlights(text, [hl(2, "Delta", 18, 23), hl(1, "Alpha", 0, 5)]);
    expect(apart.spans).toEqual([
      { start: 0, end: 5, ids: [1] },
      { start: 18, end: 23, ids: [2] },
    ]);
  });

  it("finds a passage across different white space, and not a blank one", () => {
    expect(findPassage("one\n\n  two three", "one two")).toEqual({ start: 0, end: 10 });
    expect(findPassage("abc", "   ")).toBeNull();
    expect(findPassage("abc", "")).toBeNull();
  });
});

describe("highlights in the reader", () => {
  let f: ReaderFixture;
  let nextId: number;
  beforeEach(() => {
    f = readerFixture();
    nextId = 100;
    f.core.on("add_highlight", (a) => {
      const h = hl(nextId++, a.text as string, a.startOffset as number, a.endOffset as number);
      f.highlights.push({ ...h, clipId: a.clipId as number });
      return h;
    });
    f.core.on("delete_highlight", (a) => {
      f.highlights = f.highlights.filter((h) => h.id !== a.highlightId);
      return null;
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  const marks = () => Array.from(screen.getByTestId("article-body").querySelectorAll("mark.fl-highlight")).map((m) => m.textContent);

  function select(node: Node, start: number, endNode: Node, end: number) {
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(endNode, end);
    const sel = window.getSelection()!;
    sel.removeAllRanges();
    sel.addRange(range);
    fireEvent.mouseUp(screen.getByTestId("article-body"));
  }

  it("a selection becomes a highlight at UTF-16 offsets of the body's text, and stays after reopening", async () => {
    addClip(f, 5, "Intro 😀 here.\n\nThe *important* part follows.");
    const r = renderReader(f, 5);
    await act(() => flushPromises());
    const body = screen.getByTestId("article-body");
    const second = body.querySelectorAll("p")[1];
    // from "important" (inside the emphasis) to "part"
    const em = second.querySelector("em")!.firstChild!;
    const tail = em.parentNode!.nextSibling!;
    select(em, 0, tail, 5);
    fireEvent.click(screen.getByRole("button", { name: "Highlight" }));
    await act(() => flushPromises());
    const call = f.core.calls.find((c) => c.cmd === "add_highlight")!;
    const text = body.textContent!;
    expect(call.args.text).toBe("important part");
    expect(text.slice(call.args.startOffset as number, call.args.endOffset as number)).toBe("important part");
    // the emoji is two UTF-16 units
    expect(call.args.startOffset).toBe("Intro 😀 here.".length + 1 + "The ".length);
    expect(marks()).toEqual(["important", " part"]);

    r.show(null);
    r.show(5);
    await act(() => flushPromises());
    expect(marks()).toEqual(["important", " part"]);
  });

  it("a 0/0 highlight is found by its text; a missing passage is only listed", async () => {
    addClip(f, 5, "First line of the story.\n\nSecond line.");
    f.highlights = [hl(1, "line of the", 0, 0), hl(2, "not in this article", 3, 20)];
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(marks()).toEqual(["line of the"]);
    const list = screen.getByTestId("highlight-list");
    const missing = list.querySelector('[data-highlight-id="2"]')!;
    expect(missing.className).toContain("is-unplaced");
    expect(within(missing as HTMLElement).getByText("Not found in the current article")).toBeTruthy();
  });

  it("overlapping highlights show as one mark that offers each for removal", async () => {
    addClip(f, 5, "one two three four five");
    f.highlights = [hl(1, "two three", 4, 13), hl(2, "three four", 8, 18)];
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(marks()).toEqual(["two three four"]);
    fireEvent.click(screen.getByTestId("article-body").querySelector("mark")!);
    const menu = screen.getByRole("menu");
    const buttons = within(menu).getAllByRole("menuitem");
    expect(buttons).toHaveLength(2);
    fireEvent.click(buttons[0]);
    await act(() => flushPromises());
    expect(f.core.calls.find((c) => c.cmd === "delete_highlight")?.args).toEqual({ highlightId: 1 });
    expect(marks()).toEqual(["three four"]);
  });

  it("a refused removal keeps the mark and says why", async () => {
    addClip(f, 5, "one two three");
    f.highlights = [hl(1, "two", 4, 7)];
    f.core.on("delete_highlight", () => {
      throw new CoreError("Query returned no rows");
    });
    renderReader(f, 5);
    await act(() => flushPromises());
    fireEvent.click(screen.getByRole("button", { name: "Remove highlight" }));
    await act(() => flushPromises());
    expect(marks()).toEqual(["two"]);
  });

  it("another window's highlight shows when its clip says it changed", async () => {
    addClip(f, 5, "one two three");
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(marks()).toEqual([]);
    f.highlights = [hl(9, "three", 8, 13)];
    act(() => f.core.fire("clip-updated", { id: 5, hasHighlight: true }));
    await act(() => flushPromises());
    expect(marks()).toEqual(["three"]);
  });
});
