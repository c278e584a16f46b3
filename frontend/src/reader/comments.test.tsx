import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { CoreError, flushPromises, removeFakeCore } from "../test/fakeCore";
import { resetToastsForTests } from "../ui/toast";
import { aiErrorType, SHOW_AI_ERROR_EVENT, type AiErrorRequest } from "./aiError";
import { resetPerspectiveRequestsForTests } from "./perspectives";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

const rows = (list: { label: string; content: string; emoji?: string | null; anchorText?: string }[]) =>
  list.map((p, i) => ({ id: i + 1, clipId: 5, emoji: null, anchorText: "", model: "m", tokensUsed: 1, createdAt: 1, ...p }));

function press(key: string, opts: KeyboardEventInit = {}) {
  fireEvent.keyDown(window, { key, ...opts });
}

describe("AI comments", () => {
  let f: ReaderFixture;
  beforeEach(() => {
    f = readerFixture();
    resetPerspectiveRequestsForTests();
    resetToastsForTests();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    addClip(f, 5, "The market opened higher.\n\nAnalysts were *surprised* by the jump.");
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  const section = () => screen.getByTestId("comments-section");
  const labels = () => Array.from(section().querySelectorAll(".fl-comment-label")).map((e) => e.textContent);

  it("follows the events: started shows the work, generated replaces the list", async () => {
    f.core.on("get_article_perspectives", () => rows([{ label: "Old", content: "old take" }]));
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(labels()).toEqual(["Old"]);
    act(() => f.core.fire("perspectives-started", { clipId: 5 }));
    expect(within(section()).getByText("Writing comments...")).toBeTruthy();
    act(() => f.core.fire("perspectives-generated", { clipId: 6, perspectives: rows([{ label: "Elsewhere", content: "x" }]) }));
    expect(within(section()).getByText("Writing comments...")).toBeTruthy();
    act(() => f.core.fire("perspectives-generated", { clipId: 5, perspectives: rows([{ label: "Skeptic", content: "a", emoji: "🤨" }, { label: "Fan", content: "b" }]) }));
    expect(within(section()).queryByText("Writing comments...")).toBeNull();
    expect(labels()).toEqual(["Skeptic", "Fan"]);
    // an event without the list makes the reader read it again
    f.core.on("get_article_perspectives", () => rows([{ label: "Fresh", content: "c" }]));
    act(() => f.core.fire("perspectives-generated", { clipId: 5 }));
    await act(() => flushPromises());
    expect(labels()).toEqual(["Fresh"]);
  });

  it("queued and running jobs of the clip show as waiting and working", async () => {
    renderReader(f, 5);
    await act(() => flushPromises());
    act(() => f.app.set({ aiQueue: { jobs: [{ id: "1", kind: "perspectives", status: "queued", clipId: 5, priority: "background" }] } }));
    expect(within(section()).getByText("Queued...")).toBeTruthy();
    act(() => f.app.set({ aiQueue: { jobs: [{ id: "1", kind: "perspectives", status: "running", clipId: 5, priority: "background" }] } }));
    expect(within(section()).getByText("Writing comments...")).toBeTruthy();
    act(() => f.app.set({ aiQueue: { jobs: [{ id: "1", kind: "perspectives", status: "running", clipId: 8, priority: "background" }] } }));
    expect(within(section()).queryByText("Writing comments...")).toBeNull();
  });

  it("model output shows as text with its line breaks, whatever it holds", async () => {
    f.core.on("get_article_perspectives", () => rows([{ label: "<img src=x onerror=alert(1)>", content: "line one\n<script>alert(2)</script>\nline three", emoji: "<b>!</b>" }]));
    renderReader(f, 5);
    await act(() => flushPromises());
    const item = within(section()).getByTestId("comment");
    expect(item.querySelector("img, script, b")).toBeNull();
    expect(item.querySelector(".fl-comment-label")!.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(item.querySelector(".fl-comment-text")!.textContent).toBe("line one\n<script>alert(2)</script>\nline three");
    expect(item.querySelector(".fl-comment-emoji")!.textContent).toBe("<b>!</b>");
  });

  it("an anchor scrolls to its passage and flashes it for a moment", async () => {
    vi.useFakeTimers();
    try {
      f.core.on("get_article_perspectives", () => rows([{ label: "Skeptic", content: "hm", anchorText: "were surprised by" }, { label: "Lost", content: "?", anchorText: "not in the text" }]));
      renderReader(f, 5);
      await act(() => flushPromises());
      const before = screen.getByTestId("article-body").innerHTML;
      const [first, second] = within(section()).getAllByRole("button", { name: "Show the passage" });
      fireEvent.click(second);
      expect(document.querySelector("mark.fl-flash")).toBeNull();
      fireEvent.click(first);
      const flashed = Array.from(document.querySelectorAll("mark.fl-flash")).map((m) => m.textContent).join("");
      expect(flashed).toBe("were surprised by");
      await act(async () => vi.advanceTimersByTime(2500));
      expect(document.querySelector("mark.fl-flash")).toBeNull();
      expect(screen.getByTestId("article-body").innerHTML).toBe(before);
    } finally {
      vi.useRealTimers();
    }
  });

  it("Cmd/Ctrl Shift C generates them; a failure goes to the AI error dialog, forced, as perspectives", async () => {
    const shown: AiErrorRequest[] = [];
    const onShow = (e: Event) => {
      shown.push((e as CustomEvent<AiErrorRequest>).detail);
      e.preventDefault();
    };
    window.addEventListener(SHOW_AI_ERROR_EVENT, onShow);
    try {
      let answer: () => unknown = () => rows([{ label: "New", content: "n" }]);
      f.core.on("generate_article_perspectives", () => answer());
      renderReader(f, 5);
      await act(() => flushPromises());
      press("C", { ctrlKey: true, shiftKey: true });
      await act(() => flushPromises());
      expect(f.core.calls.filter((c) => c.cmd === "generate_article_perspectives").map((c) => c.args)).toEqual([{ clipId: 5 }]);
      expect(labels()).toEqual(["New"]);

      answer = () => {
        throw new CoreError("LLM error: 429 Too Many Requests");
      };
      fireEvent.click(within(section()).getByRole("button", { name: "Regenerate AI Comments" }));
      await act(() => flushPromises());
      expect(shown).toEqual([{ errorType: "rate_limited", message: "LLM error: 429 Too Many Requests", operation: "perspectives", clipId: 5, force: true }]);
      expect(labels()).toEqual(["New"]);
    } finally {
      window.removeEventListener(SHOW_AI_ERROR_EVENT, onShow);
    }
  });

  it("Clear deletes them", async () => {
    f.core.on("get_article_perspectives", () => rows([{ label: "Old", content: "o" }]));
    f.core.on("delete_article_perspectives", () => null);
    renderReader(f, 5);
    await act(() => flushPromises());
    fireEvent.click(within(section()).getByRole("button", { name: "Clear comments" }));
    await act(() => flushPromises());
    expect(f.core.calls.find((c) => c.cmd === "delete_article_perspectives")?.args).toEqual({ clipId: 5 });
    expect(labels()).toEqual([]);
  });

  it("a core without comments commands leaves the section quiet", async () => {
    removeFakeCore();
    f = readerFixture();
    f.core.on("get_article_perspectives", () => {
      throw new CoreError("Command get_article_perspectives not found");
    });
    addClip(f, 5, "Body.");
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(within(section()).getAllByRole("button", { name: /Generate AI Comments/ }).length).toBeGreaterThan(0);
    expect(section().getAttribute("aria-busy")).toBe("false");
  });
});

describe("error kinds from failure texts", () => {
  it.each([
    ["job clip_cancelled", "clip_cancelled"],
    ["The article is too long to summarize safely", "summary_input_too_large"],
    ["model returned prose instead of JSON", "json_mode_ignored"],
    ["could not parse JSON: expected value at line 1", "json_parse_failed"],
    ["HTTP 401 Unauthorized", "auth_failed"],
    ["429 rate limit", "rate_limited"],
    ["error sending request: connection refused (ECONNREFUSED)", "connection_failed"],
    ["something odd", "api_error"],
  ])("%s → %s", (text, kind) => {
    expect(aiErrorType(text)).toBe(kind);
  });
});
